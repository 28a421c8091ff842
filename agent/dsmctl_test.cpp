// The DSM account's controller over real state folders: which profile it is bound to,
// the folders each kind of account may use, its status without a profile, the rescue
// key, and the accounts and groups of the system's database (fixture files read through
// nss_wrapper in a child run of this test).
#include "agent/dsmctl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/consolectl.h"
#include "agent/dsm_test.h"
#include "base/file.h"
#include "base/path.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "testutil/testutil.h"

namespace agent {
namespace {

using testing::dsmAgent;
using testing::dsmSysFor;
using testing::nssWrapper;

// Run again in a child with nss_wrapper preloaded: the checks below then see the
// fixture's accounts and groups instead of this system's.
TEST(DSMAccountTest, AdministratorsAndHomesFromTheAccountDatabase) {
  // The variable tells the two runs apart. In the parent it is absent, so the parent builds the
  // fixture and reruns itself. In the child it holds the fixture folder, which contains "homes".
  const char* fixture = std::getenv("QB_DSM_NSS_FIXTURE");
  if (!fixture) {
    std::string nss = nssWrapper();
    // An empty path means the preload library was not found. The test is skipped rather than
    // failed, since a child without it would read this system's accounts.
    if (nss.empty()) GTEST_SKIP() << "libnss-wrapper not installed";
    base::TempDir d;
    // Only alice's and bob's DSM homes are made. admin's passwd home is never created, which the
    // home cases below rely on.
    ASSERT_TRUE(base::MkdirAll(d.Join("homes/alice"), 0755));
    ASSERT_TRUE(base::MkdirAll(d.Join("homes/bob"), 0755));
    // boss has a missing home and primary group 101 ("administrators"). alice points at her
    // existing folder, bob at a folder that does not exist, and carol has an empty home field.
    ASSERT_TRUE(base::WriteFile(d.Join("passwd"),
                                "root:x:0:0:root:/root:/bin/sh\n"
                                "admin:x:1024:100::" +
                                    d.Join("homes/admin") + ":/bin/sh\n" +
                                    "boss:x:1025:101::/nowhere:/bin/sh\n"
                                    "alice:x:1026:100::" +
                                    d.Join("homes/alice") + ":/bin/sh\n" +
                                    "bob:x:1027:100::/var/services/homes/bob-gone:/bin/sh\n"
                                    "carol:x:1028:100:::/bin/sh\n"));
    // Group 101 lists only admin as a member; boss belongs through its primary gid, and alice only
    // through "staff".
    ASSERT_TRUE(base::WriteFile(d.Join("group"),
                                "root:x:0:\nusers:x:100:\nadministrators:x:101:admin\n"
                                "staff:x:102:alice,admin\n"));
    // The child reruns this binary through /proc/self/exe, filtered to DSMAccountTest.*. NSS
    // lookups there read the fixture files, and QB_DSM_NSS_FIXTURE both selects the child branch
    // and names the folder.
    auto r =
        testutil::Run({"/proc/self/exe", "--gtest_filter=DSMAccountTest.*"}, "",
                      {"LD_PRELOAD=" + nss, "NSS_WRAPPER_PASSWD=" + d.Join("passwd"),
                       "NSS_WRAPPER_GROUP=" + d.Join("group"), "QB_DSM_NSS_FIXTURE=" + d.path()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // Exit code 0 would also hold if the filter matched nothing or the child skipped. The "1 test"
    // line shows the child branch really ran.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }
  // dsmSysFor needs a folder, but its homes root is replaced right after to point into the
  // fixture.
  base::TempDir unused;
  dsmSysFor sys(unused);
  dsmSys().homes = std::string(fixture) + "/homes/";

  struct Admin {
    std::string account;
    bool want;
  };
  // Admin rights come from the group "administrators", either through its member list or as the
  // primary group. An unknown or empty account name is never an admin.
  for (const Admin& tc : {Admin{"admin", true},   // listed member of "administrators"
                          Admin{"boss", true},    // "administrators" is its own group
                          Admin{"alice", false},  // other groups only
                          Admin{"nobody-here", false}, Admin{"", false}}) {
    SCOPED_TRACE(tc.account);
    EXPECT_EQ(dsmIsAdmin(tc.account), tc.want);
  }

  struct Home {
    std::string account, want;
  };
  const std::string f(fixture);
  // A passwd home that exists wins (alice). If it is missing, the account's folder under the DSM
  // homes root is used when it exists (bob). When neither exists (admin), or the field is empty
  // (carol), or the account is unknown, the result is empty.
  for (const Home& tc : {Home{"alice", f + "/homes/alice"},  // its own, an existing folder
                         Home{"bob", f + "/homes/bob"},      // its own is gone: the DSM homes
                         Home{"admin", ""},                  // neither exists
                         Home{"carol", ""}, Home{"nobody-here", ""}}) {
    SCOPED_TRACE(tc.account);
    EXPECT_EQ(dsmHome(tc.account), tc.want);
  }

  // The controller takes its home through the replaceable lookup.
  dsmAgent a;
  // The admin flag is looked up in the fixture's database rather than fixed, and no restart
  // callback is given.
  auto c = newDSMController(a.p, nullptr, dsmIsAdmin("alice"), "alice");
  // The home lookup is not replaced here, so the controller resolves alice's home through the same
  // fixture as dsmHome.
  EXPECT_EQ(c->home, f + "/homes/alice");
  EXPECT_FALSE(c->isAdmin());
}

// Profiles: the main one owned by alice, another of hers, one of bob's.
struct owned {
  std::string alice2, bob;
};
// Makes alice the owner of the main profile and adds two profiles: one owned by "dsm:ALICE" and
// one by bob. It saves the config and returns the new ids.
owned threeProfiles(const dsmAgent& a) {
  config::Config cfg = a.cfg();
  cfg.target_user_sid = "dsm:alice";
  cfg.target_user_name = "alice";
  owned o;
  // The owner differs from "dsm:alice" only in letter case. Alice still counts as its owner, since
  // she is expected to see two profiles.
  o.alice2 = cfg.AddProfile("Alice 2", "dsm:ALICE", "alice")->id;  // letter case of the owner
  o.bob = cfg.AddProfile("Bob", "dsm:bob", "bob")->id;
  a.save(cfg);
  return o;
}

TEST(DSMControllerTest, BoundToTheAccountsOwnProfilesOnly) {
  dsmAgent a;
  dsmSysFor sys(a.dir);
  // Every account gets an empty home, so no real account folder is consulted.
  dsmHomeFunc = [](std::string_view) { return std::string(); };
  owned o = threeProfiles(a);
  const std::string mainID = a.cfg().agent_id;

  // With no profile asked for, the controller binds to the first of the account's profiles, the
  // main one.
  auto alice = newDSMController(a.p, nullptr, false, "alice");
  EXPECT_EQ(alice->local.profile, mainID);  // the main profile comes first
  auto list = alice->Profiles();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, mainID);
  EXPECT_EQ((*list)[1].ID, o.alice2);

  struct Case {
    std::string name, id, want;
  };
  // Profile ids, unlike owner ids, must match exactly. This upper-cased copy of her own id is
  // refused.
  std::string upper = o.alice2;
  for (char& ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // An id that is not exactly one of the account's own profiles does not fail the call: the
  // controller falls back to dsmNoProfile, and the account name is kept.
  const Case cases[] = {
      {"her second profile", o.alice2, o.alice2},
      {"bob's profile", o.bob, std::string(dsmNoProfile)},
      {"her identifier in capitals", upper, std::string(dsmNoProfile)},
      {"unknown", "0d9c3b52-0000-4000-8000-000000000000", std::string(dsmNoProfile)},
      {"a name, not an identifier", "Alice 2", std::string(dsmNoProfile)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // WithProfile returns the base controller type; the cast reaches the DSM fields checked below.
    auto c = std::dynamic_pointer_cast<dsmController>(alice->WithProfile(tc.id));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->local.profile, tc.want);
    EXPECT_EQ(c->user, "alice");
  }

  // An account that owns nothing: every profile operation fails as unknown.
  auto carol = newDSMController(a.p, nullptr, false, "carol");
  EXPECT_EQ(carol->local.profile, dsmNoProfile);
  EXPECT_TRUE(carol->Profiles()->empty());
  // Without a profile, Profiles gives an empty list while Devices and SetConsolePassword give
  // errors.
  EXPECT_FALSE(carol->Devices());
  EXPECT_FALSE(carol->SetConsolePassword("secret-password"));
  // The refused password leaves the saved main console hash untouched.
  EXPECT_EQ(a.cfg().main_console_hash, "");
}

TEST(DSMControllerTest, FoldersEachAccountMayUse) {
  dsmAgent a;
  dsmSysFor sys(a.dir);
  const std::string home = a.folder("homes/alice");
  ASSERT_TRUE(base::MkdirAll(home + "/sub", 0755));
  ASSERT_TRUE(base::MkdirAll(a.folder("homes/alice2"), 0755));
  ASSERT_TRUE(base::MkdirAll(a.folder("volume1/photos"), 0755));
  ASSERT_TRUE(base::MkdirAll(a.folder("volumeUSB1"), 0755));
  // volume9 is a plain file, so even an admin is refused a path under this volume-like name.
  ASSERT_TRUE(base::WriteFile(a.folder("volume9"), "not a folder"));
  ASSERT_TRUE(base::MkdirAll(a.folder("elsewhere"), 0755));
  const std::string root = a.folder("volume1/photos");

  // The controllers are built by hand with no profile: a user with a home, the same user with a
  // DSM root (withRoot), and an admin copy.
  dsmController user;
  user.local = localController(a.p, true, nullptr, std::string(dsmNoProfile));
  user.user = "alice";
  user.home = home;
  dsmController withRoot = user;
  // With a setup root, each account may also use root/<account>, in addition to its home.
  withRoot.setup = config::DSMSettings{root, false, false};
  dsmController admin = user;
  admin.user = "admin";
  admin.admin = true;

  const std::string homeMsg = "choisir un dossier de votre espace personnel (" + home +
                              "/…) ; un administrateur peut choisir ailleurs";
  const std::string rootMsg = "choisir " + root +
                              "/alice, ou un dossier de votre espace personnel ; un "
                              "administrateur peut choisir ailleurs";
  const std::string adminMsg =
      "choisir un dossier d'un volume du NAS (/volume1/…) ou d'un disque USB (/volumeUSB1/…)";
  struct Case {
    std::string name;
    const dsmController* c;
    std::string folder, want;  // "" when accepted
  };
  // Containment works on path components after ".." is resolved. "alice2" is not inside "alice",
  // and "home/../alice2" leaves home. A trailing slash is accepted, and a folder below home need
  // not exist yet.
  const Case cases[] = {
      {"home", &user, home, ""},
      {"below home, not there yet", &user, home + "/sub/new", ""},
      {"home with a trailing slash", &user, home + "/", ""},
      {"sibling sharing the home's name", &user, a.folder("homes/alice2"), homeMsg},
      {"back out of home", &user, home + "/../alice2", homeMsg},
      {"a volume", &user, root, homeMsg},
      {"relative", &user, "Photos", "donner un chemin complet (par exemple " + home + "/Photos)"},
      {"own folder under the root", &withRoot, root + "/alice", ""},
      {"below it", &withRoot, root + "/alice/2024", ""},
      {"another account's folder", &withRoot, root + "/bob", rootMsg},
      {"the root itself", &withRoot, root, rootMsg},
      {"home still allowed", &withRoot, home + "/sub", ""},
      {"relative, with a root", &withRoot, "x",
       "donner un chemin complet (par exemple " + root + "/alice)"},
      {"admin: a volume itself", &admin, a.folder("volume1"), ""},
      {"admin: a USB volume", &admin, a.folder("volumeUSB1") + "/photos", ""},
      {"admin: the DSM homes", &admin, a.folder("homes/bob/x"), ""},
      {"admin: a volume-like file", &admin, a.folder("volume9") + "/x", adminMsg},
      {"admin: elsewhere", &admin, a.folder("elsewhere"), adminMsg},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = tc.c->checkDest(tc.folder);
    if (tc.want.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      // The refusals are compared as full French text.
      EXPECT_EQ(i18n::Localize("fr", r.error()), tc.want);
    }
  }
  // The relative-path refusal is plain French; the others follow the reader's language.
  EXPECT_EQ(i18n::Localize("en", user.checkDest("x").error()),
            "donner un chemin complet (par exemple " + home + "/Photos)");
  EXPECT_NE(i18n::Localize("en", admin.checkDest("/x").error()), adminMsg);

  // The chooser lists the roots: volumes for the administrator, the home otherwise.
  folderList vols = admin.Browse("");
  std::vector<std::string> paths;
  for (const folderEntry& e : vols.Entries)
    paths.push_back(e.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{a.folder("volume1"), a.folder("volumeUSB1")}));
  EXPECT_EQ(user.Browse("").Dir, home);
  dsmController homeless = user;
  homeless.home.clear();
  // With no home and no setup root there is nothing to list, so Browse reports this error instead.
  EXPECT_EQ(homeless.Browse("").Err, i18n::D("aucun dossier disponible pour ce compte (service "
                                             "de dossier personnel de DSM désactivé ?)"));
}

TEST(DSMControllerTest, StatusWithoutProfileAndTheRescueKey) {
  dsmAgent a;
  dsmSysFor sys(a.dir);
  const std::string home = a.folder("homes/alice");
  ASSERT_TRUE(base::MkdirAll(home, 0755));
  // The lookup returns this folder for any account.
  dsmHomeFunc = [&](std::string_view) { return home; };

  auto alice = newDSMController(a.p, nullptr, false, "alice");
  auto admin = newDSMController(a.p, nullptr, true, "admin");
  auto st = alice->Status();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Running);
  // Without a profile the agent still reports running. The destination it proposes is home +
  // "/Photos", and it has no profile id.
  EXPECT_TRUE(st->NoProfile);
  // Before a DSM root exists, a non-admin is told to wait (DSMWait) while an admin is asked to set
  // it up (DSMSetup).
  EXPECT_FALSE(st->DSMSetup);
  EXPECT_TRUE(st->DSMWait);
  EXPECT_EQ(st->Dest, home + "/Photos");
  EXPECT_EQ(st->AgentID, a.cfg().agent_id);
  EXPECT_EQ(st->ProfileID, "");
  auto ad = admin->Status();
  ASSERT_TRUE(ad);
  EXPECT_TRUE(ad->DSMSetup);
  EXPECT_FALSE(ad->DSMWait);

  config::Config cfg = a.cfg();
  // Once a root is saved, neither flag is set, and every account is proposed root/<account>, here
  // root/x.
  cfg.dsm = config::DSMSettings{a.folder("volume1/photos"), false, false};
  a.save(cfg);
  for (bool isAdmin : {false, true}) {
    auto s = newDSMController(a.p, nullptr, isAdmin, "x")->Status();
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->DSMSetup);
    EXPECT_FALSE(s->DSMWait);
    EXPECT_EQ(s->Dest, a.folder("volume1/photos") + "/x");
  }

  // The rescue key: never for an account that is not an administrator.
  const std::string before = *base::ReadFile(base::JoinPath(a.p.config, "agent.json"));
  // A non-admin gets no file, only the localized refusal.
  ctlBackup b = alice->ExportKey("a long enough passphrase");
  EXPECT_TRUE(b.File.empty());
  ASSERT_TRUE(b.Err);
  EXPECT_EQ(i18n::Localize("fr", b.Err),
            "la clé de secours se télécharge depuis un compte administrateur du NAS");
  EXPECT_EQ(*base::ReadFile(base::JoinPath(a.p.config, "agent.json")), before);
}

TEST(DSMControllerTest, CreateProfileInTheAccountsFolder) {
  dsmAgent a;
  dsmSysFor sys(a.dir);
  // With no home, the new profile can only go under the DSM root.
  dsmHomeFunc = [](std::string_view) { return std::string(); };
  const std::string root = a.folder("volume1/photos");
  ASSERT_TRUE(base::MkdirAll(root, 0755));
  config::Config cfg = a.cfg();
  cfg.dsm = config::DSMSettings{root, false, false};
  a.save(cfg);
  int restarts = 0;
  // The callback counts restart requests; one profile creation must ask for exactly one.
  auto alice = newDSMController(
      a.p, [&] { ++restarts; }, false, "alice");

  // An empty name and folder default to the account name and to root/<account>, and that folder is
  // created.
  auto made = alice->CreateProfile("", "");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->Name, "alice");
  EXPECT_EQ(made->Dest, root + "/alice");
  EXPECT_TRUE(base::Exists(root + "/alice"));
  // The new profile is owned by "dsm:alice", with owner name "alice".
  auto owners = a.cfg().OwnedBy("dsm:alice");
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[0].owner_name, "alice");
  EXPECT_EQ(restarts, 1);

