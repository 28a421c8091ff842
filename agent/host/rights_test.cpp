// Accounts and destination rights against fake accounts and access lists, on real
// folders.
#include "agent/host/rights.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "base/file.h"
#include "base/path.h"
#include "i18n/i18n.h"
#include "ingest/destination.h"
#include "platform/winerror.h"
#include "testutil/testutil.h"

namespace agent {
namespace {

class fakeAccounts final : public Accounts {
 public:
  base::Result<std::string> CurrentUserSID() override {
    if (current_err) return base::Fail(current_err);
    return current;
  }
  base::Result<Account> LookupName(std::string_view name) override {
    auto it = by_name.find(std::string(name));
    if (it == by_name.end()) return base::Fail(no_account);
    return it->second;
  }
  base::Result<void> CheckSID(std::string_view sid) override {
    if (!sid.starts_with("S-"))
      return base::Fail(base::New("The security ID structure is invalid."));
    return {};
  }
  base::Result<std::string> LookupSID(std::string_view sid) override {
    for (const auto& [n, a] : by_name)
      if (a.sid == sid) return a.full_name;
    return base::Fail(base::New("No mapping between account names and security IDs was done."));
  }
  std::string current = "S-1-5-21-1-2-3-1001";
  base::Error current_err;
  base::Error no_account = base::New("No mapping between account names and security IDs was done.");
  std::map<std::string, Account> by_name = {
      {"lea", {"S-1-5-21-1-2-3-1001", "PC\\lea"}},
      {"PC\\marc", {"S-1-5-21-1-2-3-1002", "PC\\marc"}},
  };
};

TEST(RightsTest, RunningAsSystem) {
  struct Case {
    std::string sid;
    bool fails;
    bool want;
  } cases[] = {
      {"S-1-5-18", false, true},
      {"S-1-5-21-1-2-3-1001", false, false},
      {"s-1-5-18", false, false},  // exactly the system SID text
      {"S-1-5-18", true, false},
  };
  for (const auto& c : cases) {
    fakeAccounts a;
    a.current = c.sid;
    if (c.fails) a.current_err = base::New("no token");
    EXPECT_EQ(runningAsSystem(a), c.want) << c.sid << c.fails;
  }
  EXPECT_FALSE(runningAsSystem());  // no Windows accounts here
}

TEST(RightsTest, ForegroundAllowed) {
  fakeAccounts user;
  platform::Paths p;
  auto r = foregroundAllowed(p, user);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().text(),
      "sous Windows, l'agent tourne en service (quillbrook install / start). Pour un essai au "
      "premier plan : quillbrook run --state-dir C:\\QuillBrook-essai");
  EXPECT_EQ(i18n::Localize("de", r.error()),
            "unter Windows läuft der Agent als Dienst (quillbrook install / start). Für einen "
            "Versuch im Vordergrund: quillbrook run --state-dir C:\\QuillBrook-essai");
  p.override_dir = true;
  EXPECT_TRUE(foregroundAllowed(p, user));
  fakeAccounts system;
  system.current = "S-1-5-18";
  EXPECT_TRUE(foregroundAllowed(platform::Paths{}, system));
  // Outside Windows a foreground agent is always allowed; on Windows the account
  // running it decides.
  EXPECT_EQ(foregroundAllowed(platform::Paths{}).has_value(),
            !testutil::kWindows || runningAsSystem());
}

TEST(RightsTest, InstallTargetUser) {
  fakeAccounts a;
  auto named = installTargetUser("PC\\marc", a);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->sid, "S-1-5-21-1-2-3-1002");
  EXPECT_EQ(named->full_name, "PC\\marc");

