// IP address values: text forms and classification.
#include "mdns/ip.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cstring>

#include "base/format.h"

namespace mdns {

namespace {
// Ten zero bytes followed by ff ff: the prefix of an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsMapped(const IpAddr& a) {
  return a.v6 && std::memcmp(a.b.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0;
}
}  // namespace

IpAddr IpAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddr r;
  r.b[0] = a;
  r.b[1] = b;
  r.b[2] = c;
  r.b[3] = d;
  return r;
}

IpAddr IpAddr::V4(const uint8_t (&bytes)[4]) {
  return V4(bytes[0], bytes[1], bytes[2], bytes[3]);
}

IpAddr IpAddr::V6(const std::array<uint8_t, 16>& bytes) {
  IpAddr r;
  r.v6 = true;
  r.b = bytes;
  return r;
}

// The text is copied into a std::string so inet_pton gets a NUL-terminated string. IPv4 is tried
// first; a match writes only b[0..3] and leaves v6 false.
std::optional<IpAddr> IpAddr::Parse(std::string_view text) {
  std::string s(text);
  IpAddr r;
  if (inet_pton(AF_INET, s.c_str(), r.b.data()) == 1) return r;
  if (inet_pton(AF_INET6, s.c_str(), r.b.data()) == 1) {
    r.v6 = true;
    return r;
  }
  return std::nullopt;
}

std::string IpAddr::String() const {
  if (!v6) return base::Sprintf("%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  if (IsMapped(*this)) return "::ffff:" + Unmap().String();
  uint16_t g[8];
  // Builds eight 16-bit groups from big-endian byte pairs.
  for (int i = 0; i < 8; ++i)
    g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // The first longest run of zero groups, when it is at least two long.
  int best = -1, best_len = 0;
  // The strict > keeps the first run when two are equally long, so 1:0:0:2:0:0:3:4 compresses at
  // group 1. A single zero group stays as "0".
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0)
      ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Jumps past the zero run. Because "::" ends in ':', the separator check below adds no extra
      // colon, so fe80,0,0,0,0,0,0,1 gives "fe80::1" and all zeros gives "::".
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += base::Sprintf("%x", g[i]);
  }
  return out;
}

IpAddr IpAddr::Unmap() const {
  if (!IsMapped(*this)) return *this;
  return V4(b[12], b[13], b[14], b[15]);
}

bool IpAddr::IsLoopback() const {
  if (!v6) return b[0] == 127;
  static const std::array<uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return b == one;
}

bool IpAddr::IsLinkLocal() const {
  if (!v6) return b[0] == 169 && b[1] == 254;
  // fe80::/10: the first byte is 0xfe and the top two bits of the second byte are 10.
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

bool IpAddr::IsPrivate() const {
  if (!v6) {
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  return (b[0] & 0xfe) == 0xfc;
}

bool IpPrefix::Contains(const IpAddr& a) const {
  if (a.v6 != addr.v6) return false;
  int total = addr.v6 ? 128 : 32;
  // bits is clamped to 0..total. Whole bytes are compared first, then the leftover bits are
  // masked; /20 gives full = 2, rest = 4 and mask 0xf0.
  int n = bits < 0 ? 0 : (bits > total ? total : bits);
  int full = n / 8;
  if (std::memcmp(a.b.data(), addr.b.data(), full) != 0) return false;
  int rest = n % 8;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a.b[full] & mask) == (addr.b[full] & mask);
}

std::string IpPrefix::String() const {
  return addr.String() + "/" + std::to_string(bits);
}

}  // namespace mdns
