// The command runner on Windows, against the system's own cmd.exe.
#include <windows.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/unicode.h"
#include "base/win.h"
#include "platform/syscmd.h"
#include "testutil/testutil.h"

namespace platform {
namespace {

std::string SystemDir() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  // The text is built from the n units GetSystemDirectoryW reported, without the terminating NUL.
  return base::Narrow(std::wstring_view(buf, n));
}

TEST(WindowsExecRunnerTest, OutputsAndErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string want_out;
    std::string want_err;  // "" for success
    int want_code;
  };
  // One word per argument, so the command line reads as cmd.exe parses it.
  const Case cases[] = {
      {{"/c", "echo", "ok&", "echo", "noise", "1>&2"}, "ok\r\n", "", 0},
      {{"/c", "echo", "m", "1>&2&", "exit", "1"}, "", "cmd /c echo m 1>&2& exit 1 : m", 1},
      {{"/c", "exit", "3"}, "", "cmd /c exit 3 : exit status 3", 3},
      {{"/c", "echo", "partial&", "exit", "2"},
       "partial\r\n",
       "cmd /c echo partial& exit 2 : partial",
       2},
  };
  // cmd.exe ends lines with "\r\n". The last case prints only to standard output, so its message
  // is "partial".
  for (const auto& c : cases) {
    // "cmd" resolves to cmd.exe in the system folder, never through PATH.
    auto r = execRunner("cmd", c.args);
    SCOPED_TRACE(c.want_err);
    EXPECT_EQ(r.out, c.want_out);
    if (c.want_err.empty()) {
      EXPECT_FALSE(r.err) << r.err.text();
      continue;
    }
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text(), c.want_err);
    auto* exit = base::As<ExitError>(r.err);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->code, c.want_code);
    // Exit errors on Windows carry signal 0.
    EXPECT_EQ(exit->signal, 0);
  }
}

TEST(WindowsExecRunnerTest, OnlyTheSystemFolderIsSearched) {
  auto r = execRunner("quillbrook-no-such-command", {"x"});
  ASSERT_TRUE(r.err);
  // Error 2 (kErrorFileNotFound) is the start failure for a path that does not exist.
  EXPECT_EQ(r.err.text(), "quillbrook-no-such-command x : fork/exec " + SystemDir() +
                              "\\quillbrook-no-such-command.exe: error 2");
  EXPECT_EQ(base::As<ExitError>(r.err), nullptr);

  // A program planted in the current folder and in PATH is never the one started.
  base::TempDir dir;
  ASSERT_TRUE(base::WriteFile(dir.Join("qb-planted.exe"), "not a program"));
  wchar_t old_cwd[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, old_cwd), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(base::WidePath(dir.path()).c_str()));
  // The planted file sits both in the current folder and in PATH, yet the error names only the
  // system-folder path.
  testutil::ScopedEnv path("PATH", base::Narrow(base::WidePath(dir.path())));
  auto planted = execRunner("qb-planted", {});
  ASSERT_TRUE(SetCurrentDirectoryW(old_cwd));
  ASSERT_TRUE(planted.err);
  EXPECT_EQ(planted.err.text(),
            "qb-planted  : fork/exec " + SystemDir() + "\\qb-planted.exe: error 2");
}

}  // namespace
}  // namespace platform
