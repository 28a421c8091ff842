// The administration and per-user channels over Unix-domain sockets.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "agent/adminchan.h"
#include "base/file.h"
#include "base/path.h"

namespace agent {

// ---- Unix-domain transport ---------------------------------------------------------------

namespace {

using steadyTime = std::chrono::steady_clock::time_point;

// Milliseconds left before the deadline for poll; -1 without one.
int msLeft(std::optional<steadyTime> deadline) {
  // For poll, -1 means wait without a limit. A passed deadline gives 0, so poll returns at once
  // and the caller reports the deadline. For example, 1500 ms left gives 1500 and 30 ms past gives
  // 0; the cap is needed because poll takes an int.
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
}

// After EINTR the remaining time is worked out again, so interruptions never stretch the deadline.
// A positive n also covers hang-up or error events, which the following recv or send then reports.
base::Result<void> waitFd(int fd, short events, std::optional<steadyTime> deadline) {
  for (;;) {
    pollfd pfd{fd, events, 0};
    int n = ::poll(&pfd, 1, msLeft(deadline));
    if (n > 0) return {};
    if (n == 0) return base::Fail(base::ErrDeadlineExceeded());
    if (errno != EINTR) return base::Fail(base::PathError("poll", "socket", errno));
  }
}

// Accepted and dialed sockets are both non-blocking, so every wait goes through waitFd and the
// connection's single deadline.
class unixConn final : public adminConn {
 public:
  explicit unixConn(base::Fd fd) : fd_(std::move(fd)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      QB_RETURN_IF_ERROR(waitFd(fd_.get(), POLLIN, deadline_));
      ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
      // 0 means the peer closed, which is the end of the stream that readChannelMessage expects.
      if (n >= 0) return static_cast<size_t>(n);
      // An EAGAIN after poll reported readiness goes back to waiting, still under the same
      // deadline.
      if (errno != EINTR && errno != EAGAIN)
        return base::Fail(base::PathError("read", "socket", errno));
    }
  }
  base::Result<void> Write(std::string_view data) override {
    while (!data.empty()) {
      QB_RETURN_IF_ERROR(waitFd(fd_.get(), POLLOUT, deadline_));
      // With MSG_NOSIGNAL, a peer that has gone yields an EPIPE error instead of a SIGPIPE to the
      // process.
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return base::Fail(base::PathError("write", "socket", errno));
      }
      // send may take only part of the data, so the loop goes on with the rest until all is sent
      // or the deadline passes.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  // Until this is called, deadline_ is empty and reads and writes wait without a limit.
  void SetDeadline(steadyTime t) override { deadline_ = t; }
  base::Result<std::string> CallerSID() override {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      return base::Fail(base::PathError("getsockopt", "socket", errno));
    }
    // The peer's uid as recorded by the kernel at connect time; uid 1000 gives "S-1-22-1-1000".
    return "S-1-22-1-" + std::to_string(cred.uid);
  }

