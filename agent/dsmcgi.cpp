// The DSM CGI: the request from the CGI variables, DSM's login check, the pages shown
// before an account is known, the diagnostic page and the streaming reverse proxy to
// the DSM front.
#include "agent/dsmcgi.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#ifndef _WIN32
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>
#else
#include <winsock2.h>
#endif

#include "agent/dsmctl.h"
#include "agent/dsmfront.h"
#include "agent/dsmtickets.h"
#include "agent/settings.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "i18n/i18n.h"
#include "platform/paths.h"
#include "version/version.h"

#ifndef _WIN32
// The process environment array, walked directly to enumerate every variable, since getenv can
// only look up a name already known.
extern char** environ;
#endif

namespace agent {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// How the proxy waits for the front: dial attempts, the pause between two, and the
// longest wait for the answer's head.
constexpr int kDialAttempts = 21;
// With 21 attempts there are 20 pauses of 500 ms between them, so a front that is still starting
// gets about ten seconds to begin listening.
constexpr auto kDialPause = std::chrono::milliseconds(500);
// headerWatch shuts the socket down once this passes without a complete answer head, and the proxy
// then answers 502.
constexpr auto kHeaderWait = std::chrono::seconds(120);
// 64 << 10 is 65536 bytes, the buffer size for both the request body going out and the answer body
// coming back.
constexpr size_t kChunk = 64 << 10;

// An unset variable and one set to the empty string both give "", so callers cannot tell them
// apart.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Keeps only each entry's name, cut at its first '='; an entry without '=' is kept whole. The list
// is sorted so the diagnostic shows it in a stable order. Off POSIX it stays empty.
std::vector<std::string> environNames() {
  std::vector<std::string> out;
#ifndef _WIN32
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    out.emplace_back(entry.substr(0, entry.find('=')));
  }
#endif
  std::sort(out.begin(), out.end());
  return out;
}

// The characters that can make up a token, including the base64 signs '+', '/' and '='. dsmMask
// measures runs of these.
bool maskChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == '+' || c == '/' || c == '=';
}

// Go's url.QueryEscape.
std::string queryEscape(std::string_view s) {
  // Upper-case hex digits: '/' (0x2F) becomes "%2F", and each byte of a multibyte character is
  // escaped separately.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High nibble first, then low nibble.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Go's url.Values.Encode: keys in sorted order, each key's values in theirs.
std::string encodeQuery(std::vector<std::pair<std::string, std::string>> params) {
  // Sorts on the key only, and stably, so repeated keys keep their original order. For example
  // z=1, SynoToken removed, a="b c" gives "a=b+c&z=1".
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

// A list of texts as Go's %v shows it.
std::string listText(const std::vector<std::string>& v) {
  // {"a", "b"} gives "[a b]"; an empty list gives "[]".
  return "[" + base::JoinStrings(v, " ") + "]";
}

// Surrounding whitespace is trimmed first. The 300 limit counts bytes, and an ellipsis marks the
// cut.
std::string cut300(std::string_view s) {
  s = base::TrimSpace(s);
  if (s.size() <= 300) return std::string(s);
  return std::string(s.substr(0, 300)) + "…";
}

// dsmCGI serves this script at static/dsm-login.js. It looks for DSM's session token in the
// parent, top and opener windows in turn. Reading another origin's window throws, and the error is
// recorded in the notes. When a token is found, the page reloads with SynoToken in its query,
// which dsmCGI turns into a cookie. Otherwise it hides #wait and shows #msg and the notes.
constexpr std::string_view kLoginScript = R"JS((function () {
  "use strict";
  var notes = [];
  var token = "";
  var wins = [
    ["fenêtre DSM (cadre)", function () { return window.parent; }],
    ["fenêtre DSM (haut)", function () { return window.top; }],
    ["fenêtre DSM (ouvrante)", function () { return window.opener; }]
  ];
  for (var i = 0; i < wins.length && !token; i++) {
    var name = wins[i][0];
    try {
      var w = wins[i][1]();
      if (!w) {
        notes.push(name + " : absente");
      } else if (w === window) {
        notes.push(name + " : même fenêtre");
      } else {
        var s = w.SYNO && w.SYNO.SDS && w.SYNO.SDS.Session;
        var t = s && s.SynoToken;
        if (t) {
          token = String(t);
          notes.push(name + " : jeton trouvé");
        } else {
          notes.push(name + " : pas de jeton");
        }
      }
    } catch (e) {
      notes.push(name + " : " + (e && e.message ? e.message : String(e)));
    }
  }
  if (token) {
    var u = new URL(window.location.href);
    u.searchParams.set("SynoToken", token);
    window.location.replace(u.toString());
    return;
  }
  var wait = document.getElementById("wait");
  var msg = document.getElementById("msg");
  var out = document.getElementById("notes");
  if (wait) wait.hidden = true;
  if (msg) msg.hidden = false;
  if (out) out.textContent = notes.join("\n");
})();
)JS";

