/*
 * Serves the remote console on one TCP port by sorting each accepted connection on its first byte.
 * A thread in splitTLS polls the listener and the connections that have not yet sent anything,
 * peeks each one's first byte, and pushes the connection into the tls_ or plain_ chanListener. The
 * HTTPS server and the redirecting plain server pull from those queues through source().
 * serveConsoleWith builds the TLS context, listens, and starts the splitter, both servers and an
 * optional port 80 redirector under one cancellable context, stopping them together when the HTTPS
 * server returns.
 */
#include "agent/consolelisten.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/win.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <openssl/ssl.h>

#include <cerrno>
#include <vector>

#include "agent/cmdutil.h"
#include "agent/consolefront.h"
#include "agent/settings.h"
#include "base/sys.h"
#include "crypto/tls.h"
#include "i18n/i18n.h"

namespace agent {

namespace {

using Clock = std::chrono::steady_clock;

// How often the accepting loop looks at its context while nothing happens.
constexpr auto kPollSlice = std::chrono::milliseconds(200);

// What accepting gave: a connection; nothing for now; a shortage of descriptors or
// memory (wait and retry as connections end); below zero, the errno of a failure.
constexpr int kAcceptOK = 1, kAcceptNone = 0, kAcceptShort = 2;

#ifdef _WIN32
using pollEntry = WSAPOLLFD;
SOCKET sock(int fd) {
  return static_cast<SOCKET>(base::sys::SocketOf(fd));
}
int pollFds(std::vector<pollEntry>& fds, int ms) {
  return ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms);
}
pollEntry entryFor(int fd) {
  pollEntry e{};
  e.fd = sock(fd);
  e.events = POLLRDNORM;
  return e;
}
// FIONBIO sets (1) or clears (0) non-blocking mode; the result is true only when ioctlsocket
// succeeds.
bool setNonBlocking(int fd, bool on) {
  u_long v = on ? 1 : 0;
  return ::ioctlsocket(sock(fd), FIONBIO, &v) == 0;
}
// On success out holds the connection and ss the peer address; resets and interruptions count as
// kAcceptNone so the loop just stops draining, and other errors come back negated as errno values.
int acceptOne(int listener, base::Fd& out, sockaddr_storage& ss) {
  int len = sizeof ss;
  SOCKET c = ::accept(sock(listener), reinterpret_cast<sockaddr*>(&ss), &len);
  if (c == INVALID_SOCKET) {
    int e = WSAGetLastError();
    if (e == WSAEWOULDBLOCK || e == WSAECONNRESET || e == WSAEINTR) return kAcceptNone;
    if (e == WSAEMFILE || e == WSAENOBUFS) return kAcceptShort;
    return -base::ErrnoFromWin(static_cast<DWORD>(e));
  }
  // Clearing the inherit flag keeps the connection out of child processes, as SOCK_CLOEXEC does on
  // POSIX.
  SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
  out = base::Fd(base::sys::FdFromSocket(c));
  // An accepted socket inherits the listener's non-blocking mode; the server's own
  // connection handling expects a blocking one.
  setNonBlocking(out.get(), false);
  return 1;
}
// 1: the first byte (left in the socket) is b; 0: closed or failed; -1: not yet.
int peekByte(int fd, unsigned char& b) {
  // MSG_PEEK leaves the byte in the socket, so the server that reads the connection later still
  // sees the whole first record, a TLS handshake included.
  int n = ::recv(sock(fd), reinterpret_cast<char*>(&b), 1, MSG_PEEK);
  if (n == 1) return 1;
  if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) return -1;
  return 0;
}
#else
using pollEntry = pollfd;
int pollFds(std::vector<pollEntry>& fds, int ms) {
  return ::poll(fds.data(), fds.size(), ms);
}
pollEntry entryFor(int fd) {
  return pollfd{fd, POLLIN, 0};
}
bool setNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}
int acceptOne(int listener, base::Fd& out, sockaddr_storage& ss) {
  socklen_t len = sizeof ss;
  // SOCK_CLOEXEC sets close-on-exec in the same call as the accept. ECONNABORTED and EPROTO
  // concern one peer, not the listener, so they are not failures.
  int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO)
      return kAcceptNone;
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) return kAcceptShort;
    return -e;
  }
  out = base::Fd(fd);
  return 1;
}
int peekByte(int fd, unsigned char& b) {
  // MSG_DONTWAIT makes this one peek non-blocking, though the accepted socket itself stays
  // blocking.
  ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 1) return 1;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return -1;
  return 0;
}
#endif

