// Elevation through the Windows shell itself (under Wine in this project's tests).
#include <windows.h>

#include <gtest/gtest.h>

#include "base/win.h"
#include "winui/winui.h"

namespace winui {
namespace {

std::string systemProgram(std::string_view name) {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  return base::Narrow(std::wstring(dir, n)) + "\\" + std::string(name);
}

TEST(WindowsElevationTest, RunsTheProgramAndGivesItsExitCode) {
  auto code = RunElevated(systemProgram("cmd.exe"), {"/c", "exit", "3"});
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, 3u);
  // Arguments with spaces and quotes reach the program as one argument each.
  code =
      RunElevated(systemProgram("cmd.exe"), {"/c", "if \"a b\"==\"a b\" (exit 0) else (exit 5)"});
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, 0u);
  auto missing = RunElevated(systemProgram("no-such-program.exe"), {});
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace winui
