// IP addresses and the local-peer filter.
#include "httpserver/addr.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before iphlpapi.h
#include <iphlpapi.h>
#ifndef IF_NAMESIZE
// Sizes the buffer that FromSockaddr passes to if_indextoname on platforms whose headers leave
// this undefined.
#define IF_NAMESIZE 256
#endif
#else
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

namespace httpserver {

std::optional<IP> IP::Parse(std::string_view text) {
  std::string s(text);
  std::string zone;
  // Everything after the first '%' becomes the zone. A '%' with nothing after it is refused, so
  // "fe80::1%" gives nullopt.
  if (size_t pct = s.find('%'); pct != std::string::npos) {
    zone = s.substr(pct + 1);
    s.resize(pct);
    if (zone.empty()) return std::nullopt;
  }
  IP ip;
  if (zone.empty() && ::inet_pton(AF_INET, s.c_str(), ip.b_.data()) == 1) {
    ip.is4_ = true;
    return ip;
  }
  // Both parses write straight into b_. For IPv6 all 16 bytes are filled and the zone is kept.
  if (::inet_pton(AF_INET6, s.c_str(), ip.b_.data()) == 1) {
    ip.zone_ = std::move(zone);
    return ip;
  }
  return std::nullopt;
}

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  ip.is4_ = true;
  ip.b_[0] = a;
  ip.b_[1] = b;
  ip.b_[2] = c;
  ip.b_[3] = d;
  return ip;
}

IP IP::V6(const std::array<uint8_t, 16>& bytes, std::string zone) {
  IP ip;
  ip.b_ = bytes;
  ip.zone_ = std::move(zone);
  return ip;
}

bool IP::IsMapped() const {
  if (is4_) return false;
  for (int i = 0; i < 10; ++i) {
    if (b_[i] != 0) return false;
  }
  return b_[10] == 0xff && b_[11] == 0xff;
}

IP IP::Unmap() const {
  if (!IsMapped()) return *this;
  return V4(b_[12], b_[13], b_[14], b_[15]);
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN];
  // Unmapping first makes a mapped peer print as a dotted quad. Any zone on such an address is not
  // shown.
  IP u = Unmap();
  if (u.is4_) {
    ::inet_ntop(AF_INET, u.b_.data(), buf, sizeof buf);
    return buf;
  }
  ::inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
  std::string out = buf;
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

bool IsLocalAddr(const IP& addr) {
  IP ip = addr.Unmap();
  const auto& b = ip.bytes();
  if (ip.is4()) {
    if (b[0] == 127) return true;                         // loopback
    if (b[0] == 10) return true;                          // 10.0.0.0/8
    // The mask keeps the top four bits of the second byte. For 172.16 to 172.31 these equal 0x10,
    // while 172.15 gives 0x00 and 172.32 gives 0x20.
    if (b[0] == 172 && (b[1] & 0xf0) == 16) return true;  // 172.16.0.0/12
    if (b[0] == 192 && b[1] == 168) return true;          // 192.168.0.0/16
    if (b[0] == 169 && b[1] == 254) return true;          // link-local
    return false;
  }
  // Loopback only when byte 15 is 1 and bytes 0 to 14 are zero. So :: and ::2 are not local.
  bool loopback = b[15] == 1;
  for (int i = 0; i < 15 && loopback; ++i)
    loopback = b[i] == 0;
  if (loopback) return true;                               // ::1
  // Both fc and fd pass, since the low bit of the first byte is masked off.
  if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7
  // The top two bits of the second byte must be 10. fe80 through febf pass; fec0 gives 0xc0 and
  // fe00 gives 0x00, so both fail.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  return false;
}

std::string PeerAddr::String() const {
  IP u = ip.Unmap();
  // An IPv6 address is bracketed so that its colons stay apart from the port: "[::1]:4000".
  if (u.is4()) return u.String() + ":" + std::to_string(port);
  return "[" + u.String() + "]:" + std::to_string(port);
}

std::optional<PeerAddr> PeerAddr::FromSockaddr(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  PeerAddr p;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in;
    // The bytes are copied into a local structure instead of being read through the sockaddr
    // pointer. The caller's buffer must hold at least that many bytes for the family it declares.
    std::memcpy(&in, sa, sizeof in);
    const auto* b = reinterpret_cast<const uint8_t*>(&in.sin_addr);
    p.ip = IP::V4(b[0], b[1], b[2], b[3]);
    p.port = ntohs(in.sin_port);
    return p;
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::array<uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, 16);
    std::string zone;
    // A nonzero scope id becomes the zone. The interface name is used when the lookup succeeds,
    // else the index in decimal.
    if (in6.sin6_scope_id != 0) {
      char name[IF_NAMESIZE];
      zone = ::if_indextoname(in6.sin6_scope_id, name) ? name : std::to_string(in6.sin6_scope_id);
    }
    p.ip = IP::V6(bytes, std::move(zone));
    p.port = ntohs(in6.sin6_port);
    return p;
  }
  return std::nullopt;
}

PeerFilter LocalOnly(RejectFunc on_reject) {
  return [on_reject = std::move(on_reject)](const PeerAddr& peer) {
    if (IsLocalAddr(peer.ip)) return true;
    // With an empty callback the peer is still refused, just without notice.
    if (on_reject) on_reject(peer);
    return false;
  };
}

RejectFunc LogRejected(logging::Logger log) {
  return [log = std::move(log)](const PeerAddr& peer) {
    log.Warn("connexion refusée : hors du réseau local", {{"adresse", peer.String()}});
  };
}

}  // namespace httpserver
