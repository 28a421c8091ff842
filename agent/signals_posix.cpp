// The signal watcher on POSIX: a signalfd read by one thread, woken for its end by an
// eventfd.
#include "agent/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/file.h"
#include "base/sys.h"

namespace agent {

namespace {

void noop(int) {}

sigset_t setOf(std::initializer_list<int> sigs) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : sigs)
    sigaddset(&set, s);
  return set;
}

constexpr std::initializer_list<int> kStopSignals = {SIGINT, SIGTERM};

}  // namespace

base::Result<void> blockSignals(std::initializer_list<int> sigs) {
  sigset_t set = setOf(sigs);
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return base::Fail(base::Errno(rc));
  }
  return {};
}

struct signalWatch::state {
  sigset_t old_mask;
  struct sigaction old_int {};
  struct sigaction old_term {};
  base::Fd sigfd, stopfd;
  std::thread watcher;
  bool stopped = false;
};

signalWatch::signalWatch(std::unique_ptr<state> s) : s_(std::move(s)) {}

signalWatch::~signalWatch() {
  Stop();
}

base::Result<std::unique_ptr<signalWatch>> signalWatch::Start(std::function<void(int)> onSignal) {
  auto s = std::make_unique<state>();
  sigset_t set = setOf(kStopSignals);
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, &s->old_mask); rc != 0) {
    return base::Fail(base::Errno(rc));
  }
  auto undoMask = [&] { ::pthread_sigmask(SIG_SETMASK, &s->old_mask, nullptr); };
  s->sigfd = base::Fd(::signalfd(-1, &set, SFD_CLOEXEC));
  s->stopfd = base::Fd(::eventfd(0, EFD_CLOEXEC));
  if (!s->sigfd.valid() || !s->stopfd.valid()) {
    int e = errno;
    undoMask();
    return base::Fail(base::Errno(e));
  }
  // A handler of our own, though the signals stay blocked: the first process of a PID
  // namespace (a container's) only receives signals it has a handler for.
  struct sigaction sa {};
  sa.sa_handler = noop;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &s->old_int);
  ::sigaction(SIGTERM, &sa, &s->old_term);

  int sigfd = s->sigfd.get(), stopfd = s->stopfd.get();
  s->watcher = std::thread([sigfd, stopfd, onSignal = std::move(onSignal)] {
    for (;;) {
      pollfd fds[2] = {{sigfd, POLLIN, 0}, {stopfd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        signalfd_siginfo info{};
        ssize_t n = base::sys::read(sigfd, &info, sizeof info);
        if (n == static_cast<ssize_t>(sizeof info) && onSignal) {
          onSignal(static_cast<int>(info.ssi_signo));
        }
      }
    }
  });
  return std::unique_ptr<signalWatch>(new signalWatch(std::move(s)));
}

void signalWatch::Stop() {
  if (!s_ || s_->stopped) return;
  s_->stopped = true;
  uint64_t one = 1;
  (void)!base::sys::write(s_->stopfd.get(), &one, sizeof one);
  if (s_->watcher.joinable()) s_->watcher.join();
  ::sigaction(SIGINT, &s_->old_int, nullptr);
  ::sigaction(SIGTERM, &s_->old_term, nullptr);
  // Signals that came after the first one are dropped rather than delivered with their
  // default action once unblocked, which would end the process with another code.
  sigset_t set = setOf(kStopSignals);
  timespec zero{};
  while (::sigtimedwait(&set, nullptr, &zero) > 0) {
  }
  ::pthread_sigmask(SIG_SETMASK, &s_->old_mask, nullptr);
}

}  // namespace agent