// The host of a Host header and whether it named a port: "[v6]:p", "[v6]", "h:p", "h",
// and an IPv6 address written without brackets. nullopt when it is malformed.
std::optional<std::string> hostOfHeader(std::string_view h) {
  // In the bracketed form the host lies between the brackets, and it is accepted only when nothing
  // or a ":port" follows. "[::1]:8080" gives "::1", while "[::1]x" gives nullopt.
  if (h.starts_with('[')) {
    size_t end = h.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 == h.size() || h[end + 1] == ':') return std::string(h.substr(1, end - 1));
    return std::nullopt;
  }
  // Exactly one colon means host and port, so "pc:80" gives "pc". Two or more, as in "fe80::1",
  // mean a bare IPv6 address, and the whole text is kept.
  size_t colon = h.find(':');
  if (colon != std::string_view::npos && h.find(':', colon + 1) == std::string_view::npos)
    return std::string(h.substr(0, colon));
  return std::string(h);
}

std::string requestURI(const httpserver::Request& r) {
  // An empty path becomes "/", so raw_path "" with raw_query "a=1" yields "/?a=1".
  std::string uri = r.raw_path.empty() ? "/" : r.raw_path;
  if (!r.raw_query.empty()) uri += "?" + r.raw_query;
  return uri;
}

bool badHost(std::string_view h) {
  return h.empty() || h.find_first_of("/\\ @") != std::string_view::npos;
}

void invalid(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  httpserver::Error(w, i18n::T(settingsServer::reqLang(r), "requête invalide"), 400);
}

}  // namespace

void chanListener::push(httpserver::AcceptedConn c) {
  std::lock_guard lock(mu_);
  if (done_) return;  // c closes here
  q_.push_back(std::move(c));
  cv_.notify_one();
}

std::optional<httpserver::AcceptedConn> chanListener::accept(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  // The wait also ends when ctx ends. After that, or once the half is closed, nothing more is
  // handed out, even if connections are still queued.
  ctx.Wait(cv_, lock, [&] { return done_ || !q_.empty(); });
  if (done_ || q_.empty()) return std::nullopt;
  httpserver::AcceptedConn c = std::move(q_.front());
  q_.pop_front();
  return c;
}

void chanListener::close() {
  // Queued connections are swapped into left and destroyed when it goes out of scope, after the
  // lock is released.
  std::deque<httpserver::AcceptedConn> left;
  {
    std::lock_guard lock(mu_);
    done_ = true;
    left.swap(q_);
  }
  // notify_all wakes every blocked accept, so each one sees done_ and returns nullopt.
  cv_.notify_all();
}

splitTLS::splitTLS(base::Fd listener, httpserver::PeerFilter filter, base::Duration firstByte)
    : listener_(std::move(listener)), filter_(std::move(filter)), firstByte_(firstByte) {}

splitTLS::~splitTLS() {
  // Only a started splitter has a joinable thread. stop_ cancels its context, so run leaves its
  // loop within about one poll slice.
  if (thread_.joinable()) {
    stop_();
    thread_.join();
  }
}

base::Error splitTLS::err() {
  std::lock_guard lock(mu_);
  return err_;
}

void splitTLS::start(const base::Context& ctx) {
  // run receives a child of ctx, so it ends when either ctx ends or stop_ is called.
  auto [c, cancel] = base::WithCancel(ctx);
  stop_ = cancel;
  thread_ = std::thread([this, c = c] { run(c); });
}

