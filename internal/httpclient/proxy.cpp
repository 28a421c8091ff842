// Proxy choice: Go's ProxyFromEnvironment rules, host by host.
#include "httpclient/proxy.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <boost/url/parse.hpp>

#include "base/strings.h"
#include "base/unicode.h"

namespace httpclient {

namespace {

// Returns the value of the first name whose variable is set and not empty, so an empty HTTPS_PROXY
// falls through to https_proxy; "" when none is.
std::string GetEnvAny(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (v && *v) return v;
  }
  return {};
}

// An IP address in 16-byte form, IPv4 addresses mapped into IPv6 as Go holds them.
struct IP {
  // Bytes 0 to 9 zero and bytes 10 and 11 0xff mark a mapped IPv4 address, whose four octets sit
  // in bytes 12 to 15.
  std::array<unsigned char, 16> b{};
  bool v4() const {
    static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(b.data(), prefix, 12) == 0;
  }
  bool loopback() const {
    if (v4()) return b[12] == 127;
    static constexpr unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(b.data(), one, 16) == 0;
  }
  bool operator==(const IP&) const = default;
};

// net.ParseIP: dotted IPv4 without leading zeros, or IPv6 text (no zone).
std::optional<IP> ParseIP(std::string_view s) {
  // inet_pton needs a NUL-terminated string, which a string_view does not promise, hence the copy.
  std::string z(s);
  IP ip;
  unsigned char v4[4];
  if (inet_pton(AF_INET, z.c_str(), v4) == 1) {
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(ip.b.data() + 12, v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, z.c_str(), ip.b.data()) == 1) return ip;
  return std::nullopt;
}

// An IPNet from net.ParseCIDR. Networks of IPv4 addresses (written as such or mapped)
// only hold IPv4 addresses, and IPv6 networks only IPv6 ones, as Go compares them.
struct Net {
  IP addr;
  int bits = 0;  // prefix length over the 16-byte form
  bool v4 = false;
  // An IPv4 address is never inside an IPv6 network nor the reverse; otherwise the first `bits`
  // bits are compared one at a time, most significant first within each byte.
  bool Contains(const IP& ip) const {
    if (ip.v4() != v4) return false;
    for (int i = 0; i < bits; ++i) {
      unsigned char m = static_cast<unsigned char>(0x80 >> (i % 8));
      if ((addr.b[i / 8] & m) != (ip.b[i / 8] & m)) return false;
    }
    return true;
  }
};

std::optional<Net> ParseCIDR(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view a = s.substr(0, slash), m = s.substr(slash + 1);
  // IPv6 text always holds a colon, so a colon-free address is dotted IPv4, whose prefix counts
  // only the last 32 of the 128 bits.
  bool written_v4 = a.find(':') == std::string_view::npos;
  auto ip = ParseIP(a);
  if (!ip || m.empty()) return std::nullopt;
  int n = 0;
  for (char c : m) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    // Stops long digit runs before the int can overflow; the range check below would reject them
    // anyway.
    if (n > 0xFFFFFF) return std::nullopt;
  }
  if (n > (written_v4 ? 32 : 128)) return std::nullopt;
  Net net;
  net.bits = written_v4 ? n + 96 : n;
  net.addr = *ip;
  // Host bits are cleared so Contains can compare the stored address bit for bit.
  for (int i = net.bits; i < 128; ++i)
    net.addr.b[i / 8] &= static_cast<unsigned char>(~(0x80 >> (i % 8)));
  // Judged after masking: "::ffff:0:0/96" keeps the 0xff bytes and holds IPv4 addresses, while a
  // prefix shorter than 96 clears them and gives an IPv6 network.
  net.v4 = net.addr.v4();
  return net;
}