// The base href is the escaped ".../index.cgi/" prefix, so "./?diag=1" and "static/dsm-login.js"
// resolve under the CGI whatever extra path the address has.
std::string pageHead(std::string_view base) {
  return "<!DOCTYPE html>\n<html lang=\"fr\">\n<head>\n<meta charset=\"utf-8\">\n<base href=\"" +
         httpserver::HTMLEscape(base) +
         "\">\n<title>Fernhollow</title>\n<style>body{font-family:system-ui,sans-serif;"
         "margin:2em;color:#1f2937}</style>\n</head>\n<body>\n";
}

// Shown when no account was found and no SynoToken was in the address. Its script either reloads
// with a token or reveals the message.
std::string waitingPage(std::string_view base) {
  return pageHead(base) +
         "<p id=\"wait\">Connexion à DSM…</p>\n"
         "<div id=\"msg\" hidden><p>Connectez-vous à DSM, puis ouvrez Fernhollow depuis le menu "
         "principal. <a href=\"./?diag=1\">Diagnostic</a></p></div>\n"
         "<pre id=\"notes\"></pre>\n"
         "<script src=\"static/dsm-login.js\"></script>\n</body>\n</html>\n";
}

// Shown when the address carried a SynoToken but DSM recognised no account. It has no script, so
// the page does not look for a token again.
std::string refusalPage(std::string_view base) {
  return pageHead(base) +
         "<p>DSM n'a pas reconnu votre session. Reconnectez-vous à DSM, puis ouvrez Fernhollow "
         "depuis le menu principal.</p>\n<p><a href=\"./?diag=1\">Diagnostic</a></p>\n</body>\n"
         "</html>\n";
}

// no-store, because what these pages show depends on the current login state.
void writePage(httpserver::ResponseWriter& w, std::string_view page) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(page);
}

// The name of the account this process runs as, "?" when it cannot be looked up.
std::string processAccount() {
#ifndef _WIN32
  // getpwuid_r with a 16 KiB buffer. Any failure, a missing entry or a null name falls through to
  // "?", as every Windows build does.
  struct passwd pw {
  }, *found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_name) {
    return found->pw_name;
  }
#endif
  return "?";
}

// Splits every Cookie line on ';' and keeps names only, never values. Parts with no '=' or an
// empty name are skipped, and repeated names are kept.
std::vector<std::string> cookieNames(const httpserver::Request& r) {
  std::vector<std::string> out;
  for (const std::string& line : r.header.Values("Cookie")) {
    for (const std::string& part : base::Split(line, ";")) {
      std::string_view p = base::TrimSpace(part);
      size_t eq = p.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      out.emplace_back(p.substr(0, eq));
    }
  }
  return out;
}