 private:
  base::Fd fd_;
  std::optional<steadyTime> deadline_;
};

base::Result<sockaddr_un> unixAddr(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating zero, which the zeroed addr supplies, so a path as
  // long as the array is refused.
  if (path.size() >= sizeof(addr.sun_path)) {
    return base::Fail(base::PathError("bind", path, ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

class unixListener final : public adminListener {
 public:
  unixListener(base::Fd fd, base::Fd wakeRead, base::Fd wakeWrite, bool open)
      : fd_(std::move(fd)),
        wakeRead_(std::move(wakeRead)),
        wakeWrite_(std::move(wakeWrite)),
        open_(open) {}

  base::Result<std::unique_ptr<adminConn>> Accept() override {
    for (;;) {
      // Checked before polling, so an Accept after Close fails without blocking.
      if (closed_) return base::Fail(base::New("canal d'administration fermé"));
      pollfd pfds[2] = {{fd_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
      if (::poll(pfds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::PathError("poll", "socket", errno));
      }
      // The wake byte is never drained, so the pipe stays readable and every later Accept fails as
      // well.
      if (pfds[1].revents != 0 || closed_) {
        return base::Fail(base::New("canal d'administration fermé"));
      }
      int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        // ECONNABORTED means a caller gave up before being accepted; the loop simply waits for the
        // next one.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        return base::Fail(base::PathError("accept", "socket", errno));
      }
      base::Fd conn(c);
      // The folder already keeps others out; the caller's account is checked again
      // here, from the kernel's own record of who connected.
      ucred cred{};
      socklen_t len = sizeof(cred);
      // Only root or this process's own effective uid is let through. A refused socket is closed
      // as conn leaves scope on continue, so Accept only ever returns accepted callers.
      if (!open_ && (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
                     (cred.uid != 0 && cred.uid != ::geteuid()))) {
        continue;
      }
      return std::unique_ptr<adminConn>(std::make_unique<unixConn>(std::move(conn)));
    }
  }

  void Close() override {
    // The flag is set before the wake byte, so the woken Accept sees it.
    closed_ = true;
    char b = 1;
    (void)!::write(wakeWrite_.get(), &b, 1);
  }

 private:
  base::Fd fd_;
  base::Fd wakeRead_, wakeWrite_;
  bool open_;  // every account may connect; the server checks each caller itself
  std::atomic<bool> closed_{false};
};

class unixTransport final : public adminTransport {
 public:
  unixTransport(std::string path, bool open) : path_(std::move(path)), open_(open) {}

  base::Result<std::unique_ptr<adminListener>> Listen() override {
    const std::string dir = base::DirName(path_);
    // The mode checks below apply whether the folder was just made or was already there.
    QB_RETURN_IF_ERROR(base::MkdirAll(dir, open_ ? 0755 : 0700));
    // The folder must be a real folder of this account. A closed channel's folder is
    // what keeps other accounts away from the socket; an open one's must at least be
    // one that nobody else can change, so no one can put another socket in its place.
    QB_ASSIGN_OR_RETURN(struct stat st, base::Lstat(dir));
    // Lstat does not follow links, so a symbolic link in place of the folder fails S_ISDIR and is
    // refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      return base::Fail(base::PathError("listen", dir, EPERM));
    }
    if (open_) {
      if ((st.st_mode & 0777) != 0755) QB_RETURN_IF_ERROR(base::Chmod(dir, 0755));
    } else if ((st.st_mode & 077) != 0) {
      QB_RETURN_IF_ERROR(base::Chmod(dir, 0700));
    }
    // Only a leftover socket is removed; any other file at the path stays, and bind then fails.
    if (auto old = base::Lstat(path_); old && S_ISSOCK(old->st_mode)) {
      (void)base::Remove(path_);
    }
    QB_ASSIGN_OR_RETURN(sockaddr_un addr, unixAddr(path_));
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return base::Fail(base::PathError("socket", path_, errno));
    base::Fd fd(s);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      return base::Fail(base::PathError("bind", path_, errno));
    }
    // The socket file is created under the process umask, so the open channel widens it after
    // bind.
    if (open_) QB_RETURN_IF_ERROR(base::Chmod(path_, 0666));
    if (::listen(fd.get(), 16) != 0) return base::Fail(base::PathError("listen", path_, errno));
    int wake[2];
    // The wake pipe lets Close, from another thread, interrupt the poll in Accept.
    if (::pipe2(wake, O_CLOEXEC) != 0) return base::Fail(base::PathError("pipe", path_, errno));
    return std::unique_ptr<adminListener>(
        std::make_unique<unixListener>(std::move(fd), base::Fd(wake[0]), base::Fd(wake[1]), open_));
  }

  // A missing socket fails at once and is reported as a service that does not answer. Only EAGAIN,
  // a full backlog, is retried, every 20 ms, so a 5 s time-out allows about 250 tries.
  base::Result<std::unique_ptr<adminConn>> Dial(base::Duration timeout) override {
    QB_ASSIGN_OR_RETURN(sockaddr_un addr, unixAddr(path_));
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return base::Fail(base::PathError("socket", path_, errno));
    base::Fd fd(s);
    const steadyTime deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    for (;;) {
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) break;
      // A full backlog: wait a little and try again until the time-out.
      if (errno == EAGAIN && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("dial", path_, errno));
    }
    return std::unique_ptr<adminConn>(std::make_unique<unixConn>(std::move(fd)));
  }

 private:
  std::string path_;
  bool open_;
};

}  // namespace

// Closed: the folder is owner-only and each caller's uid is checked in Accept.
std::shared_ptr<adminTransport> unixAdminTransport(std::string socketPath) {
  return std::make_shared<unixTransport>(std::move(socketPath), false);
}

// Open: every account may connect, and the server asks each connection for its caller through
// CallerSID.
std::shared_ptr<adminTransport> unixUserTransport(std::string socketPath) {
  return std::make_shared<unixTransport>(std::move(socketPath), true);
}

std::shared_ptr<adminTransport> systemAdminTransport() {
  // Elsewhere than Windows the administrator opens the key store directly, so the
  // running agent never serves the channel (see keysInProcess); the socket is where
  // it would be.
  return unixAdminTransport("/run/quillbrook/admin/admin.sock");
}

}  // namespace agent
