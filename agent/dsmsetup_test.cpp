// The DSM setup over real folders: the wizard's proposals, the account list, moving
// the photos of profiles that used the root, profiles for accounts, and the access
// lists set through a script in place of DSM's "synoacltool".
#include "agent/dsmsetup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/consolectl.h"
#include "agent/dsm_test.h"
#include "agent/dsmctl.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "i18n/i18n.h"
#include "ingest/destination.h"

namespace agent {
namespace {

using testing::dsmAgent;
using testing::dsmSysFor;
using testing::writeScript;

// The access-list tool: each call is logged; a call on a folder whose name holds
// "fail" fails with a message.
void aclTool(const dsmAgent& a) {
  writeScript(dsmSys().acltool, "echo \"$*\" >> '" + a.folder("acl.log") +
                                    "'\n"
                                    "case \"$2\" in *fail*) echo boom; echo 'no such acl' >&2; "
                                    "exit 3 ;; esac\n");
}

std::string aclLog(const dsmAgent& a) {
  auto l = base::ReadFile(a.folder("acl.log"));
  (void)base::Remove(a.folder("acl.log"));
  return l ? *l : std::string();
}

// The account the agent runs as, as the tool is told.
std::string me() {
  return std::string(base::TrimSpace(testutil::Run({"id", "-un"}).out));
}

dsmController adminOf(const dsmAgent& a, std::function<void()> restart = nullptr) {
  auto c = newDSMController(a.p, std::move(restart), true, "admin");
  return *c;
}

TEST(DSMWizardTest, AccountsAndTheProposedRoot) {
  dsmAgent a;
  dsmSysFor sys(a.dir);
  const std::string homes = dsmSys().homes;
  ASSERT_TRUE(base::WriteFile(
      dsmSys().passwd,
      "root:x:0:0:root:/root:/bin/sh\n"
      "zoe:x:1030:100::" +
          homes + "zoe:/bin/sh\n" + "alice:x:1026:100::" + homes + "alice:/bin/sh\n" +
          "Élodie Martin:x:1031:100::" + homes + "elodie:/bin/sh\n" +
          "system:x:1023:100::" + homes + "system:/bin/sh\n" +              // identifier below 1024
          "outside:x:1040:100::/home/outside:/bin/sh\n" +                   // home elsewhere
          std::string(65, 'l') + ":x:1041:100::" + homes + "l:/bin/sh\n" +  // name too long
          "bad/name:x:1042:100::" + homes + "b:/bin/sh\n" + "short:x:1043:100:" + homes +
          "short\n" +  // six fields
          "\n"));
  EXPECT_EQ(dsmAccounts(), (std::vector<std::string>{"alice", "zoe", "Élodie Martin"}));

  // No volume holds a root yet: FernHollow on the first volume, made or not.
  EXPECT_EQ(dsmDefaultRoot(), a.folder("volume1/FernHollow"));
  ASSERT_TRUE(base::MkdirAll(a.folder("volume2/FernHollow"), 0755));
  EXPECT_EQ(dsmDefaultRoot(), a.folder("volume2/FernHollow"));
  ASSERT_TRUE(base::MkdirAll(a.folder("volume3/QuillBrook"), 0755));
  EXPECT_EQ(dsmDefaultRoot(), a.folder("volume3/QuillBrook"));  // that name first
  ASSERT_TRUE(base::MkdirAll(a.folder("volume1/QuillBrook"), 0755));
  EXPECT_EQ(dsmDefaultRoot(), a.folder("volume1/QuillBrook"));  // volumes in order

  dsmController admin = adminOf(a);
  auto w = admin.Wizard("");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Root, a.folder("volume1/QuillBrook"));
  EXPECT_EQ(w->Accounts, dsmAccounts());
  EXPECT_EQ(w->Me, "admin");
  EXPECT_EQ(admin.Wizard("/volume1/ailleurs")->Root, "/volume1/ailleurs");
  EXPECT_FALSE(newDSMController(a.p, nullptr, false, "alice")->Wizard(""));

