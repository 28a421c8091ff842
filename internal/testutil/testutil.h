// Helpers for tests that talk to real programs (age, openssl, sqlite3, curl ...).
#pragma once

#include <chrono>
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

}  // namespace testutil
