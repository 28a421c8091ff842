// The container supervisor and its reaper.
#include "agent/supervise.h"
#include "base/spawn.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "agent/cmdutil.h"
#include "agent/dispatch.h"
#include "base/file.h"
#include "base/sys.h"
#include "i18n/i18n.h"

extern char** environ;

namespace agent {

namespace {

// Waits for every child of the process, so that orphans re-parented to it (it may be
// process 1 of a container) never stay as zombies, and hands over the end of the one
// child it was told about. It peeks at an ended child (WNOWAIT) and reaps it only under
// its lock, so a signal sent under the same lock never reaches a recycled process id.
class reaper {
 public:
  reaper() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    // The caller blocked it before any thread started; this thread too, to be sure.
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    sigfd_ = base::Fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    stopfd_ = base::Fd(::eventfd(0, EFD_CLOEXEC));
    thread_ = std::thread([this] { loop(); });
  }
  ~reaper() {
    uint64_t one = 1;
    (void)!base::sys::write(stopfd_.get(), &one, sizeof one);
    thread_.join();
  }
  reaper(const reaper&) = delete;
  reaper& operator=(const reaper&) = delete;

  // Starts a child under the lock, so that its end cannot be reaped before it is known.
  base::Result<void> start(std::string_view program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv)
      cargv.push_back(a.data());
    cargv.push_back(nullptr);

    base::SpawnAttr attr;

    std::unique_lock lock(mu_);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0].c_str(), nullptr, attr.get(), cargv.data(), environ);
    if (rc != 0) return base::Fail(base::PathError("fork/exec", argv[0], rc));
    child_ = pid;
    ended_ = false;
    status_ = 0;
    wait_err_ = nullptr;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    done_ = ctx;
    cancel_ = cancel;
    return {};
  }

  // Ends when the current child has ended.
  base::Context done() {
    std::lock_guard lock(mu_);
    return done_;
  }

  // Sends sig to the current child unless it has ended.
  void signal(int sig) {
    std::lock_guard lock(mu_);
    if (child_ > 0 && !ended_) ::kill(child_, sig);
  }

  // The current child's wait status, once done() has ended.
  base::Result<int> status() {
    std::lock_guard lock(mu_);
    if (wait_err_) return base::Fail(wait_err_);
    return status_;
  }

 private:
  void loop() {
    sweep();
    for (;;) {
      pollfd fds[2] = {{sigfd_.get(), POLLIN, 0}, {stopfd_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) {
        signalfd_siginfo info;
        while (base::sys::read(sigfd_.get(), &info, sizeof info) > 0) {
        }
        sweep();
      }
      if (fds[1].revents != 0) break;
    }
    sweep();
  }

  // Reaps every child that has ended (signals of several ends may merge into one).
  void sweep() {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;  // none left
      if (info.si_pid == 0) return;                                             // all running
      std::lock_guard lock(mu_);
      int st = 0;
      pid_t got = ::waitpid(info.si_pid, &st, 0);
      if (info.si_pid != child_ || ended_) continue;  // an orphan: only reaped
      if (got < 0) {
        wait_err_ = base::Errorf("wait: %w", base::Errno(errno));
      } else {
        status_ = st;
      }
      ended_ = true;
      cancel_();
    }
  }

  base::Fd sigfd_, stopfd_;
  std::thread thread_;
  std::mutex mu_;
  pid_t child_ = -1;
  bool ended_ = false;
  int status_ = 0;
  base::Error wait_err_;
  base::Context done_;
  base::CancelFunc cancel_;
};

// What the supervisor exits with for a wait status: the code, or -1 for a child that a
// signal ended.
int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace

int supervise(std::string_view program, const std::vector<std::string>& args, signalQueue& signals,
              base::Writer& err) {
  reaper r;
  for (;;) {
    if (auto started = r.start(program, args); !started) {
      return fail(err, "docker", started.error());
    }
    bool signalled = false;
    base::Context done = r.done();
    while (auto sig = signals.Take(done)) {
      r.signal(*sig);
      signalled = true;
    }
    auto status = r.status();
    if (!status) return fail(err, "docker", status.error());
    int code = exitCodeOf(*status);
    if (signalled || code != kExitRestart) return code;
    (void)err.Write(std::string(i18n::D("relance de Fernhollow")) + "\n");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace agent
