// Elevation, message boxes and the uninstall version through a recording shell and
// registry.
#include "winui/winui.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/cmdline.h"
#include "platform/winerror.h"
#include "testutil/testutil.h"

namespace winui {
namespace {

// Fake shell that records what RunElevated and Message hand it and replays configured results;
// each error field left at its default means that step succeeds, and calls logs the handle steps
// in the order they happen.
class fakeShell final : public shell {
 public:
  // Null string pointers are recorded as empty strings. The record is copied before hProcess is
  // filled, so seen shows the handle field as RunElevated passed it in. On exec_err no handle is
  // returned.
  base::Result<void> ShellExecuteEx(shellExecuteInfo& info) override {
    seen = info;
    verb = info.lpVerb ? info.lpVerb : u"";
    file = info.lpFile ? info.lpFile : u"";
    params = info.lpParameters ? info.lpParameters : u"";
    if (exec_err) return base::Fail(exec_err);
    info.hProcess = process;
    return {};
  }
  // Fails the test if RunElevated waits on any handle other than the one ShellExecuteEx returned.
  base::Result<void> Wait(void* p) override {
    calls.push_back("wait");
    EXPECT_EQ(p, process);
    if (wait_err) return base::Fail(wait_err);
    return {};
  }
  base::Result<uint32_t> ExitCode(void*) override {
    calls.push_back("exit code");
    if (code_err) return base::Fail(code_err);
    return code;
  }
  void Close(void* p) override {
    calls.push_back("close");
    EXPECT_EQ(p, process);
  }
  // Always answers 6, so tests can check that Message passes the box's answer through unchanged.
  int MessageBox(std::string_view text, std::string_view title, uint32_t flags) override {
    box_text = text;
    box_title = title;
    box_flags = flags;
    return 6;
  }
  shellExecuteInfo seen;
  std::u16string verb, file, params;
  // Any non-null value works as the handle; setting it to nullptr simulates a launch that returns
  // no process.
  void* process = reinterpret_cast<void*>(0x1234);
  uint32_t code = 3;
  base::Error exec_err, wait_err, code_err;
  std::vector<std::string> calls;
  std::string box_text, box_title;
  uint32_t box_flags = 0;
};

TEST(WinuiTest, RunElevatedFillsTheRecord) {
  fakeShell sh;
  const std::vector<std::string> args = {"uninstall", "--gui", "C:\\Program Files\\Q", ""};
  auto r = RunElevated(sh, "C:\\Program Files\\QuillBrook\\quillbrook.exe", args);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 3u);
  EXPECT_EQ(sh.seen.cbSize, 112u);
  EXPECT_EQ(sh.seen.fMask, 0x140u);
  EXPECT_EQ(sh.verb, u"runas");
  EXPECT_EQ(sh.file, u"C:\\Program Files\\QuillBrook\\quillbrook.exe");
  EXPECT_EQ(sh.params, Utf16(platform::JoinArgs(args)));
  // Worked join: the argument containing a space is quoted and the empty last argument becomes "",
  // so four arguments still arrive as four.
  EXPECT_EQ(sh.params, u"uninstall --gui \"C:\\Program Files\\Q\" \"\"");
  EXPECT_EQ(sh.seen.nShow, 1);
  EXPECT_EQ(sh.seen.hwnd, nullptr);
  EXPECT_EQ(sh.seen.lpDirectory, nullptr);
  EXPECT_EQ(sh.seen.hInstApp, nullptr);
  EXPECT_EQ(sh.seen.lpIDList, nullptr);
  EXPECT_EQ(sh.seen.lpClass, nullptr);
  EXPECT_EQ(sh.seen.hkeyClass, nullptr);
  EXPECT_EQ(sh.seen.dwHotKey, 0u);
  EXPECT_EQ(sh.seen.hIcon, nullptr);
  // RunElevated must hand in the record with no handle; the shell fills hProcess afterwards.
  EXPECT_EQ(sh.seen.hProcess, nullptr);
  // The exit code is read only after the wait, and the handle is closed last.
  EXPECT_EQ(sh.calls, (std::vector<std::string>{"wait", "exit code", "close"}));
}

TEST(WinuiTest, RunElevatedFailures) {
  {
    fakeShell sh;  // the user declined the prompt
    sh.exec_err = platform::WinError(platform::kErrorCancelled, "The operation was canceled.");
    auto r = RunElevated(sh, "q.exe", {});
    // Only the cancel code maps to the refusal error, which has its own French text. Any other
    // launch error, as in the next case, is returned unchanged.
    EXPECT_EQ(r.error(), ErrElevationRefused());
    EXPECT_EQ(r.error().text(), "demande d'administrateur refusée");
    EXPECT_TRUE(sh.calls.empty());
  }
  {
    fakeShell sh;
    sh.exec_err = platform::WinError(5, "Access is denied.");
    EXPECT_EQ(RunElevated(sh, "q.exe", {}).error(), sh.exec_err);
  }
  {
    fakeShell sh;
    sh.process = nullptr;
    auto r = RunElevated(sh, "q.exe", {});
    EXPECT_EQ(r.error().text(), "processus administrateur introuvable");
    // With no process handle, RunElevated returns an error without waiting on or closing anything.
    EXPECT_TRUE(sh.calls.empty());
  }
  {
    fakeShell sh;
    sh.wait_err = base::New("wait failed");
    EXPECT_EQ(RunElevated(sh, "q.exe", {}).error(), sh.wait_err);
    // A failed wait skips the exit-code read but still closes the handle.
    EXPECT_EQ(sh.calls, (std::vector<std::string>{"wait", "close"}));
  }
  {
    fakeShell sh;
    sh.code_err = base::New("no exit code");
    EXPECT_EQ(RunElevated(sh, "q.exe", {}).error(), sh.code_err);
    EXPECT_EQ(sh.calls.back(), "close");
  }
}

TEST(WinuiTest, MessageIsTopmostWithTheTitle) {
  fakeShell sh;
  EXPECT_EQ(Message(sh, "Désinstaller Fernhollow ?", 36), 6);
  EXPECT_EQ(sh.box_text, "Désinstaller Fernhollow ?");
  EXPECT_EQ(sh.box_title, "Fernhollow");
  // Message supplies the title itself and adds two fixed bits to the caller's flags, so the
  // expected value is 36 ORed with both.
  EXPECT_EQ(sh.box_flags, 36u | 0x10000u | 0x40000u);
}

// Fake registry that logs opens, creates, writes and key closes. Create always fails, so a logged
// create would show that an entry was made.
class fakeRegistry final : public platform::Registry {
 public:
  class key final : public platform::RegistryKey {
   public:
    explicit key(fakeRegistry* r) : r_(r) {}
    // The close is logged when the key's unique_ptr is destroyed, so the log shows when
    // UpdateUninstallVersion releases the key.
    ~key() override { r_->calls.push_back("close"); }
    base::Result<std::string> GetString(std::string_view) override {
      return base::Fail(platform::WinError(platform::kErrorFileNotFound));
    }
    base::Result<void> SetString(std::string_view name, std::string_view value) override {
      r_->calls.push_back("set " + std::string(name) + "=" + std::string(value));
      if (r_->set_err) return base::Fail(r_->set_err);
      return {};
    }
    base::Result<void> DeleteValue(std::string_view) override { return {}; }