void dsmDiag(httpserver::ResponseWriter& w, const httpserver::Request& r, std::string_view account,
             const std::vector<std::string>& trace) {
  // Stays -1 on Windows.
  int64_t uid = -1, gid = -1;
#ifndef _WIN32
  uid = ::getuid();
  gid = ::getgid();
#endif
  std::string file = "?", readable;
  // The state folder is read up to 64 KiB only to report whether the agent's file is readable; its
  // content is not shown.
  if (auto p = platform::Resolve("")) {
    file = base::JoinPath(p->state, kDSMFrontFile);
    if (auto data = base::ReadFile(file, 1 << 16)) {
      readable = std::string(i18n::D("lisible"));
    } else {
      readable = data.error().text();
    }
  } else {
    readable = p.error().text();
  }
  std::string body;
  body += i18n::D("Fernhollow %s (série %s) — diagnostic de la page DSM\n\n", version::Commit(),
                  version::Serial());
  body += i18n::D("compte du relais : %s (uid %d, gid %d)\n", processAccount(), uid, gid);
  body += i18n::D("compte DSM reconnu : %q\n", account);
  body += i18n::D("cookies reçus (noms) : %v\n", listText(cookieNames(r)));
  // Names only, so values such as private variables never appear on the page.
  body += i18n::D("variables CGI : %v\n", listText(environNames()));
  // The address can carry the browser's SynoToken: masked as the trace lines are.
  body += base::Sprintf("REQUEST_URI=%q PATH_INFO=%q SCRIPT_NAME=%q HTTPS=%q SERVER_PORT=%q\n",
                        dsmMask(env("REQUEST_URI")), dsmMask(env("PATH_INFO")), env("SCRIPT_NAME"),
                        env("HTTPS"), env("SERVER_PORT"));
  body += i18n::D("fichier de l'agent (%s) : %v\n\n", file, readable);
  // These lines were already masked by dsmTrace::add.
  for (const std::string& line : trace)
    body += line + "\n";
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(body);
}

// Header fields that belong to one connection, and those a proxy adds about itself:
// none of them crosses the proxy, in either direction.
bool hopByHop(std::string_view name, const std::vector<std::string>& connectionTokens) {
  // Compared without regard to case.
  static constexpr std::string_view kHop[] = {
      "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
      "Te",         "Trailer",          "Trailers",   "Transfer-Encoding",  "Upgrade",
  };
  for (std::string_view h : kHop)
    if (base::AsciiEqualFold(name, h)) return true;
  // Fields named in Connection also count: with "Connection: keep-alive, X-Hop", X-Hop is dropped.
  for (const std::string& t : connectionTokens)
    if (base::AsciiEqualFold(name, t)) return true;
  return false;
}

// Splits each value on commas and trims the parts, dropping empty ones. "keep-alive, X-Private"
// gives {"keep-alive", "X-Private"}.
template <class Fields>
std::vector<std::string> connectionTokens(const Fields& values) {
  std::vector<std::string> out;
  for (const std::string& v : values) {
    for (const std::string& t : base::Split(v, ","))
      if (auto s = base::TrimSpace(t); !s.empty()) out.emplace_back(s);
  }
  return out;
}

// Bytes that would end a line of the request to the front, or a field of it, early:
// with them a browser could add identity fields of its own.
bool breaksLine(std::string_view s) {
  // A string_view of explicit length 3, so the NUL is part of the set; the literal alone would end
  // at it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The browser's copies of these fields are dropped, so no forwarding claim from the browser
// reaches the front.
bool forwardingHeader(std::string_view name) {
  return base::AsciiEqualFold(name, "Forwarded") || base::AsciiEqualFold(name, "X-Forwarded-For") ||
         base::AsciiEqualFold(name, "X-Forwarded-Host") ||
         base::AsciiEqualFold(name, "X-Forwarded-Proto");
}

// Closes the socket's both directions from another thread when the front's head has
// not come in time; the blocked read then fails.
class headerWatch {
 public:
  // The countdown starts at construction, so the watch is built just before the head is read.
  explicit headerWatch(tcp::socket& s) : s_(s) {
    t_ = std::thread([this] {
      std::unique_lock lock(mu_);
      // wait_for with a predicate returns false only when kHeaderWait ran out with done_ still
      // false. shutdown with 2 closes both directions, and the blocked read_header fails.
      if (!cv_.wait_for(lock, kHeaderWait, [this] { return done_; })) {
        expired_ = true;
        ::shutdown(s_.native_handle(), 2);
      }
    });
  }
  // The thread is joined on every path out of the watch's scope, early returns included.
  ~headerWatch() { stop(); }
  // done_ is set under the lock before notifying, so the waiting thread cannot miss it. A second
  // call skips the join because the thread is no longer joinable.
  void stop() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (t_.joinable()) t_.join();
  }
  // True means the read error came from the watch's own shutdown.
  bool expired() {
    std::lock_guard lock(mu_);
    return expired_;
  }

 private:
  // A reference only: the socket must outlive the watch.
  tcp::socket& s_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread t_;
};

