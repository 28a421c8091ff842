// IP addresses and prefixes as plain values, with the classification rules the
// responder and the address ranking need (private, link-local, IPv4-mapped).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mdns {

// An IPv4 or IPv6 address. IPv4 keeps its 4 bytes in b[0..3].
struct IpAddr {
  bool v6 = false;
  std::array<uint8_t, 16> b{};

  static IpAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IpAddr V4(const uint8_t (&bytes)[4]);
  static IpAddr V6(const std::array<uint8_t, 16>& bytes);
  // Dotted quad, or IPv6 text ("fd12::5"; an IPv4-mapped address keeps the
  // "::ffff:1.2.3.4" form).
  static std::optional<IpAddr> Parse(std::string_view text);

  // Dotted quad, or the canonical IPv6 text: lower case, the first longest run of two
  // or more zero groups written "::", "::ffff:a.b.c.d" for IPv4-mapped addresses.
  std::string String() const;
  // The IPv4 form of an IPv4-mapped IPv6 address; the address itself otherwise.
  IpAddr Unmap() const;
  bool IsLoopback() const;
  // 169.254.0.0/16 or fe80::/10.
  bool IsLinkLocal() const;
  // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 or fc00::/7.
  bool IsPrivate() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

// An address with the prefix length of its network ("192.168.1.20/24").
struct IpPrefix {
  IpAddr addr;
  int bits = 0;

  // True when a is in the same network (same family, same first `bits` bits).
  bool Contains(const IpAddr& a) const;
  std::string String() const;
  friend bool operator==(const IpPrefix&, const IpPrefix&) = default;
};

}  // namespace mdns
