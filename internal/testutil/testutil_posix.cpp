/*
 * Runs and locates external programs for tests, and supplies small POSIX helpers for ports, links,
 * FIFOs, the environment and the time zone. Run spawns a child whose three standard streams are
 * pipes. A second thread writes the input while DrainPipes collects stdout and stderr, and then
 * the child is reaped and the way it ended is recorded. Which resolves a bare name against PATH as
 * a shell would. The remaining helpers wrap single system calls and report the outcome as a bool
 * or a value.
 */
#include "base/spawn.h"
#include "base/sys.h"
#include "testutil/testutil.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

extern char** environ;

namespace testutil {

std::optional<std::string> Which(const std::string& name) {
  // A name containing a slash is only tested for execute permission as given, with no PATH search.
  if (name.find('/') != std::string::npos) {
    if (base::sys::access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  // With PATH unset, the search falls back to "/usr/bin:/bin".
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The loop runs while start <= size, so a trailing colon yields one last empty entry: "/bin:"
  // checks "/bin/name" and then "./name".
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty PATH entry stands for the current directory.
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    if (base::sys::access(full.c_str(), X_OK) == 0) return full;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

RunResult Run(const std::vector<std::string>& argv, const std::string& input,
              const std::vector<std::string>& env) {
  RunResult res;
  int in[2], out[2], err[2];
  // The pipes are close-on-exec, so the child keeps only the copies that dup2 places on
  // descriptors 0, 1 and 2.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return res;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  base::SpawnAttr attr;
  std::vector<std::string> envs;
  // The child's environment is this process's entries followed by the entries in env.
  for (char** e = environ; *e; ++e)
    envs.emplace_back(*e);
  for (const auto& e : env)
    envs.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envs)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  // The strings are copied because posix_spawnp takes non-const char* arguments.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args)
    cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, cargv[0], &fa, attr.get(), cargv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copies of the child's ends are closed so that DrainPipes sees end of file once
  // the child exits.
  base::sys::close(in[0]);
  base::sys::close(out[1]);
  base::sys::close(err[1]);
  // rc is an error number returned directly, not through errno, so strerror(rc) describes the
  // failure.
  if (rc != 0) {
    base::sys::close(in[1]);
    base::sys::close(out[0]);
    base::sys::close(err[0]);
    res.err = std::string("spawn failed: ") + std::strerror(rc);
    return res;
  }
  // Feed stdin from a thread while the outputs are drained here, so large inputs and
  // outputs never deadlock.
  std::thread feeder([fd = in[1], &input] {
    // With SIGPIPE ignored, writing to a child that stopped reading fails with EPIPE instead of
    // killing the test process. The signal setting applies to the whole process.
    signal(SIGPIPE, SIG_IGN);
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = base::sys::write(fd, input.data() + off, input.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      off += static_cast<size_t>(n);
    }
    // Closing the write end gives the child end of file on its stdin.
    base::sys::close(fd);
  });
  base::DrainPipes(out[0], err[0], res.out, res.err);
  feeder.join();
  int status = 0;
  // waitpid is retried only when it is interrupted by a signal.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exactly one of exit_code or signal is set, depending on whether the child exited or was
  // killed.
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

// Binds port 0 on loopback and reads back the port the kernel chose. The socket is closed before
// returning, so another process may take the port before the caller binds it.
int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  base::sys::close(s);
  return port;
}

// POSIX file times keep full nanoseconds, so the value is returned unchanged.
int64_t FileTimeNs(int64_t ns) {
  return ns;
}

bool MakeFifo(const std::string& path) {
  // The 0600 mode is further reduced by the umask.
  return ::mkfifo(path.c_str(), 0600) == 0;
}

bool Symlink(const std::string& target, const std::string& link) {
  return ::symlink(target.c_str(), link.c_str()) == 0;
}

std::string SelfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // Returns an empty string when readlink fails.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

bool UnderWine() {
  return false;
}

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

// Setting TZ and calling tzset makes the C library's local-time functions follow the Paris rules.
// The function reports true without checking that the zone is installed.
bool UseParisZone() {
  ::setenv("TZ", "Europe/Paris", 1);
  ::tzset();
  return true;
}

}  // namespace testutil