void badGateway(httpserver::ResponseWriter& w) {
  // Sends only the status with an empty body.
  w.WriteHeader(502);
}

// Forwards the request to the front at 127.0.0.1:port with the given path and query
// and the outgoing header fields, and copies the answer back piece by piece.
void proxyToFront(httpserver::ResponseWriter& w, httpserver::Request& r, int64_t port,
                  const std::string& target, const httpserver::Headers& out) {
  // A private io_context per request, used only for blocking calls.
  asio::io_context io;
  tcp::socket sock(io);
  // dsmCGI checks that the port is within 1 to 65535 before calling, so the cast keeps its value.
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(port));
  boost::system::error_code ec;
  // Attempt 0 dials at once; each later one first pauses 500 ms unless the request's context is
  // done. Each attempt starts from a closed socket, which connect opens again.
  for (int attempt = 0; attempt < kDialAttempts; ++attempt) {
    if (attempt > 0) {
      if (r.ctx.Done()) break;
      std::this_thread::sleep_for(kDialPause);
    }
    if (sock.is_open()) sock.close(ec);
    ec.clear();
    sock.connect(ep, ec);
    if (!ec) break;
  }
  // When every attempt failed, ec holds the last error and the browser gets 502.
  if (ec || !sock.is_open()) {
    badGateway(w);
    return;
  }

  const std::string hostPort = "127.0.0.1:" + std::to_string(port);
  // The front gets its own address as Host; dsmCGI drops the browser's Host from out.
  std::string head = r.method + " " + target + " HTTP/1.1\r\nHost: " + hostPort + "\r\n";
  for (const auto& [k, v] : out.fields())
    head += k + ": " + v + "\r\n";
  const int64_t length = r.content_length;
  // A positive length sends Content-Length, a negative one uses chunked coding, and zero sends no
  // body. cgiRequest never sets a negative length.
  if (length > 0) head += "Content-Length: " + std::to_string(length) + "\r\n";
  if (length < 0) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";

  // The body goes out on its own thread while the answer is read here, so a front that
  // answers before reading the whole body (a refusal) is never waited for.
  std::atomic<bool> stopWriting{false};
  // Writes the head first, then the body. It stops early on a write error or when there is no
  // body.
  std::thread writer([&] {
    boost::system::error_code wec;
    asio::write(sock, asio::buffer(head), wec);
    if (wec || length == 0) return;
    std::vector<char> buf(kChunk);
    while (!stopWriting.load()) {
      // A failed read ends the body; a read of 0 means the body is complete.
      auto n = r.body().Read(std::span<char>(buf.data(), buf.size()));
      if (!n) break;
      if (*n == 0) {
        // The zero-size chunk closes a chunked body.
        if (length < 0) asio::write(sock, asio::buffer(std::string_view("0\r\n\r\n")), wec);
        break;
      }
      if (length < 0) {
        char size[32];
        // The chunk size goes in hex: 65536 bytes is written as "10000\r\n".
        int m = std::snprintf(size, sizeof size, "%zx\r\n", *n);
        asio::write(sock, asio::buffer(size, static_cast<size_t>(m)), wec);
        if (wec) break;
      }
      asio::write(sock, asio::buffer(buf.data(), *n), wec);
      if (wec) break;
      if (length < 0) asio::write(sock, asio::buffer(std::string_view("\r\n")), wec);
      if (wec) break;
    }
  });
  // Declared after writer, so its destructor runs before the std::thread's. Destroying that thread
  // while still joinable would call std::terminate. Every return below therefore stops, releases
  // and joins the writer.
  struct joiner {
    std::thread& t;
    std::atomic<bool>& stop;
    asio::ip::tcp::socket& s;
    ~joiner() {
      stop = true;
      // A writer blocked on a front that stopped reading is released here.
      ::shutdown(s.native_handle(), 2);
      if (t.joinable()) t.join();
    }
  } joinWriter{writer, stopWriting, sock};

  // Holds bytes read past a head, so the next head or the body starts from them.
  boost::beast::flat_buffer fb;
  // Optional, so each head read gets a fresh parser, since a Beast parser handles one message.
  std::optional<http::response_parser<http::buffer_body>> parser;
  {
    headerWatch watch(sock);
    for (;;) {
      parser.emplace();
      // Heads are limited to 1 MiB. The body has no limit because it is streamed, not stored.
      parser->header_limit(1 << 20);
      parser->body_limit(boost::none);
      // A HEAD answer has no body even when it announces a length.
      if (r.method == "HEAD") parser->skip(true);
      http::read_header(sock, fb, *parser, ec);
      if (ec) break;
      const int code = static_cast<int>(parser->get().result_int());
      // An interim answer (100 Continue) is the front's business with this hop only.
      if (code >= 100 && code < 200 && code != 101) continue;
      break;
    }
    // Stopped before expired() is checked, so the watch thread has finished and its flag is final.
    watch.stop();
    if (ec || watch.expired()) {
      badGateway(w);
      return;
    }
  }

  auto& msg = parser->get();
  std::vector<std::string> connValues;
  // The first pass collects the Connection values, so the second can drop the fields they name.
  for (const auto& f : msg) {
    std::string_view name(f.name_string().data(), f.name_string().size());
    if (base::AsciiEqualFold(name, "Connection")) connValues.emplace_back(f.value());
  }
  const auto tokens = connectionTokens(connValues);
  for (const auto& f : msg) {
    std::string_view name(f.name_string().data(), f.name_string().size());
    if (hopByHop(name, tokens)) continue;
    // Add rather than Set, so repeated fields such as Set-Cookie keep every value. Content-Length
    // passes through; Transfer-Encoding does not, because the parser has already decoded the body.
    w.header().Add(name, std::string(f.value()));
  }
  w.WriteHeader(static_cast<int>(msg.result_int()));

  std::vector<char> buf(kChunk);
  // Each read fills buf with up to kChunk body bytes. need_buffer only means buf is full, and the
  // bytes placed are its size minus what is left. The loop ends when the message is complete, on a
  // read error, or when writing to the browser fails.
  while (!parser->is_done()) {
    msg.body().data = buf.data();
    msg.body().size = buf.size();
    http::read(sock, fb, *parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    const size_t n = buf.size() - msg.body().size;
    if (n > 0 && !w.Write(std::string_view(buf.data(), n))) break;
    if (ec) break;
  }
}

}  // namespace