void splitTLS::run(const base::Context& ctx) {
  struct silent {
    httpserver::AcceptedConn conn;
    Clock::time_point deadline;
  };
  std::vector<silent> waiting;  // oldest first
  // If the listener cannot be made non-blocking, the loop never runs: the error is kept and both
  // halves close at once.
  bool listening = setNonBlocking(listener_.get(), true);
  if (!listening) {
    std::lock_guard lock(mu_);
    err_ = i18n::Errorf("console à distance : écoute interrompue : %w", base::Errno(errno));
  }
  while (listening && !ctx.Done()) {
    std::vector<pollEntry> fds;
    fds.push_back(entryFor(listener_.get()));
    auto now = Clock::now();
    // The poll timeout is the slice, cut down to the nearest first-byte deadline and never below
    // zero. With a 200 ms slice and a deadline 50 ms away, poll waits 50 ms.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kPollSlice);
    for (auto& s : waiting) {
      fds.push_back(entryFor(s.conn.fd.get()));
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s.deadline - now);
      if (left < wait) wait = std::max(left, std::chrono::milliseconds(0));
    }
    // fds[0] is the listener and fds[i + 1] is the i-th waiting connection; the sorting loop below
    // relies on that order.
    if (pollFds(fds, static_cast<int>(wait.count())) < 0) {
#ifndef _WIN32
      if (errno == EINTR) continue;
      int e = errno;
#else
      int e = base::ErrnoFromWin(static_cast<DWORD>(WSAGetLastError()));
#endif
      std::lock_guard lock(mu_);
      err_ = i18n::Errorf("console à distance : écoute interrompue : %w", base::Errno(e));
      break;
    }
    now = Clock::now();
    // The silent connections: sorted by their first byte, or closed once it fails or
    // does not come in time.
    std::vector<silent> still;
    for (size_t i = 0; i < waiting.size(); ++i) {
      silent& s = waiting[i];
      // Any event, data or hang-up, triggers a peek. A peek that is not ready yet (-1) falls
      // through to the deadline check, like a connection with no event.
      if (fds[i + 1].revents != 0) {
        unsigned char b = 0;
        int got = peekByte(s.conn.fd.get(), b);
        if (got == 1) {
          (b == 0x16 ? tls_ : plain_).push(std::move(s.conn));
          continue;
        }
        if (got == 0) continue;  // closes it
      }
      // A connection past its deadline is dropped, and so closed, without being sorted.
      if (now >= s.deadline) continue;
      still.push_back(std::move(s));
    }
    waiting.swap(still);
    if (fds[0].revents == 0) continue;
    // Accepting repeats until nothing is pending, because one readiness event may stand for
    // several connections.
    for (;;) {
      sockaddr_storage ss{};
      base::Fd fd;
      int got = acceptOne(listener_.get(), fd, ss);
      // On a shortage the loop pauses 100 ms and then stops draining. The pending connections wait
      // for a later poll, by which time descriptors may have been freed.
      if (got == kAcceptShort) ctx.SleepFor(std::chrono::milliseconds(100));
      if (got < 0) {
        std::lock_guard lock(mu_);
        err_ = i18n::Errorf("console à distance : écoute interrompue : %w", base::Errno(-got));
        // A negative result ends listening after this pass; the halves and the listener are then
        // closed after the loop.
        listening = false;
      }
      if (got != kAcceptOK) break;
      auto peer = httpserver::PeerAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
      // Refused peers are closed before any byte is read.
      if (!peer || (filter_ && !filter_(*peer))) continue;
      // At kMaxSilentConns the oldest waiting connection, which is first in the vector, is closed
      // to make room.
      if (waiting.size() >= kMaxSilentConns) waiting.erase(waiting.begin());
      // Each connection's deadline counts from its own acceptance.
      waiting.push_back({{std::move(fd), *peer}, Clock::now() + firstByte_});
    }
  }
  // Closing the halves ends the servers' accept calls and closes any connections not yet taken.
  // Resetting listener_ closes the socket, and the waiting connections are dropped when run
  // returns.
  tls_.close();
  plain_.close();
  listener_ = base::Fd();
}

void toHTTPS(httpserver::ResponseWriter& w, httpserver::Request& r) {
  setSecurityHeaders(w.header(), false);
  if (badHost(r.host)) return invalid(w, r);
  // The Host is kept as sent, port included, because plain HTTP arrives on the console port
  // itself.
  httpserver::Redirect(w, r, "https://" + r.host + requestURI(r), 301);
}

httpserver::Handler toHTTPSPort(int64_t consolePort) {
  return [consolePort](httpserver::ResponseWriter& w, httpserver::Request& r) {
    setSecurityHeaders(w.header(), false);
    // Any port in the Host is replaced by the console port: "pc:80" with port 8443 becomes
    // listenAddress("pc", 8443).
    auto host = hostOfHeader(r.host);
    if (!host || badHost(*host)) return invalid(w, r);
    httpserver::Redirect(w, r, "https://" + listenAddress(*host, consolePort) + requestURI(r), 301);
  };
}

bool consoleWantsPort80(const config::Config& cfg) {
  // An environment flag set to one also turns port 80 off.
  return cfg.ListenPort() == config::kDefaultPort && !onHeadless() && !envIsOne("QUILLBROOK_DSM");
}

