// The profiles and profile commands run as the built program on a state folder.
#include "agent/profilecmds.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/devicecmds.h"
#include "agent/testprog_test.h"
#include "base/file.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "lan/devices.h"

namespace agent {
namespace {

using testing::runProgram;

// Builds a temporary state folder "etat" with resolved paths, its directories and a created
// configuration.
struct Agent {
  base::TempDir dir;
  std::string state = dir.Join("etat");
  platform::Paths p = *platform::Resolve(state);

  Agent() {
    EXPECT_TRUE(p.MkdirAll());
    EXPECT_TRUE(config::LoadOrCreate(p.config));
  }
  testutil::RunResult run(std::vector<std::string> args) {
    // The state flag goes right after the command word; e.g. {"profiles"} becomes {"profiles",
    // "--state-dir", state}.
    args.insert(args.begin() + 1, {"--state-dir", state});
    return runProgram(args);
  }
  // Read from disk on every call, so it sees what the child process saved.
  config::Config cfg() { return *config::Load(p.config); }
  // A phone paired into the profile ("" for the main one).
  lan::Device pair(std::string_view name, std::string_view profile = "") {
    auto reg = openDevices(p);
    EXPECT_TRUE(reg) << reg.error().text();
    // A token key is set on the registry before the pairing code is made and used.
    reg->SetTokenKey("k3y-for-device-tokens-0123456789");
    // A code made for the profile, redeemed with Pair, yields a device attached to that profile;
    // the code result is used without a check.
    auto code = reg->NewPairCodeFor(profile);
    auto paired = reg->Pair(code->code, name);
    EXPECT_TRUE(paired) << paired.error().text();
    return paired->device;
  }
  lan::Device device(std::string_view id) {
    auto reg = openDevices(p);
    auto all = reg->List();
    for (const lan::Device& d : *all)
      if (d.ID == id) return d;
    // An unknown id gives a default-built Device.
    return {};
  }
};

TEST(ProfilesTest, FreshAgentThenDevicesAndTheWaitingLine) {
  Agent a;
  auto r = a.run({"profiles"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string id = a.cfg().agent_id;
  // The columns are padded by alignColumns, with two spaces between them.
  EXPECT_EQ(r.out,
            "IDENTIFIANT                           NOM        COMPTE             "
            "DOSSIER              APPAREILS\n" +
                id + "  Principal  (administrateurs)  (pas encore choisi)  0\n");

  ASSERT_EQ(a.run({"profile", "add", "Alice"}).exit_code, 0);
  const std::string alice = a.cfg().profiles.at(0).id;
  // Pixel counts for the main profile, Galaxy for Alice, Vieux is revoked and not counted, and
  // Perdu has no profile and waits.
  a.pair("Pixel");          // the main profile
  a.pair("Galaxy", alice);  // Alice's
  const lan::Device old = a.pair("Vieux", alice);
  ASSERT_TRUE(openDevices(a.p)->Revoke(old.ID));
  a.pair("Perdu", lan::kUnassignedProfile);

  r = a.run({"profiles"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(id + "  Principal"), std::string::npos) << r.out;
  // The main row ends in count 1 and Alice's row follows it.
  EXPECT_NE(r.out.find("  1\n" + alice + "  Alice"), std::string::npos) << r.out;
  // Alice has no folder yet and a count of 1, and the waiting line follows straight after.
  EXPECT_NE(r.out.find("(pas encore choisi)  1\n⚠ 1 appareil(s) à rattacher à un profil (clé "
                       "restaurée) : « quillbrook profile assign <profil> <appareil> »\n"),
            std::string::npos)
      << r.out;
}

TEST(ProfileTest, AddRenameRemoveAndTheirRefusals) {
  Agent a;
  // The padded name is stored trimmed, and --dest after the name is accepted.
  auto r = a.run({"profile", "add", "  Alice  ", "--dest", a.dir.Join("alice")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  config::Config c = a.cfg();
  ASSERT_EQ(c.profiles.size(), 1u);
  EXPECT_EQ(c.profiles[0].name, "Alice");
  EXPECT_EQ(c.profiles[0].dest_dir, a.dir.Join("alice"));
  // No folder hint is printed when --dest was given.
  EXPECT_EQ(r.out.find("Choisir son dossier"), std::string::npos);
  EXPECT_NE(r.out.find("Profil « Alice » créé (" + c.profiles[0].id + ").\n"), std::string::npos);
  EXPECT_NE(r.out.find("Appairer son appareil : quillbrook pair --profile \"Alice\"\n"),
            std::string::npos);

  ASSERT_EQ(a.run({"profile", "add", "Bob"}).exit_code, 0);
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  const Refusal refusals[] = {
      {{"profile", "add", "alice"},
       "quillbrook profile : config: le profil \"Alice\" existe déjà\n"},
      // A rename follows the rules of a new name: trimmed, not empty, not another's.
      {{"profile", "rename", "Bob", "ALICE"},
       "quillbrook profile : config: le profil \"Alice\" existe déjà\n"},
      {{"profile", "rename", "Bob", "   "},
       "quillbrook profile : config: nom de profil vide ou trop long (64 caractères au plus)\n"},
      {{"profile", "rename", "Bob", std::string(65, 'b')},
       "quillbrook profile : config: nom de profil vide ou trop long (64 caractères au plus)\n"},
      {{"profile", "remove", "Principal"},
       "quillbrook profile : config: le profil principal ne peut pas être retiré\n"},
  };
  for (const Refusal& f : refusals) {
    // Comparing the file's bytes before and after each refusal shows that nothing was saved.
    const std::string before = *base::ReadFile(a.p.config + "/agent.json");
    r = a.run(f.args);
    EXPECT_EQ(r.exit_code, 1) << f.args[2];
    EXPECT_EQ(r.err, f.err);
    EXPECT_EQ(*base::ReadFile(a.p.config + "/agent.json"), before);
  }

  // Renaming to its own name in another case is allowed; the name is trimmed.
  r = a.run({"profile", "rename", "bob", " BOB "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Profil renommé « BOB ».\n", 0), 0u) << r.out;

  // A profile with an active phone is kept unless forced; the phone then waits.
  const lan::Device phone = a.pair("Pixel", a.cfg().profiles[1].id);
  r = a.run({"profile", "remove", "BOB"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("1 appareil(s) envoient encore vers ce profil"), std::string::npos) << r.err;
  r = a.run({"profile", "remove", "BOB", "--force"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(a.cfg().profiles.size(), 1u);
  // After the forced removal the phone waits for a profile.
  EXPECT_EQ(a.device(phone.ID).ProfileID, lan::kUnassignedProfile);

  // Assigning it to the main profile stores an empty profile on the device.
  r = a.run({"profile", "assign", "Principal", "Pixel"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "L'appareil \"Pixel\" envoie désormais vers le profil « Principal ».\n");
  EXPECT_EQ(a.device(phone.ID).ProfileID, "");
}

TEST(ProfileTest, AmbiguousDeviceUsageAndStaleBackup) {
  Agent a;
  const lan::Device first = a.pair("Pixel");
  // The second phone's name equals the first one's ID, so the key matches both phones.
  a.pair(first.ID);  // a second phone named after the first one's identifier
  auto r = a.run({"profile", "assign", "Principal", first.ID});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "quillbrook profile : plusieurs appareils portent ce nom : utiliser l'identifiant\n");
  // An unknown device name exits 1.
  EXPECT_EQ(a.run({"profile", "assign", "Principal", "Inconnu"}).exit_code, 1);

  for (const std::vector<std::string>& bad : {std::vector<std::string>{"profile", "add"},
                                              {"profile", "add", "A", "B"},
                                              {"profile", "nouveau", "A"}}) {
    EXPECT_EQ(a.run(bad).exit_code, 2) << bad.back();
  }

  config::Config c = a.cfg();
  // A recorded export time makes the next change mark the backup as stale.
  c.key_exported_at = base::Time::Now();
  ASSERT_TRUE(config::Save(a.p.config, c));
  ASSERT_EQ(a.run({"profile", "add", "Alice"}).exit_code, 0);
  EXPECT_TRUE(a.cfg().backup_stale);
}

// Two commands adding profiles at the same time keep each other's profiles.
TEST(ProfileTest, ConcurrentAddsAreAllKept) {
  Agent a;
  // Each of two threads runs the program twenty times.
  auto adds = [&](std::string prefix) {
    for (int i = 1; i <= 20; ++i) {
      auto r = testing::runProgram(
          {"profile", "--state-dir", a.state, "add", prefix + std::to_string(i)});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      // Stops at the first failure, which avoids a repeated error for each remaining add.
      if (r.exit_code != 0) return;
    }
  };
  std::thread first(adds, "A");
  adds("B");
  first.join();
  // 2 × 20 adds; a write lost between load and save would leave fewer than 40 profiles.
  EXPECT_EQ(a.cfg().profiles.size(), 40u);
}

}  // namespace
}  // namespace agent