// ---- the CGI request and response -------------------------------------------------

base::Result<httpserver::Request> cgiRequest(base::Reader& body) {
  httpserver::Request r;
  r.method = env("REQUEST_METHOD");
  if (r.method.empty()) return base::Fail(base::New("cgi: no REQUEST_METHOD in environment"));
  // REQUEST_URI keeps the address as sent, percent-encoding included. Without it, the address is
  // rebuilt from SCRIPT_NAME, PATH_INFO and QUERY_STRING.
  std::string target = env("REQUEST_URI");
  if (target.empty()) {
    target = env("SCRIPT_NAME") + env("PATH_INFO");
    if (std::string q = env("QUERY_STRING"); !q.empty()) target += "?" + q;
  }
  // An address containing CR LF fails here, and the command exits 1.
  if (auto set = r.SetTarget(target); !set) {
    return base::Fail(base::Errorf("cgi: failed to parse REQUEST_URI into a URL: %w", set.error()));
  }
  r.host = env("HTTP_HOST");
  if (r.host.empty()) r.host = env("SERVER_NAME");
  std::string https = env("HTTPS");
  // Only "on", "ON" and "1" mean TLS.
  r.tls = https == "on" || https == "ON" || https == "1";
  std::string proto = env("SERVER_PROTOCOL");
  // Anything but exactly "HTTP/1.0", empty included, counts as HTTP/1.1.
  r.version = proto == "HTTP/1.0" ? 10 : 11;
  if (std::string ra = env("REMOTE_ADDR"); !ra.empty()) {
    std::string port = env("REMOTE_PORT");
    // An IPv6 address contains ':' and is bracketed: "::1" with port 5000 gives "[::1]:5000". A
    // missing port gives ":0".
    r.remote_addr = (ra.find(':') != std::string::npos ? "[" + ra + "]" : ra) + ":" +
                    (port.empty() ? "0" : port);
  }
#ifndef _WIN32
  // Every HTTP_ variable becomes a header field: HTTP_X_KEEP gives "X-KEEP", canonicalised to
  // "X-Keep". HTTP_HOST is skipped because r.host already holds it.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq), value = entry.substr(eq + 1);
    if (!name.starts_with("HTTP_") || name == "HTTP_HOST") continue;
    std::string h(name.substr(5));
    std::replace(h.begin(), h.end(), '_', '-');
    r.header.Add(httpserver::CanonicalHeaderKey(h), std::string(value));
  }
