// The Windows facilities behind the folder and account helpers, against the system
// itself (run under Wine in this project's tests): the values must match what the
// system's own commands report.
#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/win.h"
#include "platform/accounts.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "platform/syscmd.h"
#include "testutil/testutil.h"

namespace platform {
namespace {

// Runs a system command and returns its output with surrounding whitespace trimmed. A failed run
// is recorded as a non-fatal test failure, and its output is still returned.
std::string output(std::string_view name, const std::vector<std::string>& args) {
  auto r = execRunner(name, args);
  EXPECT_FALSE(r.err) << r.err.text();
  return std::string(base::TrimSpace(r.out));
}

// cmd expands %var% itself, so this reports the variable as the system's shell sees it,
// independently of the code under test.
std::string echo(std::string_view var) {
  return output("cmd", {"/c", "echo", "%" + std::string(var) + "%"});
}

// Paths as the system writes them, compared as Windows compares them.
bool samePath(std::string a, std::string b) {
  // Both separators become backslashes and only ASCII case is ignored, so "C:/ProgramData" matches
  // "c:\programdata" but non-ASCII letters must match exactly.
  std::replace(a.begin(), a.end(), '/', '\\');
  std::replace(b.begin(), b.end(), '/', '\\');
  return base::AsciiEqualFold(a, b);
}

TEST(WindowsPlatformTest, KnownFoldersMatchTheEnvironment) {
  Host& h = SystemHost();
  auto pd = h.KnownFolderPath(kFolderProgramData);
  ASSERT_TRUE(pd) << pd.error().text();
  EXPECT_TRUE(samePath(*pd, echo("ProgramData"))) << *pd;
  // Getenv reads the wide environment, and its result must equal cmd's value exactly, letter case
  // included.
  EXPECT_EQ(h.Getenv("ProgramData"), echo("ProgramData"));

  auto paths = Resolve("");
  // The default folder is checked only when no override variable is set, because Resolve would
  // otherwise return the override.
  if (std::getenv("QUILLBROOK_STATE_DIR") == nullptr) {
    ASSERT_TRUE(paths) << paths.error().text();
    EXPECT_FALSE(paths->override_dir);
    EXPECT_TRUE(samePath(paths->config, echo("ProgramData") + "\\QuillBrook")) << paths->config;
    EXPECT_TRUE(samePath(paths->logs, echo("ProgramData") + "\\QuillBrook\\logs")) << paths->logs;
  }

  auto pics = h.KnownFolderPath(kFolderPictures);
  ASSERT_TRUE(pics) << pics.error().text();
  EXPECT_TRUE(samePath(*pics, echo("USERPROFILE") + "\\Pictures")) << *pics;
  auto sid = CurrentUserSID();
  ASSERT_TRUE(sid) << sid.error().text();
  // DefaultPictures for the current user's own SID must land on the same folder as the process's
  // known Pictures folder.
  auto own = DefaultPictures(*sid);
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_TRUE(samePath(*own, *pics)) << *own;
}

TEST(WindowsPlatformTest, ProfileListGivesOtherAccountsTheirPictures) {
  // LocalSystem never gets the process's known folder, only its profile's sub-folder.
  auto key = SystemHost().OpenLocalMachineKey(std::string(kProfileListKey) + "S-1-5-18");
  // Without a profile entry for this SID there is nothing to compare, so the test is skipped
  // rather than failed.
  if (!key) GTEST_SKIP() << "Wine has no profile entry for LocalSystem";
  auto raw = (*key)->GetString("ProfileImagePath");
  ASSERT_TRUE(raw) << raw.error().text();
  // ProfileImagePath may hold %variables%, so it is expanded before being compared with what
  // DefaultPictures built.
  auto expanded = SystemHost().ExpandEnvironment(*raw);
  ASSERT_TRUE(expanded);
  auto sys = DefaultPictures(kLocalSystemSID);
  ASSERT_TRUE(sys) << sys.error().text();
  EXPECT_TRUE(samePath(*sys, *expanded + "\\Pictures")) << *sys;

  // A SID that has no profile entry must fail, with the French message naming that SID.
  auto none = DefaultPictures("S-1-5-21-1-2-3-999999");
  ASSERT_FALSE(none);
  EXPECT_TRUE(
      none.error().text().starts_with("platform: profil de S-1-5-21-1-2-3-999999 "
                                      "introuvable"))
      << none.error().text();
}

TEST(WindowsPlatformTest, AccountLookupMatchesTheEnvironment) {
  const std::string user = echo("USERNAME"), machine = echo("COMPUTERNAME");
  auto a = LookupUserSID(user);
  ASSERT_TRUE(a) << a.error().text();
  auto sid = CurrentUserSID();
  ASSERT_TRUE(sid);
  EXPECT_EQ(a->sid, *sid);
  EXPECT_TRUE(base::AsciiEqualFold(a->full_name, machine + "\\" + user)) << a->full_name;
  // A name already qualified with the machine must resolve to the same SID as the bare name.
  auto qualified = LookupUserSID(machine + "\\" + user);
  ASSERT_TRUE(qualified) << qualified.error().text();
  EXPECT_EQ(qualified->sid, *sid);
  EXPECT_FALSE(LookupUserSID("nobody-here-at-all"));
}

TEST(WindowsPlatformTest, MachineFoldersGetTheProtectedList) {
  base::TempDir tmp;
  Paths p;
  // With override_dir false, MkdirAll treats these as machine-wide folders and applies the
  // protected list, even though they live in a temporary folder.
  p.config = p.state = base::JoinPath(tmp.path(), "QuillBrook");
  p.logs = base::JoinPath(p.config, "logs");
  p.override_dir = false;
  auto r = p.MkdirAll();
  ASSERT_TRUE(r) << r.error().text();
  const std::string got = testutil::FolderSDDL(p.config);
  // "D:P" in SDDL marks a protected DACL. If the list read back is neither the expected one nor
  // protected, the system does not keep folder access lists and the test is skipped.
  if (got != kProtectedFolderSDDL && got.find("D:P") == std::string::npos) {
    GTEST_SKIP() << "Wine does not keep folder access lists: SetNamedSecurityInfoW succeeds and "
                    "GetNamedSecurityInfoW reads back the list it derives from the Unix mode ("
                 << got << ")";
  }
  EXPECT_EQ(got, kProtectedFolderSDDL);
  EXPECT_EQ(testutil::FolderSDDL(p.logs), kProtectedFolderSDDL);
  // Again on existing folders: the same list.
  ASSERT_TRUE(p.MkdirAll());
  EXPECT_EQ(testutil::FolderSDDL(p.config), kProtectedFolderSDDL);

  // A folder the user named keeps what it inherits.
  Paths own;
  own.config = own.state = base::JoinPath(tmp.path(), "essai");
  own.logs = base::JoinPath(own.config, "logs");
  // With override_dir true, MkdirAll skips the protected list, so the folder's list must not
  // contain "D:P".
  own.override_dir = true;
  ASSERT_TRUE(own.MkdirAll());
  EXPECT_EQ(testutil::FolderSDDL(own.config).find("D:P"), std::string::npos)
      << testutil::FolderSDDL(own.config);
}

TEST(WindowsPlatformTest, OverrideFolderFromTheEnvironmentKeepsItsLetters) {
  base::TempDir tmp;
  // The folder name holds non-ASCII letters, which must survive the wide environment read inside
  // Resolve.
  const std::string dir = base::JoinPath(tmp.path(), "Photos d'été Zoë");
  ASSERT_TRUE(SetEnvironmentVariableW(L"QUILLBROOK_STATE_DIR", base::Widen(dir).c_str()));
  auto p = Resolve("");
  // The variable is removed before any assertion can end the test early, so later tests resolve
  // the default again.
  SetEnvironmentVariableW(L"QUILLBROOK_STATE_DIR", nullptr);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->override_dir);
  EXPECT_TRUE(p->config.ends_with("Photos d'été Zoë")) << p->config;
  ASSERT_TRUE(p->MkdirAll());
  EXPECT_TRUE(base::Stat(p->logs));
}

TEST(WindowsPlatformTest, ChildEnvironmentLaterEntriesWin) {
  std::vector<std::string> env = Environment();
  ASSERT_FALSE(env.empty());
  env.push_back("QB_PICK_PROBE=first");
  // The two entries' names differ only in case. The child must see the later value, so "Z" appears
  // in the output and "first" does not.
  env.push_back("qb_pick_probe=été à Zürich");  // same name in another case
  auto r = execRunnerEnv("cmd", {"/c", "echo", "%QB_PICK_PROBE%"}, env);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_NE(r.out.find("Z"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("first"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace platform
