// The account and folder helpers on this system, against its real password database.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/file.h"
#include "base/path.h"
#include "i18n/i18n.h"
#include "platform/accounts.h"
#include "platform/host.h"

namespace platform {
namespace {

// The machine name, read the same way LookupAccount reads it, with one byte kept for the
// terminator; the domain-qualified names below are built from it.
std::string Host() {
  char h[256] = {0};
  gethostname(h, sizeof h - 1);
  return h;
}

// Here a SID is the effective user id in decimal, and the expected Pictures folder is that
// account's home joined with "Pictures".
TEST(LinuxHostTest, CurrentAccountAndItsPictures) {
  std::string me = std::to_string(geteuid());
  EXPECT_EQ(*CurrentUserSID(), me);
  struct passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  auto pics = DefaultPictures(me);
  ASSERT_TRUE(pics.has_value()) << pics.error().text();
  EXPECT_EQ(*pics, base::JoinPath(pw->pw_dir, "Pictures"));
}

// setpwent rewinds the database, and the loop stops at the first account other than the current
// one that has a nonempty home; its values are copied before endpwent because later database calls
// may reuse the entry's storage.
TEST(LinuxHostTest, OtherAccountsThroughTheProfileList) {
  // Any other account of the database: its home folder is its profile folder.
  setpwent();
  struct passwd* other = nullptr;
  while ((other = getpwent()) != nullptr) {
    if (other->pw_uid != geteuid() && other->pw_dir && other->pw_dir[0]) break;
  }
  std::string uid = other ? std::to_string(other->pw_uid) : "";
  std::string home = other ? other->pw_dir : "";
  endpwent();
  if (uid.empty()) GTEST_SKIP() << "no second account in the password database";
  EXPECT_EQ(*DefaultPictures(uid), base::JoinPath(home, "Pictures"));

  // "dsm:lea" and "S-1-5-18" hold non-digits and "0\..\1" holds backslashes, so none of them
  // parses as a user id; "4294967294" does parse with a 32-bit uid_t, whose limit is 4294967295 -
  // 1, so it fails only in the lookup, and it is skipped when an account has that id.
  for (std::string sid : {"dsm:lea", "4294967294", "S-1-5-18", "0\\..\\1"}) {
    if (getpwuid(4294967294u) && sid == "4294967294") continue;
    auto r = DefaultPictures(sid);
    ASSERT_FALSE(r.has_value()) << sid;
    EXPECT_EQ(r.error().text(),
              "platform: profil de " + sid + " introuvable : no such file or directory");
  }
}

TEST(LinuxHostTest, LookupUserSID) {
  const std::string host = Host();
  // The same account is spelled bare, as hostname\root and as .\root; a domain of "." or the host
  // name, compared case-insensitively, is accepted.
  for (std::string name : {std::string("root"), host + "\\root", std::string(".\\root")}) {
    auto r = LookupUserSID(name);
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error().text();
    EXPECT_EQ(r->sid, "0");
    EXPECT_EQ(r->full_name, host + "\\root");
  }
  // These fail for four reasons: the name is unknown, the domain is foreign, nothing follows the
  // last backslash, or the name is empty; each error repeats the name as given.
  for (std::string name : {std::string("qb-no-such-user"), std::string("elsewhere-x\\root"),
                           host + "\\", std::string("")}) {
    auto r = LookupUserSID(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().text(),
              "utilisateur " + base::Quote(name) + " introuvable : user: unknown user " + name);
  }
}

// In the third case QB_HOST_UNSET is undefined, so scanning resumes at its closing %, which then
// opens %QB_HOST_T%; "%%" names nothing, and its second % finds no partner.
TEST(LinuxHostTest, ExpandEnvironmentAsWindowsDoes) {
  setenv("QB_HOST_T", "C:", 1);
  unsetenv("QB_HOST_UNSET");
  const std::pair<std::string, std::string> cases[] = {
      {"%QB_HOST_T%\\Users\\lea", "C:\\Users\\lea"},
      {"%QB_HOST_UNSET%\\x", "%QB_HOST_UNSET%\\x"},
      {"%QB_HOST_UNSET%QB_HOST_T%", "%QB_HOST_UNSETC:"},
      {"%QB_HOST_UNSET%%QB_HOST_T%", "%QB_HOST_UNSET%C:"},
      {"100%", "100%"},
      {"%%", "%%"},
      {"a%QB_HOST_T%b%QB_HOST_T%", "aC:bC:"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(*SystemHost().ExpandEnvironment(in), want) << in;
  }
  unsetenv("QB_HOST_T");
}

// ProgramData is not the Pictures folder, the only known folder this system answers.
TEST(LinuxHostTest, NoProgramDataHere) {
  auto r = SystemHost().KnownFolderPath(kFolderProgramData);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrUnsupported()));
  EXPECT_EQ(i18n::Localize("en", r.error()), "platform: not supported on this system");
}

// config and state share one folder; the checks expect owner-only 0700, the mode this system uses
// for a protected access list.
TEST(LinuxHostTest, MachineFoldersEndOwnerOnly) {
  // A machine-wide folder left open by hand is closed again, as an access list would be.
  base::TempDir dir;
  Paths p;
  p.config = dir.Join("state");
  p.state = p.config;
  p.logs = dir.Join("state/logs");
  ASSERT_TRUE(base::MkdirAll(p.logs, 0755).has_value());
  ASSERT_TRUE(base::Chmod(p.config, 0755).has_value());
  ASSERT_TRUE(base::Chmod(p.logs, 0777).has_value());
  ASSERT_TRUE(p.MkdirAll().has_value());
  EXPECT_EQ(base::Stat(p.config)->st_mode & 0777, 0700u);
  EXPECT_EQ(base::Stat(p.logs)->st_mode & 0777, 0700u);
  // A folder the user named keeps what it has.
  p.override_dir = true;
  ASSERT_TRUE(base::Chmod(p.logs, 0750).has_value());
  ASSERT_TRUE(p.MkdirAll().has_value());
  EXPECT_EQ(base::Stat(p.logs)->st_mode & 0777, 0750u);
}

}  // namespace
}  // namespace platform