#endif
  // CGI passes these two without the HTTP_ prefix, so they are added separately.
  if (std::string ct = env("CONTENT_TYPE"); !ct.empty()) r.header.Set("Content-Type", ct);
  int64_t length = 0;
  if (std::string cl = env("CONTENT_LENGTH"); !cl.empty()) {
    // A value that is not a number, or is negative, fails the request; "-4" makes the command exit
    // 1.
    if (!base::ParseInt64(cl, length) || length < 0) {
      return base::Fail(base::Errorf("cgi: bad CONTENT_LENGTH in environment: %q", cl));
    }
    r.header.Set("Content-Length", cl);
  }
  r.content_length = length;
  // Body reads stop after length bytes even if standard input holds more. A length of 0 gives an
  // empty body.
  r.set_body(std::make_unique<base::LimitReader>(body, length));
  r.ctx = base::Context::Background();
  return r;
}

void cgiResponse::WriteHeader(int status) {
  // The first call wins, and later ones are ignored. Fields are captured at that moment, so later
  // changes to header_ are never sent.
  if (status_ != 0) return;
  status_ = status;
  std::string head = "Status: " + std::to_string(status);
  // For example "Status: 302 Found". An unknown code gets no text.
  if (auto text = httpserver::StatusText(status); !text.empty()) head += " " + std::string(text);
  head += "\r\n";
  for (const auto& [k, v] : header_.fields())
    head += k + ": " + v + "\r\n";
  head += "\r\n";
  // Only the first failure is kept.
  if (auto w = out_.Write(head); !w && !failed_) failed_ = w.error();
}

base::Result<void> cgiResponse::Write(std::string_view data) {
  // Writing before any head sends a 200 head. After a failure, every later write returns the first
  // error, and empty data writes nothing.
  if (status_ == 0) WriteHeader(200);
  if (failed_) return base::Fail(failed_);
  if (data.empty()) return {};
  if (auto w = out_.Write(data); !w) {
    failed_ = w.error();
    return w;
  }
  return {};
}

base::Result<void> cgiResponse::finish() {
  // A handler that wrote nothing still gets a "Status: 200" head. The first failure is returned,
  // so cmdDSMCGI exits 1.
  if (status_ == 0) WriteHeader(200);
  if (failed_) return base::Fail(failed_);
  return {};
}

// ---- helpers ----------------------------------------------------------------------

bool synoTokenValid(std::string_view token) {
  // 129 characters are refused. So is "+", which is how "a%2Bb" in an address fails.
  if (token.empty() || token.size() > 128) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// Scans runs of maskChar characters and replaces any run of 16 or more. "seen
// abcdefghij0123456789" becomes "seen …(masqué)", while a 15-character run stays as it is.
std::string dsmMask(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && maskChar(s[j]))
      ++j;
    if (j - i >= 16) {
      out += "…(masqué)";
    } else {
      out.append(s.substr(i, j - i));
    }
    // The byte that ended the run is copied as it is, so separators always survive.
    if (j < s.size()) out += s[j++];
    i = j;
  }
  return out;
}

void dsmTrace::add(std::string_view format, std::span<const base::Arg> args) {
  // The masking applies to the formatted line, so values inserted from args are masked too.
  lines_.push_back(dsmMask(base::Sprintf(format, args)));
}

dsmRunResult runDSM(std::string_view program, const std::vector<std::string>& extraEnv) {
  dsmRan ran = dsmRunProgram(program, {}, extraEnv, false);
  dsmRunResult r{{}, std::move(ran.out), std::move(ran.err), std::move(ran.error)};
  std::string_view name = base::TrimSpace(r.out);
  // An account is set only when the program ran without error and its trimmed output has no line
  // break, '{' or '<'. "alice\nbob" and JSON output are refused, and empty output gives an empty
  // account.
  if (!r.error && name.find_first_of("\n\r{<") == std::string_view::npos) r.account = name;
  return r;
}

