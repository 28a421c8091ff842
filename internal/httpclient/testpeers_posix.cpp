// The POSIX form of the test peers' processes and sockets.
#include "base/spawn.h"
#include "httpclient/testpeers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "testutil/testutil.h"

extern char** environ;

namespace httpclient::testpeers {

std::unique_ptr<Process> Process::Start(const std::vector<std::string>& argv,
                                        const std::string& cwd) {
  std::unique_ptr<Process> p(new Process());
  p->log_ = p->dir_.Join("output.log");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child reads nothing, and standard output and error share one log file, so Output sees both
  // in the order written.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, p->log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The dup2 runs after the open, so descriptor 2 also gets the log file.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  base::SpawnAttr attr;
  // posix_spawnp takes non-const char pointers, so the arguments are copied into writable strings.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args)
    cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // posix_spawnp searches PATH for argv[0]; environ passes the test's current environment,
  // including variables a test has set.
  int rc = posix_spawnp(&p->pid_, cargv[0], &fa, attr.get(), cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return nullptr;
  return p;
}

void Process::Stop() {
  // Does nothing when the program was never started or was already stopped or reaped.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Gives the program five seconds to exit after SIGTERM, checking without blocking.
  bool gone = testutil::WaitFor(
      [&] {
        int st;
        return ::waitpid(pid_, &st, WNOHANG) == pid_;
      },
      std::chrono::seconds(5));
  if (!gone) {
    ::kill(pid_, SIGKILL);
    int st;
    // After SIGKILL the wait blocks, and is retried when a signal interrupts it, so no zombie
    // stays behind.
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

bool Process::Reaped() {
  int st;
  // A successful WNOHANG wait reaps the child, so this returns true only once per process.
  return ::waitpid(pid_, &st, WNOHANG) == pid_;
}

// ---- listener ----------------------------------------------------------------

Listener::Listener(Handler h, int backlog) : handler_(std::move(h)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // sin_port stays 0 from the zero-initialization, so bind picks an ephemeral port that
  // getsockname then reads back.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, backlog);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Without a handler no thread runs and connections sit in the backlog.
  if (!handler_) return;
  // The pipe lets the destructor wake the poll; if it cannot be made, no accepter thread starts.
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  accepter_ = std::thread([this] {
    while (true) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // An event on the pipe means the destructor asked the thread to end.
      if (fds[1].revents) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept is skipped and the loop waits again.
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      // Each connection is handled in its own thread and closed once the handler returns.
      conns_.emplace_back([this, c] {
        handler_(c);
        ::close(c);
      });
    }
  });
}

Listener::~Listener() {
  if (accepter_.joinable()) {
    // One byte on the pipe wakes the poll; the accepter is joined before conns_ is walked, so no
    // thread is added during those joins.
    [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
    accepter_.join();
  }
  // Handlers end when their client goes.
  std::lock_guard lock(mu_);
  for (auto& t : conns_)
    t.join();
  ::close(fd_);
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

std::string ReadRequestHead(int fd) {
  std::string got;
  char buf[4096];
  // Stops at the blank line after the head, or at end of stream or an error, returning what
  // arrived; bytes past the head that came in the same read are kept.
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

void WriteAllTo(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE; after a short send the rest
    // is sent again.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

long RecvSome(int fd, char* buf, size_t size) {
  return ::recv(fd, buf, size, 0);
}

long SendSome(int fd, std::string_view data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
}

int ConnectWithoutWaiting(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return s;
}

void CloseSocket(int fd) {
  ::close(fd);
}

}  // namespace httpclient::testpeers