   private:
    fakeRegistry* r_;
  };
  base::Result<std::unique_ptr<platform::RegistryKey>> Open(std::string_view path,
                                                            platform::RegAccess) override {
    calls.push_back("open " + std::string(path));
    if (!exists) return base::Fail(platform::WinError(platform::kErrorFileNotFound));
    return std::unique_ptr<platform::RegistryKey>(std::make_unique<key>(this));
  }
  base::Result<std::unique_ptr<platform::RegistryKey>> Create(std::string_view path,
                                                              platform::RegAccess) override {
    calls.push_back("create " + std::string(path));
    return base::Fail(base::New("never created"));
  }
  bool exists = true;
  base::Error set_err;
  std::vector<std::string> calls;
};

TEST(WinuiTest, UpdateUninstallVersion) {
  const std::string open =
      "open Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QuillBrook";
  fakeRegistry reg;
  UpdateUninstallVersion(reg, "abc1234");
  EXPECT_EQ(reg.calls, (std::vector<std::string>{open, "set DisplayVersion=abc1234", "close"}));

  fakeRegistry missing;  // the installer made no entry: none is created
  missing.exists = false;
  UpdateUninstallVersion(missing, "abc1234");
  // A missing key ends the update after the open: no create, write or close follows.
  EXPECT_EQ(missing.calls, std::vector<std::string>{open});

  fakeRegistry denied;
  denied.set_err = base::New("access denied");
  UpdateUninstallVersion(denied, "abc1234");
  // Even when the write fails, the key is still released.
  EXPECT_EQ(denied.calls.back(), "close");
}

TEST(WinuiTest, NoShellOutsideWindows) {
  if (testutil::kWindows)
    GTEST_SKIP() << "the system's shell and registry are Windows' own here (winui_windows_test "
                    "drives them)";
  // Without Windows, elevation reports unsupported and Message returns 0 without showing a box.
  EXPECT_EQ(RunElevated("q.exe", {}).error(), platform::ErrUnsupported());
  EXPECT_EQ(Message("x", 64), 0);     // no desktop here
  UpdateUninstallVersion("abc1234");  // no registry here: nothing happens
}

TEST(WinuiTest, Utf16) {
  EXPECT_EQ(Utf16("C:\\été 照片"), u"C:\\été 照片");
  // A character outside the basic plane becomes a surrogate pair, so the result has two code
  // units.
  EXPECT_EQ(Utf16("📷"), u"📷");
  // An invalid byte becomes U+FFFD, and the valid prefix is kept.
  EXPECT_EQ(Utf16("a\xff"), u"a\uFFFD");
}

}  // namespace
}  // namespace winui