std::string dsmCurrentUser(const httpserver::Request&, std::string_view token, dsmTrace& trace) {
  const std::string& program = dsmSys().authenticate;
  if (!token.empty()) {
    std::string t(token);
    // The token goes both as QUERY_STRING and as HTTP_X_SYNO_TOKEN. These entries follow the
    // inherited environment.
    dsmRunResult r = runDSM(program, {"QUERY_STRING=SynoToken=" + t, "HTTP_X_SYNO_TOKEN=" + t});
    trace.add("authenticate.cgi avec le jeton du navigateur : compte %q, sortie %q, erreurs %q, %v",
              r.account, cut300(r.out), cut300(r.err), r.error);
    return r.account;
  }
  // Without a token, the login check sees only the inherited CGI variables, among them HTTP_COOKIE
  // with DSM's own session cookie.
  dsmRunResult r = runDSM(program, {});
  trace.add("authenticate.cgi sans jeton : compte %q, sortie %q, erreurs %q, %v", r.account,
            cut300(r.out), cut300(r.err), r.error);
  return r.account;
}

// ---- one request ------------------------------------------------------------------

void dsmCGI(httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::string uri = env("REQUEST_URI");
  // Without REQUEST_URI, the address is rebuilt from the parsed request.
  if (uri.empty()) uri = r.raw_query.empty() ? r.raw_path : r.raw_path + "?" + r.raw_query;
  const size_t q = uri.find('?');
  const std::string path = uri.substr(0, q);
  const std::string query = q == std::string::npos ? std::string() : uri.substr(q + 1);

  // The first "/index.cgi" splits the address: "/x/index.cgi/photos/a?z=1" gives base
  // "/x/index.cgi/", rest "photos/a" and query "z=1".
  const size_t at = path.find("/index.cgi");
  if (at == std::string::npos) {
    httpserver::Error(w, i18n::T(settingsServer::reqLang(r), "adresse inattendue"), 400);
    return;
  }
  const std::string base = path.substr(0, at) + "/index.cgi/";
  std::string rest = path.substr(at + std::string_view("/index.cgi").size());
  if (rest.starts_with("/")) rest.erase(0, 1);

  // Served before any login check, because the waiting page loads it while no account is known.
  if (rest == "static/dsm-login.js") {
    w.header().Set("Content-Type", "text/javascript; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(kLoginScript);
    return;
  }

  auto params = parseForm(query);
  // A SynoToken key counts even with an empty value. "?SynoToken=" then leaves the cookie unread
  // and the token empty, which leads to the refusal page.
  const bool inAddress = std::any_of(params.begin(), params.end(),
                                     [](const auto& kv) { return kv.first == "SynoToken"; });
  std::string candidate;
  bool fromCookie = false;
  if (inAddress) {
    candidate = formValue(params, "SynoToken");
  } else if (auto c = requestCookie(r, kSynoTokenCookie)) {
    candidate = *c;
    // Used only in the trace, to report whether the cookie held a valid token.
    fromCookie = synoTokenValid(candidate);
  }
  // An invalid candidate, too long or with other characters, becomes empty, and the login check
  // runs without a token.
  const std::string token = synoTokenValid(candidate) ? candidate : std::string();

  dsmTrace trace;
  trace.add("SynoToken : dans l'adresse %v, dans le cookie %v", inAddress, fromCookie);
  const std::string account = dsmCurrentUser(r, token, trace);
  // The tests show a 65-character name refused here.
  const bool signedIn = dsmUserValid(account);

  // The diagnostic lists this process's account, the CGI variables and DSM's answers:
  // for a browser signed in to DSM only.
  const bool diag =
      std::any_of(params.begin(), params.end(), [](const auto& kv) { return kv.first == "diag"; });
  if (diag && signedIn) {
    dsmDiag(w, r, account, trace.lines());
    return;
  }
  // A token in the address that DSM refused gets the refusal page; everything else gets the
  // waiting page.
  if (!signedIn) {
    writePage(w, inAddress ? refusalPage(base) : waitingPage(base));
    return;
  }

  // The token moves from the address into an HttpOnly, SameSite=Strict cookie scoped to base,
  // Secure over TLS. The browser is then sent back to the same path without SynoToken, with the
  // other parameters sorted: "x?z=1&SynoToken=good&a=b+c" goes to "x?a=b+c&z=1".
  if (inAddress) {
    std::string cookie = std::string(kSynoTokenCookie) + "=" + token + "; Path=" + base +
                         "; HttpOnly; SameSite=Strict";
    if (r.tls) cookie += "; Secure";
    w.header().Add("Set-Cookie", cookie);
    std::erase_if(params, [](const auto& kv) { return kv.first == "SynoToken"; });
    std::string to = base + rest;
    if (!params.empty()) to += "?" + encodeQuery(params);
    httpserver::Redirect(w, r, to, 302);
    return;
  }
  // ".../index.cgi" without a final slash is sent to base, dropping any query, so the page's
  // relative links resolve.
  if (!path.ends_with("/") && rest.empty()) {
    httpserver::Redirect(w, r, base, 302);
    return;
  }

  auto p = platform::Resolve("");
  if (!p) {
    httpserver::Error(w, p.error().text(), 500);
    return;
  }
  auto info = readDSMFrontInfo(p->state);
  // A missing file, or a port outside 1 to 65535, means the agent is not running: 503.
  if (!info || info->port <= 0 || info->port > 65535) {
    httpserver::Error(w,
                      i18n::T(settingsServer::reqLang(r),
                              "Fernhollow ne tourne pas : le démarrer dans le Centre de paquets"),
                      503);
    return;
  }
  const bool admin = dsmIsAdmin(account);

  // Outgoing fields: the browser's, less what belongs to its connection, what names
  // proxies, the length (set again for this hop) and any identity it made up.
  httpserver::Headers out;
  const auto tokens = connectionTokens(r.header.Values("Connection"));
  for (const auto& [k, v] : r.header.fields()) {
    if (hopByHop(k, tokens) || forwardingHeader(k)) continue;
    // Host and Content-Length are set again for this hop. Expect is dropped, and the proxy skips
    // interim answers anyway.
    if (base::AsciiEqualFold(k, "Host") || base::AsciiEqualFold(k, "Content-Length") ||
        base::AsciiEqualFold(k, "Expect")) {
      continue;
    }
    // Any field carrying the identity prefix is dropped, so only the values set below reach the
    // front.
    if (httpserver::CanonicalHeaderKey(k).starts_with("X-Quillbrook-")) continue;
    // Names that are not tokens, and values with CR, LF or NUL, are left out without an error.
    if (!httpserver::IsToken(k) || breaksLine(v)) continue;
    out.Add(k, v);
  }
  out.Set("X-Quillbrook-User", account);
  out.Set("X-Quillbrook-Secret", info->secret);
  out.Set("X-Quillbrook-Base", base);
  // r.host is checked for line breaks below, before anything is sent.
  out.Set("X-Quillbrook-Origin", std::string(r.tls ? "https" : "http") + "://" + r.host);
  out.Set("X-Quillbrook-Admin", admin ? "1" : "0");
  if (r.tls) out.Set("X-Quillbrook-Secure", "1");

  // rest comes from the raw address, so percent-encoding stays ("a%20b"). The parameters are
  // encoded again in sorted order.
  std::string target = "/" + rest;
  if (!params.empty()) target += "?" + encodeQuery(params);
  if (!httpserver::IsToken(r.method) || breaksLine(r.host)) {
    httpserver::Error(w, i18n::T(settingsServer::reqLang(r), "requête invalide"), 400);
    return;
  }
  proxyToFront(w, r, info->port, target, out);
}

// File descriptor 0 supplies the body, and args is unused. An unreadable request writes only to
// err and exits 1; a failed response also exits 1.
int cmdDSMCGI(const std::vector<std::string>&, base::Writer& out, base::Writer& err) {
  base::FdReader in(0);
  auto req = cgiRequest(in);
  if (!req) {
    (void)err.Write(i18n::D("%s dsm-cgi : %v\n", "quillbrook", req.error()));
    return 1;
  }
  cgiResponse w(out);
  dsmCGI(w, *req);
  if (auto done = w.finish(); !done) {
    (void)err.Write(i18n::D("%s dsm-cgi : %v\n", "quillbrook", done.error()));
    return 1;
  }
  return 0;
}

}  // namespace agent
