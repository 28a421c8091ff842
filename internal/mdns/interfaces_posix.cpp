// Interface listing on getifaddrs.
#include "mdns/interfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "base/format.h"
#include "i18n/i18n.h"

namespace mdns {

namespace {

int PrefixBits(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const uint8_t* p = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  } else {
    return 0;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i)
    bits += __builtin_popcount(p[i]);
  return bits;
}

// Copies the raw network-order address bytes. IPv4 fills only the first four bytes and leaves v6
// false; any other family gives nullopt.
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

void SetFlags(Interface& i, unsigned flags) {
  i.up = flags & IFF_UP;
  i.loopback = flags & IFF_LOOPBACK;
  i.point_to_point = flags & IFF_POINTOPOINT;
  i.multicast = flags & IFF_MULTICAST;
}

}  // namespace

base::Result<std::vector<Interface>> ListInterfaces() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) {
    return base::Fail(i18n::Errorf("mdns: liste des interfaces : %w", base::Errno(errno)));
  }
  // Owning the list through unique_ptr frees it on every return below.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, &freeifaddrs);

  // std::map keeps the interfaces ordered by index for the output. index_of maps interface names
  // to indexes so that address entries can find their interface.
  std::map<int, Interface> by_index;
  std::map<std::string, int> index_of;
  // Link-layer entries come first and name every interface, addresses or not.
  for (ifaddrs* e = raw; e != nullptr; e = e->ifa_next) {
    if (e->ifa_addr == nullptr || e->ifa_addr->sa_family != AF_PACKET) continue;
    auto* ll = reinterpret_cast<const sockaddr_ll*>(e->ifa_addr);
    Interface& i = by_index[ll->sll_ifindex];
    i.index = ll->sll_ifindex;
    i.name = e->ifa_name;
    SetFlags(i, e->ifa_flags);
    // The length is clamped to the size of sll_addr so a larger sll_halen cannot read past the
    // array.
    size_t n = std::min<size_t>(ll->sll_halen, sizeof(ll->sll_addr));
    if (std::any_of(ll->sll_addr, ll->sll_addr + n, [](uint8_t b) { return b != 0; })) {
      i.hardware_addr.assign(ll->sll_addr, ll->sll_addr + n);
    }
    index_of[i.name] = i.index;
  }
  // IPv4 entries carry the address label ("eth0:1"), whose part before ':' is the
  // interface; IPv4 entries precede IPv6 ones in the list.
  for (int family : {AF_INET, AF_INET6}) {
    for (ifaddrs* e = raw; e != nullptr; e = e->ifa_next) {
      if (e->ifa_addr == nullptr || e->ifa_addr->sa_family != family) continue;
      std::string name = e->ifa_name;
      auto it = index_of.find(name);
      // With no ':' in the name, find returns npos and substr gives back the whole name.
      if (it == index_of.end()) it = index_of.find(name.substr(0, name.find(':')));
      int index = 0;
      if (it != index_of.end()) {
        index = it->second;
      } else {
        // An interface with no link-layer entry is resolved by name; a result of 0 means the name
        // is unknown and the address is dropped. Only the first such entry sets the name and
        // flags.
        index = static_cast<int>(if_nametoindex(name.c_str()));
        if (index == 0) continue;
        Interface& i = by_index[index];
        if (i.name.empty()) {
          i.index = index;
          i.name = name;
          SetFlags(i, e->ifa_flags);
          index_of[name] = index;
        }
      }
      auto addr = AddrOf(e->ifa_addr);
      if (!addr) continue;
      by_index[index].addrs.push_back({*addr, PrefixBits(e->ifa_netmask)});
    }
  }
  std::vector<Interface> out;
  out.reserve(by_index.size());
  // The map iterates in ascending index, which gives the sorted order without a separate sort.
  for (auto& [index, i] : by_index)
    out.push_back(std::move(i));
  return out;
}

}  // namespace mdns
