// A program started by a test and left running, so that the test can signal it, look
// at its outputs while it runs and collect its exit code.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <signal.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/spawn.h"
#include "testutil/testutil.h"
#ifdef _WIN32
#include "base/unicode.h"
#include "base/win.h"
#include "platform/cmdline.h"
#else
extern char** environ;
#endif

#if defined(_WIN32) && !defined(SIGKILL)
#define SIGKILL 9  // the Windows C library has no such signal: here, the end at once
#endif

namespace agent::testing {

// What both forms share: the child's outputs, in files of the test's folder.
class childOutputs {
 public:
  std::string out() const { return read(out_); }
  std::string err() const { return read(err_); }

 protected:
  childOutputs(const base::TempDir& dir, const std::string& name)
      : out_(dir.Join(name + ".out")), err_(dir.Join(name + ".err")) {}

  const std::string out_, err_;

 private:
  static std::string read(const std::string& path) {
    auto r = base::ReadFile(path);
    return r ? *r : std::string();
  }
};

#ifdef _WIN32
// The Windows form: the program has a console of its own (hidden), so that a stop
// request reaches it as the console's Ctrl+C (SIGINT) or Ctrl+Break (SIGTERM), as a
// user's would; SIGKILL ends it at once.
class child : public childOutputs {
 public:
  child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const base::TempDir& dir, const std::string& name = "child")
      : childOutputs(dir, name) {
    auto exe = testutil::Which(argv.empty() ? "" : argv[0]);
    if (!exe) return;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    auto open = [&](const std::wstring& path, DWORD access, DWORD how) {
      return base::WinHandle(CreateFileW(path.c_str(), access,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         &sa, how, FILE_ATTRIBUTE_NORMAL, nullptr));
    };
    base::WinHandle in = open(L"NUL", GENERIC_READ, OPEN_EXISTING);
    base::WinHandle out = open(base::WidePath(out_), GENERIC_WRITE, CREATE_ALWAYS);
    base::WinHandle err = open(base::WidePath(err_), GENERIC_WRITE, CREATE_ALWAYS);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    si.hStdInput = in.get();
    si.hStdOutput = out.get();
    si.hStdError = err.get();
    std::wstring line = base::Widen(platform::JoinArgs(argv));
    std::wstring block = testutil::EnvironmentBlock(env);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(base::WidePath(*exe).c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_CONSOLE, block.data(), nullptr, &si,
                        &pi))
      return;
    process_ = base::WinHandle(pi.hProcess);
    base::WinHandle thread(pi.hThread);
    pid_ = static_cast<int>(pi.dwProcessId);
  }
  ~child() {
    if (started() && !code_) {
      TerminateProcess(process_.get(), 1);
      WaitForSingleObject(process_.get(), INFINITE);
    }
  }
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  int pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  void signal(int sig) {
    if (!started()) return;
    if (sig != SIGINT && sig != SIGTERM) {
      killed_ = true;
      TerminateProcess(process_.get(), 1);
      return;
    }
    // The event goes to every process on a console: this one joins the child's for the
    // time of the event and lets it pass by (which its children would inherit, hence
    // the undoing).
    static std::mutex mu;
    std::lock_guard lock(mu);
    FreeConsole();
    if (!AttachConsole(static_cast<DWORD>(pid_))) return;
    SetConsoleCtrlHandler(nullptr, TRUE);
    // Wine's console sends Ctrl+C alone (Ctrl+Break fails there): a stop all the same.
    const bool brk = sig == SIGTERM && !testutil::UnderWine();
    GenerateConsoleCtrlEvent(brk ? CTRL_BREAK_EVENT : CTRL_C_EVENT, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    FreeConsole();
    SetConsoleCtrlHandler(nullptr, FALSE);
  }

  // The exit code (-1 when SIGKILL ended it), waiting up to timeout; nullopt when it
  // still runs then.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    if (code_ || !started()) return code_;
    if (WaitForSingleObject(process_.get(), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0)
      return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    code_ = killed_ ? -1 : static_cast<int>(code);
    return code_;
  }

 private:
  base::WinHandle process_;
  int pid_ = -1;
  bool killed_ = false;
  std::optional<int> code_;
};
#else
class child : public childOutputs {
 public:
  // Starts argv[0] (searched in PATH) with `env` entries ("K=V") replacing or adding
  // to the test's environment ("K" alone removes K), outputs in files of dir, a clean
  // signal mask.
  child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const base::TempDir& dir, const std::string& name = "child")
      : childOutputs(dir, name) {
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

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
};

#endif

}  // namespace agent::testing
