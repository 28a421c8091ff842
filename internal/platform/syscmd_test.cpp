// The command runner against real child processes.
#include "platform/syscmd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "base/file.h"
#include "testutil/testutil.h"

namespace platform {
namespace {

// On Windows system commands come from the system folder alone (no sh, printf or
// PATH there): their Windows forms are in syscmd_windows_test.cpp.
#define QB_SKIP_ON_WINDOWS() \
  if (testutil::kWindows) GTEST_SKIP() << "system commands come from the system folder on Windows"

TEST(ExecRunnerTest, OutputsAndErrors) {
  QB_SKIP_ON_WINDOWS();
  QB_REQUIRE_PROGRAM("sh");
  struct Case {
    std::vector<std::string> args;
    std::string want_out;
    std::string want_err;  // "" for success
    int want_code;         // exit status carried by the error, -1 for a signal
  };
  // Standard error printed on success is discarded. On failure, trimmed standard error is the
  // message ("  oops \n\n" gives "oops"); failing that, trimmed standard output (" only out \n"
  // gives "only out"); failing that, the exit status or signal text.
  const Case cases[] = {
      {{"-c", "echo ok; echo noise >&2"}, "ok\n", "", 0},
      {{"-c", "echo m >&2; exit 1"}, "", "sh -c echo m >&2; exit 1 : m", 1},
      {{"-c", "exit 3"}, "", "sh -c exit 3 : exit status 3", 3},
      {{"-c", "echo partial; printf '  oops \\n\\n' >&2; exit 2"},
       "partial\n",
       "sh -c echo partial; printf '  oops \\n\\n' >&2; exit 2 : oops",
       2},
      {{"-c", "echo ' only out '; exit 4"},
       " only out \n",
       "sh -c echo ' only out '; exit 4 : only out",
       4},
      {{"-c", "kill -9 $$"}, "", "sh -c kill -9 $$ : signal: killed", -1},
  };
  for (const auto& c : cases) {
    // "sh" is found through PATH, so it must sit in an absolute PATH entry.
    auto r = execRunner("sh", c.args);
    SCOPED_TRACE(c.args[1]);
    EXPECT_EQ(r.out, c.want_out);
    if (c.want_err.empty()) {
      EXPECT_FALSE(r.err) << r.err.text();
      continue;
    }
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text(), c.want_err);
    auto* ce = base::As<cmdError>(r.err);
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->cmd, "sh -c " + c.args[1]);
    // As finds the ExitError through cmdError's unwrap of its cause.
    auto* exit = base::As<ExitError>(r.err);  // reachable through the wrapping
    ASSERT_NE(exit, nullptr);
    // The kill case expects -1 because a signal, not an exit, ended the shell.
    EXPECT_EQ(exit->code, c.want_code);
  }
}

TEST(ExecRunnerTest, ArgumentsAreNeverInterpreted) {
  QB_SKIP_ON_WINDOWS();
  QB_REQUIRE_PROGRAM("printf");
  // printf reuses its format for each argument, so each arrives as one word followed by "|";
  // $HOME, ";" and backquotes come back as written.
  auto r = execRunner("printf", {"%s|", "a b", "$HOME", ";rm -rf x", "`id`"});
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.out, "a b|$HOME|;rm -rf x|`id`|");
}

TEST(ExecRunnerTest, MissingProgramAndCurrentFolder) {
  QB_SKIP_ON_WINDOWS();
  auto r = execRunner("quillbrook-no-such-command", {"x"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(),
            "quillbrook-no-such-command x : exec: \"quillbrook-no-such-command\": executable file "
            "not found in $PATH");
  // A start failure carries no ExitError, since no process ran.
  EXPECT_EQ(base::As<ExitError>(r.err), nullptr);

  // A program in the current folder is not found through a relative PATH entry.
  base::TempDir dir;
  ASSERT_TRUE(base::WriteFile(dir.Join("qb-planted"), "#!/bin/sh\necho planted\n", 0755));
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // "." and "bin" are both relative, so LookPath skips them and the planted script in the current
  // folder is not found.
  testutil::SetEnv("PATH", ".:bin:" + old_path);
  auto planted = execRunner("qb-planted", {});
  // PATH and the working folder are restored before any assertion, so a failed check cannot leave
  // them changed for later tests.
  testutil::SetEnv("PATH", old_path);
  ASSERT_EQ(::chdir(old_cwd), 0);
  ASSERT_TRUE(planted.err);
  EXPECT_EQ(planted.out, "");
  EXPECT_NE(planted.err.text().find("executable file not found"), std::string::npos);
}

TEST(SystemCommandPathTest, UnderTheSystemFolder) {
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"C:\\Windows\\System32", "netsh"}, "C:\\Windows\\System32\\netsh.exe"},
      {{"C:\\Windows\\System32\\", "powershell"},
       "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
      {{"D:\\WINNT\\system32", "NETSH.EXE"}, "D:\\WINNT\\system32\\netsh.exe"},
  };
  // The third case shows an upper-case name with its .exe suffix folded to "netsh.exe".
  for (const auto& [in, want] : cases)
    EXPECT_EQ(systemCommandPath(in.first, in.second), want);
}

}  // namespace
}  // namespace platform
