// A program started by a test and left running, so that the test can signal it, look
// at its outputs while it runs and collect its exit code.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/spawn.h"
#include "testutil/testutil.h"

extern char** environ;

namespace agent::testing {

class child {
 public:
  // Starts argv[0] (searched in PATH) with `env` entries ("K=V") replacing or adding
  // to the test's environment ("K" alone removes K), outputs in files of dir, a clean
  // signal mask.
  child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const base::TempDir& dir, const std::string& name = "child")
      : out_(dir.Join(name + ".out")), err_(dir.Join(name + ".err")) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      bool replaced = false;
      for (const auto& add : env) {
        std::string name = add.substr(0, add.find('='));
        if (kv.substr(0, kv.find('=')) == name) replaced = true;
      }
      if (!replaced) envs.push_back(kv);
    }
    for (const auto& add : env) {
      if (add.find('=') != std::string::npos) envs.push_back(add);
    }
    std::vector<char*> cargv, cenv;
    std::vector<std::string> args = argv;
    for (auto& a : args)
      cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs)
      cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    base::SpawnAttr attr;
    if (::posix_spawnp(&pid_, cargv[0], &fa, attr.get(), cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~child() {
    if (pid_ > 0 && !code_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  void signal(int sig) const { ::kill(pid_, sig); }

  // The exit code (-1 when a signal ended it), waiting up to timeout; nullopt when it
  // still runs then.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    if (code_) return code_;
    testutil::WaitFor(
        [&] {
          int st = 0;
          pid_t got = ::waitpid(pid_, &st, WNOHANG);
          if (got == pid_) code_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
          return code_.has_value() || got < 0;
        },
        timeout);
    return code_;
  }

  std::string out() const { return read(out_); }
  std::string err() const { return read(err_); }

 private:
  static std::string read(const std::string& path) {
    auto r = base::ReadFile(path);
    return r ? *r : std::string();
  }
  std::string out_, err_;
  pid_t pid_ = -1;
  std::optional<int> code_;
};

}  // namespace agent::testing
