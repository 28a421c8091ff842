// Interface listing on GetAdaptersAddresses.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h, which iphlpapi.h includes
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/win.h"
#include "i18n/i18n.h"
#include "mdns/interfaces.h"
#include "platform/winerror.h"

namespace mdns {

namespace {

std::optional<IpAddr> AddrOf(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    IpAddr a;
    std::memcpy(a.b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return a;
  }
  if (sa->sa_family == AF_INET6) {
    IpAddr a;
    a.v6 = true;
    std::memcpy(a.b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::vector<Interface>> ListInterfaces() {
  // Starts at 16 KiB. On ERROR_BUFFER_OVERFLOW the call writes the needed size into size, so the
  // buffer is resized to that size and the call retried, at most four tries in all.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != ERROR_SUCCESS) {
    return base::Fail(i18n::Errorf("mdns: liste des interfaces : %w", platform::WinError(rc)));
  }
  std::vector<Interface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    Interface i;
    // IfIndex is zero when IPv4 is not enabled on the adapter, so the IPv6 index is used instead.
    i.index = static_cast<int>(a->IfIndex ? a->IfIndex : a->Ipv6IfIndex);
    // A null friendly name becomes an empty name.
    i.name = base::Narrow(a->FriendlyName ? a->FriendlyName : L"");
    i.up = a->OperStatus == IfOperStatusUp;
    i.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    // PPP and tunnel adapters both count as point-to-point.
    i.point_to_point = a->IfType == IF_TYPE_PPP || a->IfType == IF_TYPE_TUNNEL;
    i.multicast = !(a->Flags & IP_ADAPTER_NO_MULTICAST);
    // Clamped to the array size so a larger reported length cannot read past PhysicalAddress.
    size_t n = std::min<size_t>(a->PhysicalAddressLength, sizeof a->PhysicalAddress);
    if (std::any_of(a->PhysicalAddress, a->PhysicalAddress + n, [](BYTE b) { return b != 0; })) {
      i.hardware_addr.assign(a->PhysicalAddress, a->PhysicalAddress + n);
    }
    // Two passes over the unicast list put every IPv4 address before the IPv6 ones.
    for (int family : {AF_INET, AF_INET6}) {
      for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
        if (u->Address.lpSockaddr == nullptr || u->Address.lpSockaddr->sa_family != family)
          continue;
        auto addr = AddrOf(u->Address.lpSockaddr);
        if (addr) i.addrs.push_back({*addr, static_cast<int>(u->OnLinkPrefixLength)});
      }
    }
    out.push_back(std::move(i));
  }
  // Sorted by index to give the order the header promises.
  std::sort(out.begin(), out.end(),
            [](const Interface& x, const Interface& y) { return x.index < y.index; });
  return out;
}

}  // namespace mdns
