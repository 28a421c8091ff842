// The folder chooser through a recording runner, and xdg-open as a real child.
#include "agent/host/shell.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#endif

#include <cstdlib>

#include "base/encoding.h"
#include "base/file.h"
#include "base/strings.h"
#include "platform/winerror.h"
#include "testutil/testutil.h"

namespace agent {
namespace {

// Records the runner's call. With no preset output or error, it answers like a confirmed dialog:
// the starting folder in base64 followed by CRLF.
struct pickRecorder {
  std::string name;
  std::vector<std::string> args, env;
  std::string out;  // empty: answer with the starting folder, as a confirmed dialog does
  base::Error err;
  envRunner runner() {
    return [this](std::string_view n, const std::vector<std::string>& a,
                  const std::vector<std::string>& e) {
      name = n;
      args = a;
      env = e;
      platform::CmdResult r{out, err};
      if (out.empty() && !err) {
        std::string initial;
        for (const auto& kv : e)  // the last value of a name wins, as in a real child
          if (kv.starts_with("QUILLBROOK_PICK_INITIAL=")) initial = kv.substr(24);
        r.out = base::Base64Encode(initial) + "\r\n";
      }
      return r;
    };
  }
};

TEST(ShellTest, PickFolderScriptAndEnvironment) {
  pickRecorder rec;
  // Non-ASCII letters, spaces and double quotes must come through the base64 round trip unchanged.
  const std::string folder = "D:\\Photos de Léa\\été 2024 照片 \"x\"";
  // The inherited environment already holds a title entry, which the appended one must follow so
  // that it wins.
  auto got = pickFolder(rec.runner(), {"PATH=/bin", "QUILLBROOK_PICK_TITLE=old"}, folder,
                        "Dossier où Fernhollow range les photos");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, folder);
  EXPECT_EQ(rec.name, "powershell");
  ASSERT_EQ(rec.args.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(rec.args.begin(), rec.args.begin() + 4),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-STA", "-Command"}));
  EXPECT_EQ(base::Split(rec.args[4], "\n"),
            (std::vector<std::string>{
                "Add-Type -AssemblyName System.Windows.Forms",
                "$owner = New-Object System.Windows.Forms.Form -Property @{TopMost = $true}",
                "$d = New-Object System.Windows.Forms.FolderBrowserDialog",
                "$d.Description = $env:QUILLBROOK_PICK_TITLE",
                "$d.ShowNewFolderButton = $true",
                "if ($env:QUILLBROOK_PICK_INITIAL) { $d.SelectedPath = "
                "$env:QUILLBROOK_PICK_INITIAL }",
                "if ($d.ShowDialog($owner) -eq [System.Windows.Forms.DialogResult]::OK) {",
                "  [Convert]::ToBase64String([Text.Encoding]::UTF8.GetBytes($d.SelectedPath))",
                "}",
            }));
  // The texts never enter the script.
  EXPECT_EQ(rec.args[4].find("Léa"), std::string::npos);
  // The inherited entries stay first and unchanged; the two new entries are appended after them,
  // the old title included.
  EXPECT_EQ(rec.env,
            (std::vector<std::string>{
                "PATH=/bin", "QUILLBROOK_PICK_TITLE=old", "QUILLBROOK_PICK_INITIAL=" + folder,
                "QUILLBROOK_PICK_TITLE=Dossier où Fernhollow range les photos"}));

  // An empty starting folder is passed as empty: the dialog opens at its default place.
  pickRecorder empty_start;
  // With out preset, the recorder returns it as is, without a trailing line ending.
  empty_start.out = base::Base64Encode("C:\\Users\\lea\\Pictures");
  ASSERT_TRUE(pickFolder(empty_start.runner(), {}, "", "t"));
  // Index 0 because nothing was inherited; the value after '=' is empty.
  EXPECT_EQ(empty_start.env[0], "QUILLBROOK_PICK_INITIAL=");
}

TEST(ShellTest, PickFolderOutcomes) {
  // Whitespace-only outputs trim to empty and count as cancelled.
  for (std::string out : {" \r\n", "\n"}) {
    pickRecorder rec;
    rec.out = out;
    EXPECT_EQ(pickFolder(rec.runner(), {}, "", "t").error(), errPickCancelled());
  }
  EXPECT_EQ(errPickCancelled().text(), "choix annulé");
  pickRecorder failing;
  failing.err = base::New("powershell : exit status 1");
  EXPECT_EQ(pickFolder(failing.runner(), {}, "", "t").error(), failing.err);
  pickRecorder garbage;
  // Non-empty output that is not base64 fails in the decoder instead of counting as cancelled.
  garbage.out = "not base64!";
  EXPECT_FALSE(pickFolder(garbage.runner(), {}, "", "t"));
  // No folder chooser outside Windows.
  if (!testutil::kWindows) {
    EXPECT_EQ(pickFolder("", "t").error(), platform::ErrUnsupported());
  }
}

TEST(ShellTest, OpenInShellRunsXdgOpen) {
#ifdef _WIN32
  GTEST_SKIP() << "xdg-open is Linux's; Windows opens through ShellExecuteW";
#else
  // The fake xdg-open below is a shell script.
  QB_REQUIRE_PROGRAM("sh");
  base::TempDir d;
  const std::string log = d.Join("args");
  const std::string pidfile = d.Join("pid");
  // Records its argument, leaves a program running that holds its outputs, and exits
  // with the code in the target's last word.
  ASSERT_TRUE(base::WriteFile(d.Join("xdg-open"),
                              "#!/bin/sh\nprintf '%s|' \"$@\" > '" + log +
                                  "'\nsleep 1000 &\necho $! > '" + pidfile +
                                  "'\ncase \"$1\" in *fail) exit 4;; esac\nexit 0\n",
                              0755));
  const char* old_path = std::getenv("PATH");
  // The temporary folder comes first, so the fake is found before any real xdg-open.
  testutil::ScopedEnv path("PATH", d.path() + ":" + (old_path ? old_path : ""));
  const std::string target = "/home/léa/Photos de Léa/été.jpg";
  auto r = openInShell(target);
  // Kills the background sleep the script left behind before any assertion can end the test early.
  if (auto pid = base::ReadFile(pidfile)) ::kill(std::atoi(pid->c_str()), SIGKILL);
  ASSERT_TRUE(r) << r.error().text();
  // printf writes each argument followed by '|', so this shows exactly one argument, the whole
  // target.
  EXPECT_EQ(*base::ReadFile(log), target + "|");

  // A first argument ending in "fail" makes the fake exit with 4.
  auto failed = openInShell("https://example.invalid/fail");
  if (auto pid = base::ReadFile(pidfile)) ::kill(std::atoi(pid->c_str()), SIGKILL);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "xdg-open https://example.invalid/fail : exit status 4");
  auto* exit = base::As<platform::ExitError>(failed.error());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->code, 4);

  // A NUL byte fails before anything runs.
  ASSERT_TRUE(base::Remove(log));
  EXPECT_FALSE(openInShell(std::string("a\0b", 3)));
  EXPECT_FALSE(base::Exists(log));
#endif
}

TEST(ShellTest, OpenInShellWithoutXdgOpen) {
#ifdef _WIN32
  GTEST_SKIP() << "xdg-open is Linux's; Windows opens through ShellExecuteW";
#else
  base::TempDir d;
  auto r = [&] {
    // PATH holds only the empty temporary folder, so the lookup fails; ScopedEnv restores PATH
    // when the lambda returns, before the assertions.
    testutil::ScopedEnv path("PATH", d.path());
    return openInShell("/tmp/x");
  }();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "impossible d'ouvrir \"/tmp/x\" : xdg-open introuvable");
#endif
}

}  // namespace
}  // namespace agent
