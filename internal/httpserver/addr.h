// Peer addresses, the local-network test, and the filter that refuses a peer before
// any byte is exchanged with it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "logging/logging.h"

struct sockaddr;

namespace httpserver {

// An IPv4 or IPv6 address (with the zone of a link-local IPv6 address, if any).
class IP {
 public:
  IP() = default;
  // "192.168.1.20", "::1", "fe80::1%eth0"; nullopt for anything else.
  static std::optional<IP> Parse(std::string_view text);
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP V6(const std::array<uint8_t, 16>& bytes, std::string zone = {});

  bool is4() const { return is4_; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool IsMapped() const;
  // The IPv4 form of a mapped address; the address itself otherwise.
  IP Unmap() const;
  const std::array<uint8_t, 16>& bytes() const { return b_; }  // IPv4 in the first 4
  const std::string& zone() const { return zone_; }
  // Dotted quad for IPv4 and for mapped addresses, RFC 5952 text for IPv6.
  std::string String() const;

 private:
  std::array<uint8_t, 16> b_{};
  bool is4_ = false;
  std::string zone_;
};

// Loopback (127.0.0.0/8, ::1), private (10/8, 172.16/12, 192.168/16, fc00::/7) and
// link-local unicast (169.254/16, fe80::/10) addresses, IPv4-mapped ones unmapped
// first. Carrier-grade shared space (100.64/10) and public addresses are not local.
bool IsLocalAddr(const IP& ip);

// The peer of a connection.
struct PeerAddr {
  IP ip;
  uint16_t port = 0;
  // "192.168.1.20:51234", "[::1]:4000".
  std::string String() const;
  // Reads a socket address (AF_INET or AF_INET6); nullopt for other families.
  static std::optional<PeerAddr> FromSockaddr(const sockaddr* sa);
};

// Decides, right after accept, whether a peer may talk to the server at all.
using PeerFilter = std::function<bool(const PeerAddr&)>;
using RejectFunc = std::function<void(const PeerAddr&)>;

// Admits only local peers (IsLocalAddr), calling on_reject (when given) for each peer
// it refuses.
PeerFilter LocalOnly(RejectFunc on_reject = {});
// A reject callback that logs "connexion refusée : hors du réseau local" at warning
// level with the peer under "adresse".
RejectFunc LogRejected(logging::Logger log);

}  // namespace httpserver