  // Another account's folder is refused before anything is made.
  auto other = alice->CreateProfile("Autre", root + "/bob");
  ASSERT_FALSE(other);
  EXPECT_FALSE(base::Exists(root + "/bob"));
}

TEST(DSMControllerTest, PermissionRefusalsExplainedInDSMsWords) {
  // An empty error stays empty.
  EXPECT_FALSE(dsmPermHint(base::Error{}));
  base::Error other = base::New("disque plein");
  // An error that is not a permission refusal passes through unchanged.
  EXPECT_EQ(dsmPermHint(other).text(), "disque plein");

  // The hint recognizes an EACCES wrapped with %w. It keeps the original text first, stays
  // matchable as ErrPermission, and appends an explanation in the reader's language that names
  // DSM's group settings.
  base::Error denied = base::Errorf("mkdir /volume1/x: %w", base::Errno(EACCES));
  base::Error hinted = dsmPermHint(denied);
  EXPECT_TRUE(base::Is(hinted, base::ErrPermission()));
  const std::string fr = i18n::Localize("fr", hinted);
  EXPECT_TRUE(
      fr.starts_with("mkdir /volume1/x: permission denied. Fernhollow n'a pas encore le "
                     "droit d'écrire ici"))
      << fr;
  EXPECT_NE(fr.find("« Utilisateurs internes du système » › QuillBrook"), std::string::npos);
  EXPECT_NE(i18n::Localize("en", hinted).find("may not write here yet"), std::string::npos);
}

}  // namespace
}  // namespace agent
