// The bare TCP test client.
#include "httpserver/testing/raw_client.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

#include "base/sys.h"

namespace httpserver::testing {

namespace {

// The socket calls on the descriptor base::Fd holds: Winsock's on Windows, where the
// socket travels tagged in the descriptor (base/sys.h).
#ifdef _WIN32
using Sock = SOCKET;
// On Windows the descriptor carries a Winsock handle, which S unwraps for each socket call.
Sock S(int fd) {
  return static_cast<Sock>(base::sys::SocketOf(fd));
}
int NewSocket(int family) {
  // Winsock is started once per process by the static initializer. When startup fails, every later
  // NewSocket returns -1.
  static const bool started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  if (!started) return -1;
  Sock s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  return s == INVALID_SOCKET ? -1 : base::sys::FdFromSocket(s);
}
// Windows raises no SIGPIPE, so send needs no flag there.
constexpr int kNoSignal = 0;
constexpr int kShutWrite = SD_SEND;
int Poll(pollfd* p, int timeout_ms) {
  return ::WSAPoll(p, 1, timeout_ms);
}
#else
int S(int fd) {
  return fd;
}
// SOCK_CLOEXEC keeps spawned programs such as curl or nginx from inheriting the test's connection.
int NewSocket(int family) {
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
// MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE, which
// would end the test process.
constexpr int kNoSignal = MSG_NOSIGNAL;
constexpr int kShutWrite = SHUT_WR;
int Poll(pollfd* p, int timeout_ms) {
  return ::poll(p, 1, timeout_ms);
}
#endif

// Accepts only literals, tried as IPv4 and then IPv6, with no name lookup. For example "::1" fails
// the AF_INET parse and fills a sockaddr_in6. A source gets port 0, so the system picks its port.
bool Fill(const std::string& ip, int port, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, ip.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in;
    return true;
  }
  if (::inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in6;
    return true;
  }
  return false;
}

}  // namespace

std::optional<RawConn> RawConn::Dial(const std::string& ip, int port, const std::string& source) {
  sockaddr_storage ss;
  socklen_t len;
  if (!Fill(ip, port, ss, len)) return std::nullopt;
  base::Fd fd(NewSocket(ss.ss_family));
  if (!fd.valid()) return std::nullopt;
  if (!source.empty()) {
    sockaddr_storage src;
    socklen_t slen;
    if (!Fill(source, 0, src, slen)) return std::nullopt;
    // Binding before connect fixes the local address the server sees.
    if (::bind(S(fd.get()), reinterpret_cast<sockaddr*>(&src), slen) != 0) return std::nullopt;
  }
  if (::connect(S(fd.get()), reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::nullopt;
  return RawConn(std::move(fd));
}

// Loops because send may take only part of the data; an interrupted send is retried and any other
// error returns false.
bool RawConn::Send(std::string_view data) {
  while (!data.empty()) {
    auto n = ::send(S(fd_.get()), data.data(), static_cast<int>(data.size()), kNoSignal);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawConn::ShutdownWrite() {
  ::shutdown(S(fd_.get()), kShutWrite);
}

// closed_ is sticky: once the peer has closed, every later call returns 0 without touching the
// socket. Each successful read appends at most 64 KiB to got_.
int RawConn::ReadSome(std::chrono::milliseconds timeout) {
  if (closed_) return 0;
  pollfd p{S(fd_.get()), POLLIN, 0};
  int rc = Poll(&p, static_cast<int>(timeout.count()));
  if (rc <= 0) return -1;
  char buf[65536];
  auto n = ::recv(S(fd_.get()), buf, sizeof buf, 0);
  if (n <= 0) {
    closed_ = true;  // end of stream, or a reset
    return 0;
  }
  got_.append(buf, static_cast<size_t>(n));
  return static_cast<int>(n);
}

// The deadline is fixed once and each ReadSome gets only the time left. A poll timeout or error
// ends the loop early. The result is all of got_, including bytes from earlier calls.
std::string RawConn::ReadAll(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ReadSome(left) < 0) break;
  }
  return got_;
}

// The needle is searched in everything received so far, so one that arrived in an earlier call
// ends the loop at once. The result is not cut at the needle.
std::string RawConn::ReadUntil(std::string_view needle, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!closed_ && got_.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ReadSome(left) < 0) break;
  }
  return got_;
}

// Bytes read while waiting stay in got_ and show in received().
bool RawConn::WaitClosed(std::chrono::milliseconds timeout) {
  ReadAll(timeout);
  return closed_;
}

}  // namespace httpserver::testing
