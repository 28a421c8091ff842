// Private addresses ranked for phones.
#include "lan/addrs.h"

#include <algorithm>
#include <array>

#include "base/unicode.h"
#include "lan/detail/addrs.h"

namespace lan {
namespace detail {

namespace {
// HasWord matches these against interface names and adapter descriptions. Any one match decides,
// so their order does not matter. The tests pin the count at 19.
constexpr std::array<std::string_view, 19> kTunnelWords = {
    "vpn",         "wireguard",  "wintun", "tap-windows", "tap-",     "openvpn",  "fortinet",
    "forticlient", "anyconnect", "cisco",  "tailscale",   "zerotier", "nordlynx", "wan miniport",
    "ppp",         "utun",       "ipsec",  "tun",         "wg"};
constexpr std::array<std::string_view, 14> kVirtualWords = {
    "hyper-v", "vethernet", "vmware", "virtualbox", "vbox",      "docker", "wsl",
    "virbr",   "veth",      "br-",    "loopback",   "bluetooth", "lxd",    "podman"};
}  // namespace

std::span<const std::string_view> TunnelWords() {
  return kTunnelWords;
}
std::span<const std::string_view> VirtualWords() {
  return kVirtualWords;
}

// Lower-cases the text once, then looks for each word as a substring. The short words "tun", "wg"
// and "ppp" must instead begin the text, so "tun0" matches but "Fortune" and "my ppp link" do not.
bool HasWord(std::string_view text, std::span<const std::string_view> words) {
  std::string lower = base::ToLower(text);
  for (std::string_view w : words) {
    if (w == "tun" || w == "wg" || w == "ppp") {
      if (lower.starts_with(w)) return true;
    } else if (lower.find(w) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Tests run strongest first: tunnel flags and tunnel words come before any virtual test, so
// "Hyper-V VPN" is a tunnel. An interface the adapter table does not know is judged by its
// hardware address. With none, like sit1, it is a tunnel; with one, like enp3s0, it counts as an
// adapter with a gateway.
int IfaceKind(const mdns::Interface& iface, const IfaceInfo& info) {
  if (info.tunnel || iface.point_to_point) return kTunnel;
  if (HasWord(iface.name, TunnelWords()) || HasWord(info.desc, TunnelWords())) return kTunnel;
  if (info.is_virtual) return kVirtual;
  if (HasWord(iface.name, VirtualWords()) || HasWord(info.desc, VirtualWords())) return kVirtual;
  if (!info.known) return iface.hardware_addr.empty() ? kTunnel : kAdapterWithGateway;
  return info.has_gateway ? kAdapterWithGateway : kAdapterNoGateway;
}

std::vector<std::string> RankAddrs(std::span<const mdns::Interface> ifaces,
                                   const std::map<int, IfaceInfo>& details, int port, int n) {
  // A default IfaceInfo is not known, so interfaces missing from details reach IfaceKind's
  // hardware-address fallback.
  static const IfaceInfo kNone;
  std::vector<Cand> cands;
  for (const auto& iface : ifaces) {
    // Down and loopback interfaces are skipped whole, even when they hold a private address such
    // as 10.1.1.1.
    if (!iface.up || iface.loopback) continue;
    auto it = details.find(iface.index);
    int kind = IfaceKind(iface, it == details.end() ? kNone : it->second);
    for (const auto& p : iface.addrs) {
      mdns::IpAddr a = p.addr.Unmap();
      if (!a.IsPrivate()) continue;
      std::string port_text = std::to_string(port);
      // IPv6 addresses are bracketed so the port stays separable: fd12::5 with port 47820 gives
      // "[fd12::5]:47820".
      std::string hp = a.v6 ? "[" + a.String() + "]:" + port_text : a.String() + ":" + port_text;
      cands.push_back({std::move(hp), kind, a.v6});
    }
  }
  // Tunnels rarely reach a phone: offer them only when nothing else exists.
  if (std::any_of(cands.begin(), cands.end(), [](const Cand& c) { return c.kind != kTunnel; })) {
    std::erase_if(cands, [](const Cand& c) { return c.kind == kTunnel; });
  }
  // Every IPv4 address sorts before every IPv6 address, then lower kind values come first. The
  // stable sort keeps interface and address order among equal keys.
  std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
    if (a.v6 != b.v6) return !a.v6;
    return a.kind < b.kind;
  });
  std::vector<std::string> out;
  for (const auto& c : cands) {
    // An n of zero or less yields an empty list.
    if (static_cast<int>(out.size()) >= n) break;
    out.push_back(c.hp);
  }
  return out;
}

// Each adapter's info is stored under each of its nonzero indexes, so its IPv4 and IPv6 interfaces
// share one value. An index of 0 means none and is skipped.
std::map<int, IfaceInfo> DetailsFromAdapters(std::span<const AdapterRecord> adapters) {
  std::map<int, IfaceInfo> out;
  for (const auto& a : adapters) {
    IfaceInfo info;
    info.desc = a.description + " " + a.friendly_name;
    info.tunnel = a.if_type == kIfTypeTunnel || a.if_type == kIfTypePPP;
    info.is_virtual = a.if_type == kIfTypePropVirtual;
    info.has_gateway = a.has_gateway;
    info.known = true;
    if (a.ipv4_index != 0) out[static_cast<int>(a.ipv4_index)] = info;
    if (a.ipv6_index != 0) out[static_cast<int>(a.ipv6_index)] = info;
  }
  return out;
}

// Starts at kAdapterBufferStart and, on overflow, retries at the size the table asked for, for at
// most kAdapterCalls calls. Any other status, or running out of calls, gives an empty map, so
// every interface becomes undescribed.
std::map<int, IfaceInfo> IfaceDetails(const AdapterTable& table) {
  uint32_t size = kAdapterBufferStart;
  for (int call = 0; call < kAdapterCalls; ++call) {
    AdapterReply r = table(kAdapterFlags, size);
    if (r.status == AdapterStatus::kOk) return DetailsFromAdapters(r.adapters);
    if (r.status != AdapterStatus::kBufferOverflow) return {};
    size = r.size_needed;
  }
  return {};
}

}  // namespace detail

// Only a failing interface listing is an error. An empty adapter table still lets names and
// hardware addresses rank the interfaces.
base::Result<std::vector<std::string>> LocalAddrs(int port, int n) {
  QB_ASSIGN_OR_RETURN(auto ifaces, mdns::ListInterfaces());
  auto details = detail::IfaceDetails(detail::SystemAdapterTable());
  return detail::RankAddrs(ifaces, details, port, n);
}

}  // namespace lan
