// Helpers for tests that talk to real programs (age, openssl, sqlite3, curl ...).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testutil {

struct RunResult {
  int exit_code = -1;  // -1 when the program could not start or died by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs argv[0] (searched in PATH) with the given standard input, waits for it and
// captures its outputs. `env` entries ("K=V") are added to the environment, replacing
// inherited entries of the same name.
RunResult Run(const std::vector<std::string>& argv, const std::string& input = "",
              const std::vector<std::string>& env = {});
// Runs "sh -c script".
RunResult Shell(const std::string& script, const std::string& input = "");
// The path of this test program.
std::string SelfExe();
// The full path of a program in PATH, or nullopt.
std::optional<std::string> Which(const std::string& name);
// Polls cond every 10 ms until it holds or the time runs out.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));
// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// True in a Windows program that runs under Wine (never elsewhere): for the tests that
// meet a Wine limitation and skip, saying which.
bool UnderWine();

#ifdef _WIN32
// A folder's access list in SDDL as the system writes it back ("error N" when it cannot
// be read).
std::string FolderSDDL(const std::string& path);
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// A file's modification and access times in nanoseconds since 1970, as precise as the
// system keeps them (0 when it cannot be read).
int64_t MtimeNs(const std::string& path);
int64_t AtimeNs(const std::string& path);
// A time in nanoseconds as the system's file times keep it: whole 100 ns on Windows.
int64_t FileTimeNs(int64_t ns);

// Makes a named pipe in the file system; false when none was made (always on Windows).
bool MakeFifo(const std::string& path);
// Makes a symbolic link at `link` to `target`; false when none was made.
bool Symlink(const std::string& target, const std::string& link);

// Makes a symbolic link, or skips the test on Windows where none can be made (it
// takes a privilege or developer mode there, and Wine's CreateSymbolicLinkW makes
// nothing).
#define QB_SYMLINK_OR_SKIP(target, link)                                             \
  do {                                                                               \
    if (!::testutil::Symlink(target, link)) {                                        \
      if (::testutil::kWindows) GTEST_SKIP() << "no symbolic link can be made here"; \
      FAIL() << "symlink " << (link);                                                \
    }                                                                                \
  } while (0)

// Sets an environment variable of this process, or removes it (nullopt), so that
// getenv and the children started after see it.
void SetEnv(const std::string& name, const std::optional<std::string>& value);

// An environment variable set (or removed) for one scope, then restored.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Skips the current test when a program is missing: GTEST_SKIP needs the caller's
// scope, so use as `QB_REQUIRE_PROGRAM("age");`.
#define QB_REQUIRE_PROGRAM(name)                                                     \
  do {                                                                               \
    if (!::testutil::Which(name)) GTEST_SKIP() << "program not installed: " << name; \
  } while (0)

#ifdef _WIN32
// Under Wine: starts a Linux program (argv[0] searched in the Linux PATH) in the
// background, in `cwd` when given, with no input and both outputs in dir/output.log;
// `dir` (a folder of this program) also holds the files that follow it. Returns its
// Linux process id, 0 when it could not start. Wine hands back no process for a Linux
// program: LinuxEnded and StopLinux follow it through `dir` and the id.
int StartLinux(const std::vector<std::string>& argv, const std::string& dir,
               const std::string& cwd = "");
// True once the program StartLinux started with `dir` has ended.
bool LinuxEnded(const std::string& dir);
// Ends it (SIGTERM, then SIGKILL after 5 s) and waits until it has ended.
void StopLinux(int pid, const std::string& dir);
#endif

}  // namespace testutil