  // The account file cannot be read: nobody is listed.
  ASSERT_TRUE(base::Remove(dsmSys().passwd));
  EXPECT_TRUE(dsmAccounts().empty());
}

TEST(DSMSetupTest, MovesTheRootsPhotosCreatesProfilesAndSetsAccessLists) {
  dsmAgent a;
  dsmSysFor sys(a.dir);
  dsmHomeFunc = [](std::string_view) { return std::string(); };
  aclTool(a);
  const std::string homes = dsmSys().homes;
  ASSERT_TRUE(base::WriteFile(
      dsmSys().passwd, "admin:x:1024:100::" + homes + "admin:/bin/sh\n" + "alice:x:1026:100::" +
                           homes + "alice:/bin/sh\n" + "bob:x:1027:100::" + homes +
                           "bob:/bin/sh\n" + "failing:x:1028:100::" + homes + "f:/bin/sh\n"));
  const std::string root = a.folder("volume1/photos");
  ASSERT_TRUE(base::MkdirAll(root + "/2024/06", 0755));
  ASSERT_TRUE(base::WriteFile(root + "/2024/06/a.jpg", "jpeg"));
  ASSERT_TRUE(base::MkdirAll(root + "/@eaDir", 0755));
  ASSERT_TRUE(base::MkdirAll(root + "/#recycle", 0755));
  // The main profile (no DSM owner) and one of alice's both used the root itself.
  config::Config cfg = a.cfg();
  cfg.dest_dir = root;
  auto alices = cfg.AddProfile("Photos d'Alice", "dsm:alice", "alice");
  alices->dest_dir = root;
  ASSERT_TRUE(cfg.UpdateProfile(*alices));
  a.save(cfg);

  // Not for an account that is not an administrator: nothing changes.
  const std::string before = *base::ReadFile(base::JoinPath(a.p.config, "agent.json"));
  dsmSetupResult refused =
      newDSMController(a.p, nullptr, false, "alice")->Setup(root, true, true, {"alice"});
  ASSERT_TRUE(refused.Err);
  EXPECT_EQ(i18n::Localize("fr", refused.Err), "réservé aux administrateurs du NAS");
  EXPECT_EQ(*base::ReadFile(base::JoinPath(a.p.config, "agent.json")), before);

  // A root outside the volumes is refused.
  EXPECT_TRUE(adminOf(a).Setup(a.folder("elsewhere"), true, true, {}).Err);
  EXPECT_FALSE(a.cfg().dsm);

  int restarts = 0;
  dsmController admin = adminOf(a, [&] { ++restarts; });
  dsmSetupResult res = admin.Setup(root + "/", true, true, {"bob", "ghost", "alice", "failing"});
  ASSERT_FALSE(res.Err) << res.Err.text();
  EXPECT_GE(restarts, 1);

  config::Config now = a.cfg();
  ASSERT_TRUE(now.dsm);
  EXPECT_EQ(now.dsm->root, root);  // stored cleaned
  EXPECT_TRUE(now.dsm->auto_profiles);
  EXPECT_TRUE(now.dsm->private_folders);

  // The main profile's photos went to the administrator's folder, DSM's own entries
  // stayed; alice's profile found nothing more to move into hers.
  EXPECT_EQ(now.dest_dir, root + "/admin");
  EXPECT_TRUE(base::Exists(root + "/admin/2024/06/a.jpg"));
  EXPECT_TRUE(base::Exists(root + "/@eaDir"));
  EXPECT_TRUE(base::Exists(root + "/#recycle"));
  EXPECT_EQ(now.Profile(alices->id)->dest_dir, root + "/alice");
  EXPECT_TRUE(base::Exists(root + "/alice"));

  // bob and "failing" got profiles in their folders; ghost is no DSM account, alice
  // already had one.
  EXPECT_EQ(res.Created, (std::vector<std::string>{"bob", "failing"}));
  ASSERT_EQ(now.OwnedBy("dsm:bob").size(), 1u);
  EXPECT_EQ(now.OwnedBy("dsm:bob")[0].dest_dir, root + "/bob");
  EXPECT_EQ(now.OwnedBy("dsm:alice").size(), 1u);

  const std::string agent = me();
  const std::string all = ":allow:rwxpdDaARWcCo:fd--";
  auto rules = [&](const std::string& d, const std::string& who) {
    return "-add " + d + " user:" + who + all + "\n-add " + d + " user:" + agent + all + "\n-add " +
           d + " group:administrators" + all + "\n-del-archive " + d + " is_inherit\n";
  };
  // The main profile has no DSM owner: left alone. The failing folder's first command
  // failed and ended its commands.
  EXPECT_EQ(aclLog(a), rules(root + "/alice", "alice") + rules(root + "/bob", "bob") + "-add " +
                           root + "/failing user:failing" + all + "\n");
  // Notes in the agent's own language.
  const std::vector<std::string> notes = {
      i18n::D("Le profil « %s » utilisait %s : ses photos sont maintenant dans %s.", "Principal",
              root, root + "/admin"),
      i18n::D("Le profil « %s » utilisait %s : ses photos sont maintenant dans %s.",
              "Photos d'Alice", root, root + "/alice"),
      i18n::D("Droits de %s non posés (%s %s : %v %s) : les régler dans File Station (Propriétés "
              "› Autorisations).",
              root + "/failing", "synoacltool", "-add", "exit status 3", "boom\nno such acl"),
  };
  EXPECT_EQ(res.Notes, notes);
}

// A later setup finds other profiles' folders inside the root, and a profile whose
// folder holds another account's: neither is moved nor given other rights.
TEST(DSMSetupTest, ALaterSetupLeavesOtherProfilesFoldersAlone) {
  dsmAgent a;
  dsmSysFor sys(a.dir);
  dsmHomeFunc = [](std::string_view) { return std::string(); };
  aclTool(a);
  const std::string root = a.folder("volume1/photos");
  ASSERT_TRUE(base::MkdirAll(root + "/bob/2023", 0755));
  ASSERT_TRUE(base::MkdirAll(root + "/carol", 0755));
  ASSERT_TRUE(base::WriteFile(root + "/new.jpg", "jpeg"));
  config::Config cfg = a.cfg();
  cfg.dest_dir = root;  // set back to the root after a first setup
  cfg.target_user_sid = "dsm:admin";
  cfg.dsm = config::DSMSettings{root, false, true};
  auto bob = cfg.AddProfile("Bob", "dsm:bob", "bob");
  bob->dest_dir = root + "/bob";
  ASSERT_TRUE(cfg.UpdateProfile(*bob));
  auto carol = cfg.AddProfile("Carol", "dsm:carol", "carol");
  carol->dest_dir = root + "/carol";
  ASSERT_TRUE(cfg.UpdateProfile(*carol));
  // Dave chose the whole volume, which holds bob's and carol's folders.
  auto dave = cfg.AddProfile("Dave", "dsm:dave", "dave");
  dave->dest_dir = a.folder("volume1");
  ASSERT_TRUE(cfg.UpdateProfile(*dave));
  a.save(cfg);

  dsmSetupResult res = adminOf(a).Setup(root, false, true, {});
  ASSERT_FALSE(res.Err) << res.Err.text();
  config::Config now = a.cfg();
  EXPECT_EQ(now.dest_dir, root + "/admin");
  EXPECT_TRUE(base::Exists(root + "/admin/new.jpg"));
  EXPECT_TRUE(base::Exists(root + "/bob/2023"));
  EXPECT_TRUE(base::Exists(root + "/carol"));
  EXPECT_FALSE(base::Exists(root + "/admin/bob"));
  EXPECT_EQ(now.Profile(bob->id)->dest_dir, root + "/bob");

  const std::string log = aclLog(a);
  EXPECT_EQ(log.find(" " + a.folder("volume1") + " "), std::string::npos) << log;
  EXPECT_NE(log.find("-add " + root + "/bob user:bob:"), std::string::npos) << log;
  EXPECT_NE(log.find("-add " + root + "/admin user:admin:"), std::string::npos) << log;
  EXPECT_NE(std::find(res.Notes.begin(), res.Notes.end(),
                      i18n::D("Droits de %s non posés : ce dossier contient celui d'un autre "
                              "profil.",
                              a.folder("volume1"))),
            res.Notes.end());

  // With private folders off, no access list is touched at all.
  EXPECT_FALSE(adminOf(a).Setup(root, false, false, {}).Err);
  EXPECT_EQ(aclLog(a), "");
}

TEST(DSMSetupTest, AutomaticProfileAtTheFirstSignIn) {
  dsmAgent a;
  dsmSysFor sys(a.dir);
  dsmHomeFunc = [](std::string_view) { return std::string(); };
  aclTool(a);
  const std::string root = a.folder("volume1/photos");
  ASSERT_TRUE(base::MkdirAll(root, 0755));

  // No DSM settings, then settings without automatic profiles: nothing is made.
  EXPECT_FALSE(newDSMController(a.p, nullptr, false, "alice")->autoProfile().second);
  config::Config cfg = a.cfg();
  cfg.dsm = config::DSMSettings{root, false, true};
  a.save(cfg);
  EXPECT_FALSE(newDSMController(a.p, nullptr, false, "alice")->autoProfile().second);
  EXPECT_TRUE(a.cfg().OwnedBy("dsm:alice").empty());

  cfg = a.cfg();
  cfg.dsm->auto_profiles = true;
  a.save(cfg);
  // A controller of another kind gets nothing.
  EXPECT_FALSE(dsmAutoProfile(std::make_shared<localController>(a.p, true, nullptr, "")));
  auto bound = std::dynamic_pointer_cast<dsmController>(
      dsmAutoProfile(newDSMController(a.p, nullptr, false, "alice")));
  ASSERT_TRUE(bound);
  auto owned = a.cfg().OwnedBy("dsm:alice");
  ASSERT_EQ(owned.size(), 1u);
  EXPECT_EQ(bound->local.profile, owned[0].id);
  EXPECT_EQ(owned[0].dest_dir, root + "/alice");
  EXPECT_NE(aclLog(a).find("-add " + root + "/alice user:alice:"), std::string::npos);

  // The next sign-in finds it: nothing more is made.
  auto again = newDSMController(a.p, nullptr, false, "alice");
  EXPECT_EQ(again->local.profile, owned[0].id);
  EXPECT_FALSE(again->autoProfile().second);
  EXPECT_FALSE(dsmAutoProfile(again));
  EXPECT_EQ(a.cfg().OwnedBy("dsm:alice").size(), 1u);
}

}  // namespace
}  // namespace agent