base::Result<void> serveConsole(const base::Context& ctx, const platform::Paths& p,
                                const config::Config& cfg, const crypto::AgentKeys& keys,
                                const logging::Logger& log, const restartFunc& restart) {
  return serveConsoleWith(ctx, cfg, keys, log, [&] { return newConsoleServer(p, log, restart); });
}

base::Result<void> serveConsoleWith(const base::Context& ctx, const config::Config& cfg,
                                    const crypto::AgentKeys& keys, const logging::Logger& log,
                                    const std::function<std::shared_ptr<settingsServer>()>& build) {
  // A fresh self-signed certificate is made from the agent keys on every start.
  QB_ASSIGN_OR_RETURN(crypto::TLSCertificate cert, crypto::SelfSignedCert(keys, base::Time::Now()));
  QB_ASSIGN_OR_RETURN(auto tls, crypto::ServerTLSConfig(cert));
  // Browsers of every age reach the console: TLS 1.2 as well as 1.3.
  if (SSL_CTX_set_min_proto_version(tls.get(), TLS1_2_VERSION) != 1)
    return base::Fail(base::New("console: TLS 1.2 cannot be enabled"));
  const int64_t port = cfg.ConsolePort();
  const std::string addr = listenAddress(cfg.listen_host, port);
  // The range is checked before listening; addr serves only the log line.
  if (port > 65535)
    return base::Fail(i18n::Errorf("console à distance : port %d hors limites", port));
  QB_ASSIGN_OR_RETURN(httpserver::Listener ln,
                      httpserver::ListenTCP(cfg.listen_host, static_cast<int>(port)));

  // build runs only after the port is open, so a failed listen creates no settings server.
  std::shared_ptr<settingsServer> srv = build();
  httpserver::ServerOptions topts;
  topts.tls = tls;
  topts.header_timeout = std::chrono::seconds(10);
  topts.idle_timeout = std::chrono::seconds(120);
  topts.logger = log;
  // The agent's end cuts open connections at once.
  topts.shutdown_timeout = base::Duration(0);
  httpserver::Server https(
      [srv](httpserver::ResponseWriter& w, httpserver::Request& r) { srv->ServeHTTP(w, r); },
      std::move(topts));
  log.Info("console à distance prête", {{"adresse", addr}});

  // Every server of the console ends with the agent, cutting open connections.
  auto [run, stop] = base::WithCancel(ctx);
  // The default first-byte timeout applies, and only local peers are admitted; filtering happens
  // in the splitter before any byte is read.
  splitTLS split(std::move(ln.fd), httpserver::LocalOnly());
  split.start(run);

  httpserver::ServerOptions popts;
  popts.header_timeout = std::chrono::seconds(10);
  popts.logger = log;
  popts.shutdown_timeout = base::Duration(0);
  httpserver::Server plain(toHTTPS, popts);
  std::vector<std::thread> tasks;
  tasks.emplace_back([&, run = run] { (void)plain.Serve(run, split.plain().source()); });

  std::optional<httpserver::Server> redirector;
  if (consoleWantsPort80(cfg)) {
    // A failure to bind port 80 is logged and tolerated; the console stays reachable on its own
    // port.
    auto l80 = httpserver::ListenTCP(cfg.listen_host, 80);
    if (!l80) {
      log.Info("port 80 indisponible : la console s'ouvre avec son port",
               {{"erreur", l80.error()}});
    } else {
      httpserver::ServerOptions o80 = popts;
      o80.accept_peer = httpserver::LocalOnly();
      redirector.emplace(toHTTPSPort(port), std::move(o80));
      // The port 80 descriptor is moved into the task, and mutable lets it be moved again into
      // Serve.
      tasks.emplace_back([&, run = run, fd = std::move(l80->fd)]() mutable {
        (void)redirector->Serve(run, std::move(fd));
      });
    }
  }

  // The HTTPS server runs on this thread. It returns when run ends, when the TLS half closes, or
  // when serving fails.
  auto served = https.Serve(run, split.tls().source());
  // Cancelling run stops the plain server, the redirector and the splitter's thread. Joining them
  // before returning keeps their references to these locals valid.
  stop();
  for (auto& t : tasks)
    t.join();
  // A serving error takes precedence over the splitter's own error.
  if (!served) return served;
  // Serving also ends when the port itself fails; only the agent's end is no error.
  if (base::Error e = split.err()) return base::Fail(e);
  return {};
}

}  // namespace agent