  auto missing = installTargetUser("bob", a);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "utilisateur \"bob\" introuvable : No mapping between account names and security IDs "
            "was done.");
  EXPECT_TRUE(base::Is(missing.error(), a.no_account));

  auto self = installTargetUser("", a);  // the account running the command
  ASSERT_TRUE(self);
  EXPECT_EQ(self->sid, "S-1-5-21-1-2-3-1001");
  EXPECT_EQ(self->full_name, "PC\\lea");

  a.current = "S-1-5-21-9";  // no name found: no name, no error
  self = installTargetUser("", a);
  ASSERT_TRUE(self);
  EXPECT_EQ(self->sid, "S-1-5-21-9");
  EXPECT_EQ(self->full_name, "");

  a.current = "S-1-5-18";
  auto sys = installTargetUser("", a);
  ASSERT_FALSE(sys);
  EXPECT_EQ(sys.error().text(), "lancé sous le compte système : préciser --user DOMAINE\\NOM");
  EXPECT_EQ(i18n::Localize("en", sys.error()),
            "started under the system account: give --user DOMAIN\\NAME");
  // A system account with a name is fine.
  EXPECT_TRUE(installTargetUser("lea", a));

  a.current_err = base::New("no token");
  EXPECT_EQ(installTargetUser("", a).error(), a.current_err);

  EXPECT_EQ(*lookupName("S-1-5-21-1-2-3-1002", a), "PC\\marc");
  EXPECT_FALSE(lookupName("S-1-5-21-7", a));

  // Outside Windows: no owner, or the lookup's error for a name (on Windows the
  // system's accounts answer: agenthost_windows_test).
  if (testutil::kWindows) return;
  auto none = installTargetUser("");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->sid, "");
  auto linux_named = installTargetUser("bob");
  ASSERT_FALSE(linux_named);
  EXPECT_TRUE(base::Is(linux_named.error(), platform::ErrUnsupported()));
}

// Access lists as the system merges them. A new folder inherits the parent's entries.
class fakeAcl final : public aclSystem {
 public:
  base::Result<void> ParseSID(std::string_view sid) override {
    calls.push_back("parse " + std::string(sid));
    if (!sid.starts_with("S-")) return base::Fail(bad_sid);
    return {};
  }
  base::Result<folderAcl> Read(std::string_view path) override {
    calls.push_back("read");
    if (no_list) return base::Fail(platform::WinError(platform::kErrorObjectNotFound));
    auto it = lists.find(std::string(path));
    if (it != lists.end()) return it->second;
    return folderAcl{
        {{"S-1-1-0", 5, 0x1200A9, 3, 1, true}, {"S-1-5-32-544", 5, kFileAllAccess, 3, 1, true}}};
  }
  base::Result<folderAcl> Merge(const folderAcl& acl, std::span<const aclEntry> add) override {
    calls.push_back("merge");
    folderAcl out = acl;
    for (const auto& a : add) {
      bool merged = false;
      for (auto& e : out.entries) {
        if (!e.inherited && e.mode == 1 && e.sid == a.sid) {
          e.rights |= a.rights;
          merged = true;
        }
      }
      if (!merged) out.entries.push_back(a);
    }
    return out;
  }
  base::Result<void> Write(std::string_view path, const folderAcl& acl) override {
    calls.push_back("write");
    if (write_err) return base::Fail(write_err);
    lists[std::string(path)] = acl;
    return {};
  }
  std::map<std::string, folderAcl> lists;
  std::vector<std::string> calls;
  bool no_list = false;
  base::Error bad_sid = base::New("The security ID structure is invalid.");
  base::Error write_err;
};

