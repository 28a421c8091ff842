// The Windows form of the test peers' processes and sockets. The peer programs
// (python3, openssl, tinyproxy) are the Linux ones, which run only under Wine; the
// sockets are Winsock's.
#include <winsock2.h>
// winsock2.h before windows.h
#include <windows.h>

#include "httpclient/testpeers.h"
#include "testutil/testutil.h"

namespace httpclient::testpeers {

namespace {

bool WinsockStarted() {
  // A function-local static runs WSAStartup once, even with several threads, and remembers whether
  // it worked.
  static const bool started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  return started;
}

SOCKET Sock(int fd) {
  // Going through unsigned zero-extends the 32-bit value back to a SOCKET instead of
  // sign-extending it.
  return static_cast<SOCKET>(static_cast<unsigned>(fd));
}

int Fd(SOCKET s) {
  // INVALID_SOCKET becomes -1, so callers test for a negative value as on POSIX.
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  return a;
}

}  // namespace

std::unique_ptr<Process> Process::Start(const std::vector<std::string>& argv,
                                        const std::string& cwd) {
  // Outside Wine the Linux peer programs cannot run, so nothing is started.
  if (!testutil::UnderWine()) return nullptr;
  std::unique_ptr<Process> p(new Process());
  p->log_ = p->dir_.Join("output.log");
  // The peer folder goes along with the command; the returned pid is the Linux process id.
  p->pid_ = testutil::StartLinux(argv, p->dir_.path(), cwd);
  if (p->pid_ <= 0) return nullptr;
  return p;
}

void Process::Stop() {
  if (pid_ <= 0) return;
  // pid_ is cleared so a later Stop, such as the destructor's, does nothing.
  testutil::StopLinux(pid_, dir_.path());
  pid_ = -1;
}

bool Process::Reaped() {
  // Whether the program ended is looked up through the peer folder, not through pid_.
  return testutil::LinuxEnded(dir_.path());
}

// ---- listener ----------------------------------------------------------------

Listener::Listener(Handler h, int backlog) : handler_(std::move(h)) {
  if (!WinsockStarted()) return;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  fd_ = Fd(s);
  if (fd_ < 0) return;
  // Port 0 lets bind choose an ephemeral port, which getsockname reads back.
  sockaddr_in a = Loopback(0);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(s, backlog);
  int len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (!handler_) return;
  // No pipe to wake a poll here: the accepter looks at the stop flag between short waits.
  accepter_ = std::thread([this, s] {
    while (!stopping_) {
      WSAPOLLFD p{s, POLLRDNORM, 0};
      // The 50 ms timeout bounds how long the destructor waits after setting stopping_.
      int n = WSAPoll(&p, 1, 50);
      // A poll error ends the accepter.
      if (n < 0) return;
      if (n == 0) continue;
      SOCKET c = ::accept(s, nullptr, nullptr);
      if (c == INVALID_SOCKET) continue;
      std::lock_guard lock(mu_);
      // Each connection is handled in its own thread and closed once the handler returns.
      conns_.emplace_back([this, c] {
        handler_(Fd(c));
        ::closesocket(c);
      });
    }
  });
}

Listener::~Listener() {
  if (accepter_.joinable()) {
    // The flag is set before the join, and the loop sees it within one poll timeout.
    stopping_ = true;
    accepter_.join();
  }
  // Handlers end when their client goes.
  std::lock_guard lock(mu_);
  for (auto& t : conns_)
    t.join();
  // Only a socket that was created is closed.
  if (fd_ >= 0) ::closesocket(Sock(fd_));
}

std::string ReadRequestHead(int fd) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    long n = RecvSome(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

void WriteAllTo(int fd, std::string_view data) {
  while (!data.empty()) {
    long n = SendSome(fd, data);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

long RecvSome(int fd, char* buf, size_t size) {
  // Winsock takes an int length, so one call reads at most 1 GiB, and the caller gets a shorter
  // result.
  return ::recv(Sock(fd), buf, static_cast<int>(std::min<size_t>(size, 1 << 30)), 0);
}

long SendSome(int fd, std::string_view data) {
  // Windows has no SIGPIPE, so unlike POSIX no flag is needed; at most 1 GiB goes out per call.
  return ::send(Sock(fd), data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)), 0);
}

int ConnectWithoutWaiting(int port) {
  if (!WinsockStarted()) return -1;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return -1;
  u_long nonblocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonblocking);
  sockaddr_in a = Loopback(port);
  ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return Fd(s);
}

void CloseSocket(int fd) {
  ::closesocket(Sock(fd));
}

}  // namespace httpclient::testpeers