// net.SplitHostPort.
bool SplitHostPort(std::string_view hp, std::string_view& host, std::string_view& port) {
  // No colon at all means no port, which the caller then reads as a bare host.
  auto i = hp.rfind(':');
  if (i == std::string_view::npos) return false;
  size_t j = 0, k = 0;
  // For "[::1]:80" the last colon must come right after "]", giving host "::1" and port "80";
  // "[::1]" alone or "[::1]x:80" fail.
  if (hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 != i) return false;  // "missing port" or "too many colons"
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    // An unbracketed host with another colon, such as a bare "::1", is refused so the caller can
    // read the whole entry as an IP without a port.
    if (host.find(':') != std::string_view::npos) return false;
  }
  // A bracket anywhere other than its one allowed place makes the text unusable.
  if (hp.substr(j).find('[') != std::string_view::npos) return false;
  if (hp.substr(k).find(']') != std::string_view::npos) return false;
  port = hp.substr(i + 1);
  return true;
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct NoProxy {
  bool all = false;
  std::vector<Net> cidrs;
  struct IPMatch {
    IP ip;
    std::string port;
  };
  std::vector<IPMatch> ips;
  struct DomainMatch {
    std::string host;  // with a leading "."
    std::string port;
    bool match_host;  // "foo.com" also matches foo.com itself, not only its subdomains
  };
  std::vector<DomainMatch> domains;

  // Each entry becomes one kind of rule, tried in this order: "*", a CIDR, an IP with an optional
  // port, else a domain with an optional port.
  explicit NoProxy(std::string_view list) {
    for (const auto& raw : base::Split(list, ",")) {
      std::string p = base::AsciiLower(base::TrimSpace(raw));
      // Skips blanks left by ",," or a trailing comma.
      if (p.empty()) continue;
      if (p == "*") {
        all = true;
        // Nothing after "*" matters, since every host then bypasses.
        return;
      }
      if (auto net = ParseCIDR(p)) {
        cidrs.push_back(*net);
        continue;
      }
      std::string_view phost, pport;
      if (SplitHostPort(p, phost, pport)) {
        // An entry such as ":8080" has no host and is dropped.
        if (phost.empty()) continue;
        if (phost.front() == '[' && phost.back() == ']') phost = phost.substr(1, phost.size() - 2);
      } else {
        phost = p;
        pport = {};
      }
      if (auto ip = ParseIP(phost)) {
        ips.push_back({*ip, std::string(pport)});
        continue;
      }
      if (phost.empty()) continue;
      // Example: "*.example.com:8080" becomes ".example.com" with port 8080 and matches only
      // subdomains, while "example.com" becomes ".example.com" with match_host set, so the bare
      // domain matches too.
      if (phost.starts_with("*.")) phost.remove_prefix(1);
      bool match_host = false;
      std::string h(phost);
      if (h.front() != '.') {
        match_host = true;
        h = "." + h;
      }
      domains.push_back({std::move(h), std::string(pport), match_host});
    }
  }

  // True when host:port is to be reached without the proxy.
  bool Bypass(std::string_view host, std::string_view port, const std::optional<IP>& ip) const {
    // Networks and IP entries apply only when the request host is itself an IP literal; names are
    // never resolved here.
    if (all) return true;
    if (ip) {
      for (const auto& n : cidrs)
        if (n.Contains(*ip)) return true;
      for (const auto& m : ips)
        if (m.ip == *ip && (m.port.empty() || m.port == port)) return true;
    }
    for (const auto& d : domains) {
      // The leading dot keeps "notexample.com" from matching ".example.com"; an entry without a
      // port matches every port.
      if (HasSuffix(host, d.host) || (d.match_host && host == std::string_view(d.host).substr(1)))
        if (d.port.empty() || d.port == port) return true;
    }
    return false;
  }
};

bool SupportedProxyScheme(std::string_view s) {
  return s == "http" || s == "https" || s == "socks5";
}

// url.Parse of a proxy setting, with "http://" put in front of a bare "host:port".
std::optional<std::string> ParseProxy(std::string_view proxy) {
  if (proxy.empty()) return std::nullopt;
  auto u = boost::urls::parse_uri(proxy);
  if (u && SupportedProxyScheme(base::AsciiLower(u->scheme()))) return std::string(proxy);
  std::string with = "http://" + std::string(proxy);
  if (boost::urls::parse_uri(with)) return with;
  return std::nullopt;  // unusable: ignored as Go does
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.http_proxy = GetEnvAny({"HTTP_PROXY", "http_proxy"});
  c.https_proxy = GetEnvAny({"HTTPS_PROXY", "https_proxy"});
  c.no_proxy = GetEnvAny({"NO_PROXY", "no_proxy"});
  const char* rm = std::getenv("REQUEST_METHOD");
  // A non-empty REQUEST_METHOD marks a CGI program.
  c.cgi = rm && *rm;
  return c;
}

base::Result<std::string> ProxyConfig::ProxyFor(std::string_view url) const {
  auto u = boost::urls::parse_uri_reference(url);
  // An address that does not parse is reached directly, with no error.
  if (!u) return std::string();
  std::string scheme = base::AsciiLower(u->scheme());
  std::optional<std::string> proxy;
  // Only http and https requests can use a proxy; any other scheme leaves proxy empty and goes
  // direct.
  if (scheme == "https") {
    proxy = ParseProxy(https_proxy);
  } else if (scheme == "http") {
    proxy = ParseProxy(http_proxy);
    // The refusal comes only for http requests with a usable HTTP_PROXY, so https requests in CGI
    // still use HTTPS_PROXY.
    if (proxy && cgi)
      return base::Fail(base::New(
          "refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy"));
  }
  if (!proxy) return std::string();

  std::string host = base::AsciiLower(u->host_address());
  std::string port = u->has_port() ? std::string(u->port()) : std::string();
  // Default ports let NO_PROXY entries with a port, e.g. "host:443", match addresses that name
  // none.
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  // The host was lowercased above, so "LOCALHOST" is direct too.
  if (host == "localhost") return std::string();
  auto ip = ParseIP(host);
  if (ip && ip->loopback()) return std::string();
  // NO_PROXY is parsed afresh at every call from the stored string.
  if (NoProxy(no_proxy).Bypass(host, port, ip)) return std::string();
  return *proxy;
}

base::Result<std::string> ProxyFromEnvironment(std::string_view url) {
  return ProxyConfig::FromEnvironment().ProxyFor(url);
}

}  // namespace httpclient