TEST(RightsTest, SecureDestination) {
  base::TempDir d;
  const std::string root = d.Join("Photos de Léa");
  const std::string photos = ingest::PhotosRoot(root);
  const std::string owner = "S-1-5-21-1-2-3-1001";

  fakeAcl acl;
  ASSERT_TRUE(secureDestination(root, "", &acl));  // no owner: nothing at all
  EXPECT_FALSE(base::Exists(root));
  EXPECT_TRUE(acl.calls.empty());

  ASSERT_TRUE(secureDestination(root, owner, &acl));
  auto st = base::Stat(photos);
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISDIR(st->st_mode));
  if (!testutil::kWindows) {  // no mode bits on Windows
    EXPECT_EQ(st->st_mode & 0777, 0750u);
  }
  EXPECT_EQ(acl.calls, (std::vector<std::string>{"parse " + owner, "parse S-1-5-18",
                                                 "parse S-1-5-32-544", "read", "merge", "write"}));
  folderAcl want{{
      {"S-1-1-0", 5, 0x1200A9, 3, 1, true},
      {"S-1-5-32-544", 5, kFileAllAccess, 3, 1, true},
      {owner, 1, kFileAllAccess, 3, 1, false},
      {"S-1-5-18", 5, kFileAllAccess, 3, 1, false},
      {"S-1-5-32-544", 5, kFileAllAccess, 3, 1, false},
  }};
  EXPECT_EQ(acl.lists[photos], want);

  // Again: the same list.
  ASSERT_TRUE(secureDestination(root, owner, &acl));
  EXPECT_EQ(acl.lists[photos], want);

  // The owner may be the system account: both grants are then typed user, and the
  // merge folds them into one entry.
  fakeAcl sys;
  ASSERT_TRUE(secureDestination(root, "S-1-5-18", &sys));
  ASSERT_EQ(sys.lists[photos].entries.size(), 4u);
  EXPECT_EQ(sys.lists[photos].entries[2], (aclEntry{"S-1-5-18", 1, kFileAllAccess, 3, 1, false}));
}

TEST(RightsTest, SecureDestinationFailures) {
  base::TempDir d;
  {
    fakeAcl acl;  // a SID text that is not one: unchanged, nothing read
    auto r = secureDestination(d.Join("a"), "lea", &acl);
    EXPECT_EQ(r.error(), acl.bad_sid);
    EXPECT_EQ(acl.calls, std::vector<std::string>{"parse lea"});
  }
  {
    fakeAcl acl;
    acl.no_list = true;
    auto r = secureDestination(d.Join("b"), "S-1-5-21-5", &acl);
    EXPECT_EQ(platform::WinErrorCode(r.error()), platform::kErrorObjectNotFound);
  }
  {
    fakeAcl acl;
    acl.write_err = base::New("access denied");
    EXPECT_EQ(secureDestination(d.Join("c"), "S-1-5-21-5", &acl).error(), acl.write_err);
  }
  {
    fakeAcl acl;  // the folder cannot be made
    ASSERT_TRUE(base::WriteFile(d.Join("file"), "x"));
    auto r = secureDestination(d.Join("file"), "S-1-5-21-5", &acl);
    EXPECT_FALSE(r);
    EXPECT_TRUE(acl.calls.empty());
  }
  // Without access lists (Linux) only the folder is made, mode 0750; Windows has
  // access lists (agenthost_windows_test) and no mode bits.
  ASSERT_TRUE(secureDestination(d.Join("e"), "S-1-5-21-5"));
  auto st = base::Stat(ingest::PhotosRoot(d.Join("e")));
  ASSERT_TRUE(st);
  if (!testutil::kWindows) {
    EXPECT_EQ(st->st_mode & 0777, 0750u);
  }
}

// A link planted where the photos folder goes, whether the photos folder is the root's
// own sub-folder or the root itself, is refused before any access list is read or
// written: the folder it points to keeps its rights.
TEST(RightsTest, SecureDestinationRefusesAPlantedLink) {
  base::TempDir d;
  const std::string target = d.Join("systeme");
  ASSERT_TRUE(base::MkdirAll(target, 0700));
  struct Case {
    const char* root;
    const char* link;  // relative to the temporary folder
  };
  for (Case tc : {Case{"dest", "dest/Fernhollow"}, Case{"QuillBrook", "QuillBrook"}}) {
    SCOPED_TRACE(tc.root);
    const std::string root = d.Join(tc.root);
    ASSERT_TRUE(base::MkdirAll(base::DirName(d.Join(tc.link)), 0700));
    QB_SYMLINK_OR_SKIP(target, d.Join(tc.link));
    ASSERT_EQ(ingest::PhotosRoot(root), d.Join(tc.link));
    fakeAcl acl;
    auto r = secureDestination(root, "S-1-5-21-5", &acl);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), d.Join(tc.link) + " est un lien : droits non accordés");
    EXPECT_TRUE(acl.calls.empty());
    EXPECT_EQ(base::Stat(target)->st_mode & 0777, 0700u);
  }
}

}  // namespace
}  // namespace agent
