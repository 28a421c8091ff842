// The tray's logon value against a recording registry and real program folders.
#include "agent/host/autostart.h"

#include <gtest/gtest.h>

#include "agent/host/fakes_test.h"
#include "base/file.h"
#include "platform/winerror.h"
#include "testutil/testutil.h"

namespace agent {
namespace {

using testing::fakeRegistry;

TEST(AutostartTest, TrayCommandPrefersTheCompanion) {
  base::TempDir dir;
  const std::string exe = dir.Join("quillbrook.exe");
  // Without the companion file, the command names the program itself; writing any file at the
  // companion's name is enough for base::Stat to switch to it.
  EXPECT_EQ(trayCommand(exe), "\"" + exe + "\" tray");
  ASSERT_TRUE(base::WriteFile(dir.Join("quillbrook-tray.exe"), "MZ"));
  EXPECT_EQ(trayCommand(exe), "\"" + dir.Join("quillbrook-tray.exe") + "\" tray");
}

TEST(AutostartTest, SetWritesOnceAndRewritesADifferentValue) {
  base::TempDir dir;
  const std::string exe = dir.Join("quillbrook.exe");
  const std::string key(kRunKey);
  fakeRegistry reg;
  ASSERT_TRUE(setTrayAutostart(reg, exe));
  ASSERT_TRUE(setTrayAutostart(reg, exe));
  // The second call reads an equal value and closes the key without a set.
  EXPECT_EQ(reg.calls, (std::vector<std::string>{"create " + key, "get QuillBrook",
                                                 "set QuillBrook=" + trayCommand(exe), "close",
                                                 "create " + key, "get QuillBrook", "close"}));
  // Every key the calls opened has been closed again.
  EXPECT_EQ(reg.open_keys, 0);

  // One character off (here the case of a letter) is rewritten.
  std::string off = trayCommand(exe);
  // Flips the case of the character after the opening quote, giving a value that differs by
  // exactly one character.
  off[1] = static_cast<char>(std::toupper(static_cast<unsigned char>(off[1])) == off[1]
                                 ? std::tolower(static_cast<unsigned char>(off[1]))
                                 : std::toupper(static_cast<unsigned char>(off[1])));
  reg.keys[key]["QuillBrook"] = off;
  reg.calls.clear();
  ASSERT_TRUE(setTrayAutostart(reg, exe));
  EXPECT_EQ(reg.keys[key]["QuillBrook"], trayCommand(exe));

  // Failures to open or write are the result; the key is closed all the same.
  fakeRegistry denied;
  // The fake's fail map makes the named operation return that error.
  denied.fail["create"] = base::New("access denied");
  EXPECT_EQ(setTrayAutostart(denied, exe).error().text(), "access denied");
  fakeRegistry readonly;
  readonly.fail["set"] = base::New("write denied");
  EXPECT_EQ(setTrayAutostart(readonly, exe).error().text(), "write denied");
  // Even when the write fails, the opened key is closed before the error is returned.
  EXPECT_EQ(readonly.open_keys, 0);
}

TEST(AutostartTest, Remove) {
  const std::string key(kRunKey);
  fakeRegistry reg;
  reg.keys[key]["QuillBrook"] = "\"x\" tray";
  reg.keys[key]["Other"] = "keep";
  ASSERT_TRUE(removeTrayAutostart(reg));
  EXPECT_EQ(reg.keys[key], (std::map<std::string, std::string>{{"Other", "keep"}}));
  // Deleting an absent value reports file-not-found, which removeTrayAutostart swallows.
  ASSERT_TRUE(removeTrayAutostart(reg));  // already absent

  // The fake has no key paths, so Open fails with file-not-found and that error is returned
  // unchanged.
  fakeRegistry nokey;  // no Run key at all: its open error
  auto r = removeTrayAutostart(nokey);
  ASSERT_FALSE(r);
  EXPECT_EQ(platform::WinErrorCode(r.error()), platform::kErrorFileNotFound);

  fakeRegistry denied;
  denied.keys[key];
  denied.fail["delete"] = base::New("access denied");
  EXPECT_EQ(removeTrayAutostart(denied).error().text(), "access denied");
  EXPECT_EQ(denied.open_keys, 0);
}

TEST(AutostartTest, NoRegistryOnThisSystem) {
  // On Windows the system registry is real, so the unsupported answers are checked only on other
  // systems.
  if (testutil::kWindows)
    GTEST_SKIP() << "Windows has a registry (agenthost_windows_test writes the Run value)";
  EXPECT_EQ(setTrayAutostart("/opt/quillbrook/quillbrook").error(), platform::ErrUnsupported());
  EXPECT_EQ(removeTrayAutostart().error(), platform::ErrUnsupported());
  // The hook does nothing until the entry sets it.
  EXPECT_TRUE(trayAutostartHook("/opt/quillbrook/quillbrook"));
}

}  // namespace
}  // namespace agent
