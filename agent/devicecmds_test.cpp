// Pairing, devices and the trash: the controller's operations over a real registry and
// real libraries, and the commands pair, devices, revoke, resend and trash of the built
// program, read back with zbarimg and qrencode, and a whole pairing of the running
// agent with curl as the phone and Debian's age sealing its photos.
#include "agent/devicecmds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "agent/child_test.h"
#include "agent/qrcode_test.h"
#include "agent/relayglue.h"
#include "agent/routing.h"
#include "agent/runagent.h"
#include "agent/testprog_test.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "crypto/keys.h"
#include "ingest/errors.h"
#include "ingest/testfixture.h"
#include "lan/devices.h"
#include "protocol/envelope.h"
#include "protocol/ids.h"
#include "relay/links.h"
#include "relay/testing/fakerelay.h"
#include "testutil/testutil.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::runProgram;

// Searching for an empty `what` always succeeds, because find of an empty view returns 0.
bool has(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}

// A prepared agent (keys, configuration) listening on loopback at a port that was
// free, with a main profile and Alice's, each with a photos folder.
struct agentFixture {
  // Members initialize in declaration order, so dir must precede state and state must precede
  // paths. Each initializer reads the member declared before it.
  base::TempDir dir;
  std::string state = dir.Join("etat");
  platform::Paths paths = *platform::Resolve(state);
  config::Config cfg;
  config::Profile alice;
  std::shared_ptr<const crypto::AgentKeys> keys;
  // The port is only known to be free when the fixture is built. The constructor copies it into
  // cfg, and the pair command and listening() later read it back from there.
  int port = testutil::FreePort();

  // Passing false leaves out the second profile. The pair command then prints no profile line, and
  // the end-to-end test has the main profile only.
  explicit agentFixture(bool withAlice = true) {
    auto prepared = prepareAgent(paths);
    EXPECT_TRUE(prepared) << prepared.error().text();
    // prepareAgent writes folders, configuration and keys under the state folder. The fixture
    // keeps the returned cfg and key set, so tests can compare payload fields against them.
    cfg = prepared->cfg;
    keys = prepared->keys;
    cfg.listen_host = "127.0.0.1";
    cfg.port = port;
    EXPECT_TRUE(setDestination(paths, cfg, false, "", dir.Join("principal")));
    if (withAlice) {
      alice = *cfg.AddProfile("Alice", "", "");
      EXPECT_TRUE(setDestination(paths, cfg, false, "Alice", dir.Join("alice")));
      // Re-read the profile after setDestination, because the copy from AddProfile was taken
      // before the photos folder was set on it.
      alice = *cfg.Profile(alice.id);
    }
    // Nothing reaches disk before this save, so the program and the controllers, which load the
    // configuration themselves, see the loopback listener, the port and both destinations only
    // from here on.
    save();
  }
  // Any test that changes cfg must call save before a controller or a run of the program, or they
  // will read the older file.
  void save() { EXPECT_TRUE(config::Save(paths.config, cfg)); }

  // Each call opens a new registry handle, so it sees whatever other handles or a child process
  // wrote. The token key from the fixture's key set is set on every handle before it is used.
  lan::Devices registry() const {
    auto d = openDevices(paths);
    EXPECT_TRUE(d) << d.error().text();
    d->SetTokenKey(keys->TokenKey());
    return std::move(*d);
  }
  // Issues a pair code bound to the profile and redeems it at once. An empty profile string puts
  // the device in the main profile, whose ProfileID is stored as "".
  lan::Device pair(const std::string& profile, const std::string& name) const {
    lan::Devices reg = registry();
    auto code = reg.NewPairCodeFor(profile);
    EXPECT_TRUE(code);
    auto p = reg.Pair(code->code, name);
    EXPECT_TRUE(p) << p.error().text();
    return p->device;
  }
  // A plain scan of the whole list, revoked devices included. On a miss it records a failure and
  // returns a default Device, so the test can go on to its other checks.
  lan::Device get(const std::string& id) const {
    auto all = registry().List();
    EXPECT_TRUE(all);
    for (const lan::Device& d : *all) {
      if (d.ID == id) return d;
    }
    ADD_FAILURE() << "no device " << id;
    return {};
  }
  // An empty profile means the main profile. Each call builds a new controller that reads
  // configuration and registry from disk.
  localController ctl(const std::string& profile = "") const {
    return localController(paths, false, nullptr, profile);
  }
  // Runs the sqlite3 command line and trims trailing newlines, so a one-row result compares as a
  // plain string. Columns come back joined by sqlite3's default "|" separator.
  std::string sql(const std::string& db, const std::string& query) const {
    auto r = testutil::Run({"sqlite3", db}, query);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return std::string(base::Trim(r.out, "\n"));
  }
  // The state option goes right after the command word, so ["pair", "--png", X] becomes ["pair",
  // "--state-dir", S, "--png", X]; args must therefore hold at least the command. Stdout is split
  // on newlines, so output ending in "\n" yields a last empty element.
  std::vector<std::string> run(std::vector<std::string> args, int want,
                               std::string* err = nullptr) const {
    args.insert(args.begin() + 1, {"--state-dir", state});
    auto r = runProgram(args);
    EXPECT_EQ(r.exit_code, want) << base::JoinStrings(args, " ") << "\n" << r.out << r.err;
    if (err) *err = r.err;
    return base::Split(r.out, "\n");
  }
  // Joining the split lines back gives exactly the program's stdout.
  std::string runOut(std::vector<std::string> args, int want, std::string* err = nullptr) const {
    return base::JoinStrings(run(std::move(args), want, err), "\n");
  }
};

// ---- pairing ---------------------------------------------------------------------

TEST(PairingTest, PayloadAddressesNameAndCode) {
  QB_REQUIRE_PROGRAM("sqlite3");
  struct Case {
    std::string host;
    int64_t port;
    std::vector<std::string> local;  // what the computer's addresses would be
    std::vector<std::string> want;
  } cases[] = {
      {"127.0.0.1", 0, {"192.168.1.5:47820"}, {"127.0.0.1:47820"}},
      {"::1", 40000, {}, {"[::1]:40000"}},
      // A host name is no address for a phone.
      {"localhost", 70000, {}, {"127.0.0.1:47820"}},
      {"",
       47830,
       {"192.168.1.5:47830", "[fd00::5]:47830"},
       {"192.168.1.5:47830", "[fd00::5]:47830"}},
      {"0.0.0.0",
       0,
       {"10.0.0.1:47820", "10.0.0.2:47820", "10.0.0.3:47820", "10.0.0.4:47820", "10.0.0.5:47820",
        "10.0.0.6:47820", "10.0.0.7:47820", "10.0.0.8:47820", "10.0.0.9:47820"},
       {"10.0.0.1:47820", "10.0.0.2:47820", "10.0.0.3:47820", "10.0.0.4:47820", "10.0.0.5:47820",
        "10.0.0.6:47820", "10.0.0.7:47820", "10.0.0.8:47820"}},
  };
  // A new fixture per case keeps pair codes and configurations from mixing between cases.
  for (const Case& c : cases) {
    agentFixture f;
    f.cfg.listen_host = c.host;
    f.cfg.port = c.port;
    int askedPort = -1;
    auto addrs = [&](int port, int n) -> base::Result<std::vector<std::string>> {
      askedPort = port;
      // The lister is always asked for at most 8 addresses. The last case offers 9 and expects
      // only the first 8 in the payload.
      EXPECT_EQ(n, 8);
      return c.local;
    };
    auto pairing = makePairing(f.paths, f.cfg, f.cfg.Main(), addrs);
    ASSERT_TRUE(pairing) << c.host << pairing.error().text();
    auto j = base::ParseJSON(pairing->Text);
    ASSERT_TRUE(j) << pairing->Text;
    EXPECT_EQ((*j)["addrs"], base::Json(c.want)) << c.host;
    // The lister's port is checked only when the payload took the lister's addresses. Then the
    // lister received cfg.port exactly as configured, 0 included.
    if (!c.local.empty() && c.want == c.local) {
      EXPECT_EQ(askedPort, c.port);
    }
    EXPECT_EQ((*j)["v"], 1);
    EXPECT_EQ((*j)["agent_id"], f.cfg.agent_id);
    EXPECT_EQ((*j)["spki_sha256"], f.keys->SPKISHA256());
    EXPECT_EQ((*j)["agent_pubkeys"], base::Json(std::vector<std::string>{f.keys->Recipient()}));
    // The code admits a phone into the main profile for ten minutes.
    const std::string code = (*j)["pair_code"];
    // Only the code's hash is stored. The expected "|<expiry>" is an empty profile_id, which is
    // the main profile, then expires_at in Unix seconds, equal to the pairing's Expires.
    EXPECT_EQ(f.sql(base::JoinPath(f.state, "devices.db"),
                    "SELECT profile_id, expires_at FROM pair_codes WHERE code_sha256 = '" +
                        lan::hashSecret(code) + "';"),
              "|" + std::to_string(pairing->Expires.Unix()));
    // The expiry should be ten minutes (600 s) from now, within 5 s of slack for the test's own
    // run time.
    EXPECT_NEAR(static_cast<double>(pairing->Expires.Unix() - base::Time::Now().Unix()), 600, 5);
    auto phone = f.registry().Pair(code, "Pixel");
    ASSERT_TRUE(phone);
    EXPECT_EQ(phone->device.ProfileID, "");
  }
}

TEST(PairingTest, NoAddressMakesNoCode) {
  // Opening the registry first gives the count query below a pair_codes table to read, so it can
  // return 0.
  agentFixture f;
  (void)f.registry();
  // An empty listen host leaves the payload's addresses to the lister alone.
  f.cfg.listen_host = "";
  auto none = [](int, int) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{};
  };
  auto pairing = makePairing(f.paths, f.cfg, f.cfg.Main(), none);
  ASSERT_FALSE(pairing);
  EXPECT_TRUE(base::Is(pairing.error(), errNoLocalAddress()));
  EXPECT_EQ(f.sql(base::JoinPath(f.state, "devices.db"), "SELECT count(*) FROM pair_codes;"), "0");
  // The computer's addresses that cannot be listed fail the pairing the same way.
  auto broken = [](int, int) -> base::Result<std::vector<std::string>> {
    // An error from the lister is returned unchanged, with its own text, instead of
    // errNoLocalAddress.
    return base::Fail(base::New("interfaces illisibles"));
  };
  pairing = makePairing(f.paths, f.cfg, f.cfg.Main(), broken);
  ASSERT_FALSE(pairing);
  EXPECT_EQ(pairing.error().text(), "interfaces illisibles");
}

// Each "é" is two bytes in UTF-8, so 70 of them make 140 bytes. Cutting to 64 code points keeps
// 128 bytes, hence substr(0, 64 * 2).
TEST(PairingTest, LongNamesAreCutAndProfilesGetTheirCode) {
  agentFixture f;
  std::string name;
  for (int i = 0; i < 70; ++i)
    name += "é";
  f.cfg.name = name;
  f.save();
  // The profile is named in lower case here, yet the phone lands in the Alice profile. Profile
  // lookup by name does not depend on case, unlike device names below.
  auto pairing = f.ctl("alice").Pair();
  ASSERT_TRUE(pairing) << pairing.error().text();
  auto j = base::ParseJSON(pairing->Text);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["name"], name.substr(0, 64 * 2));
  auto phone = f.registry().Pair((*j)["pair_code"].get<std::string>(), "Pixel d'Alice");
  ASSERT_TRUE(phone);
  EXPECT_EQ(phone->device.ProfileID, f.alice.id);

  auto unknown = f.ctl("Zoé").Pair();
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), config::ErrUnknownProfile()));
}

// publicConfig prepares a folder only where this process may. The three parts check an override
// folder, system folders, and a configuration that cannot be read.
TEST(PairingTest, KeysAreMadeOnlyWhereThisProcessMay) {
  // An override folder never prepared: prepared now, keys and all.
  base::TempDir dir;
  platform::Paths fresh = *platform::Resolve(dir.Join("neuf"));
  auto cfg = publicConfig(fresh);
  ASSERT_TRUE(cfg) << cfg.error().text();
  ASSERT_TRUE(cfg->public_keys);
  // The keys are saved, not just returned: the configuration loaded from disk carries the same
  // SPKI hash.
  EXPECT_EQ(config::Load(fresh.config)->public_keys->spki_sha256, cfg->public_keys->spki_sha256);
  EXPECT_TRUE(base::Exists(base::JoinPath(fresh.config, "keys.json")));

  // The system folders, from a process that is not the service's: nothing is made.
  platform::Paths system{dir.Join("systeme"), dir.Join("systeme"), dir.Join("systeme/logs"), false};
  cfg = publicConfig(system);
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(base::Is(cfg.error(), errKeysNotCreated()));
  EXPECT_EQ(cfg.error().text(),
            "les clés de l'agent ne sont pas encore créées : lancer « quillbrook install » ou « "
            "quillbrook start », puis réessayer");
  EXPECT_FALSE(base::Exists(system.config));

  // An unreadable configuration is its own error, and is left as it is.
  ASSERT_TRUE(base::WriteFile(base::JoinPath(fresh.config, "agent.json"), "{pas du json"));
  cfg = publicConfig(fresh);
  ASSERT_FALSE(cfg);
  EXPECT_FALSE(base::Is(cfg.error(), config::ErrNotConfigured()));
  EXPECT_EQ(*base::ReadFile(base::JoinPath(fresh.config, "agent.json")), "{pas du json");
}

// ---- devices of a profile ----------------------------------------------------------

TEST(DeviceOpsTest, EachProfileSeesAndActsOnItsOwnDevices) {
  agentFixture f;
  // The setup: one main-profile phone, two second-profile devices both named "Pixel", a tablet
  // revoked below, and a device waiting in the unassigned profile.
  lan::Device mainPhone = f.pair("", "iPhone");
  lan::Device a1 = f.pair(f.alice.id, "Pixel");
  lan::Device a2 = f.pair(f.alice.id, "Pixel");
  lan::Device tablet = f.pair(f.alice.id, "Tablette");
  lan::Device waiting = f.pair(std::string(lan::kUnassignedProfile), "Réinscrit");
  ASSERT_TRUE(f.registry().Revoke(tablet.ID));

  // A failed Devices call becomes an empty list, so a failure shows up as a mismatch in the
  // comparison instead of an access to a missing value.
  auto ids = [](const base::Result<std::vector<lan::Device>>& list) {
    std::vector<std::string> out;
    if (list) {
      for (const lan::Device& d : *list)
        out.push_back(d.ID);
    }
    return out;
  };
  EXPECT_EQ(ids(f.ctl().Devices()), std::vector<std::string>{mainPhone.ID});
  // Revoked devices are listed, in pairing order; the one waiting for a profile is
  // nobody's.
  EXPECT_EQ(ids(f.ctl("Alice").Devices()), (std::vector<std::string>{a1.ID, a2.ID, tablet.ID}));

  struct Case {
    std::string profile, key;
    std::string fails;  // "" when it finds the device
  } cases[] = {
      {"Alice", "Pixel", "2 appareils s'appellent \"Pixel\", utiliser l'identifiant"},
      {"Alice", a1.ID, ""},
      {"Alice", "Tablette", "lan: appareil inconnu"},  // revoked
      {"Alice", "iPhone", "lan: appareil inconnu"},    // the main profile's
      {"", "iPhone", ""},
      {"", "Réinscrit", "lan: appareil inconnu"},
      {"", "pixel", "lan: appareil inconnu"},  // names compare exactly
  };
  // Case order matters. The ambiguous "Pixel" lookup must run before a1 is renamed by identifier,
  // and the main-profile "iPhone" case also renames that phone to "Nouveau nom". Revoke is tried
  // only on failing keys, so the loop revokes nothing.
  for (const Case& c : cases) {
    localController ctl = f.ctl(c.profile);
    auto view = ctl.SetCanView(c.key, true);
    auto resend = ctl.Resend(c.key);
    auto rename = ctl.RenameDevice(c.key, "Nouveau nom");
    if (c.fails.empty()) {
      EXPECT_TRUE(view) << c.key << view.error().text();
      EXPECT_FALSE(resend.Err) << c.key << resend.Err.text();
      // A resend by key marks exactly one device.
      EXPECT_EQ(resend.Count, 1);
      EXPECT_TRUE(rename) << c.key << rename.error().text();
    } else {
      ASSERT_FALSE(view) << c.key;
      EXPECT_EQ(view.error().text(), c.fails);
      EXPECT_EQ(resend.Err.text(), c.fails);
      // A failed lookup reports its error in Err and a Count of 0, not a partial count.
      EXPECT_EQ(resend.Count, 0);
      EXPECT_EQ(rename.error().text(), c.fails);
      auto revoke = ctl.Revoke(c.key);
      ASSERT_FALSE(revoke);
      EXPECT_EQ(revoke.error().text(), c.fails);
    }
  }
  lan::Device changed = f.get(a1.ID);
  EXPECT_TRUE(changed.CanView);
  EXPECT_TRUE(changed.Resend);
  EXPECT_EQ(changed.Name, "Nouveau nom");
  EXPECT_EQ(changed.Folder, "Nouveau nom");
  // a2 was only ever named through the ambiguous "Pixel", which failed, so its viewing right is
  // unchanged.
  EXPECT_FALSE(f.get(a2.ID).CanView);
  EXPECT_TRUE(f.get(mainPhone.ID).CanView);

  // Revocation by identifier; a second one finds nothing.
  ASSERT_TRUE(f.ctl("Alice").Revoke(a2.ID));
  EXPECT_TRUE(f.get(a2.ID).Revoked);
  // Once revoked, a device no longer matches any key, so the second revocation fails with the
  // unknown-device error.
  EXPECT_TRUE(base::Is(f.ctl("Alice").Revoke(a2.ID).error(), lan::ErrUnknownDevice()));
}

TEST(DeviceOpsTest, ResendAsksEveryActiveDeviceOfTheProfile) {
  agentFixture f;
  lan::Device a1 = f.pair(f.alice.id, "Pixel");
  lan::Device a2 = f.pair(f.alice.id, "Tablette");
  lan::Device gone = f.pair(f.alice.id, "Ancien");
  lan::Device mainPhone = f.pair("", "iPhone");
  ASSERT_TRUE(f.registry().Revoke(gone.ID));

  // An empty key asks every active device of the profile. Of three second-profile devices one is
  // revoked, so the count is 2, and the main-profile phone is left alone.
  ctlCount n = f.ctl("Alice").Resend("");
  EXPECT_FALSE(n.Err);
  EXPECT_EQ(n.Count, 2);
  EXPECT_TRUE(f.get(a1.ID).Resend);
  EXPECT_TRUE(f.get(a2.ID).Resend);
  EXPECT_FALSE(f.get(gone.ID).Resend);
  EXPECT_FALSE(f.get(mainPhone.ID).Resend);

  agentFixture empty;
  // A profile with no devices gives 0 and no error.
  n = empty.ctl("Alice").Resend("");
  EXPECT_FALSE(n.Err);
  EXPECT_EQ(n.Count, 0);
}

// A photo of a device recorded in a profile's library, its file on disk.
std::string addPhoto(const agentFixture& f, const config::Profile& prof, const lan::Device& d,
                     const std::string& name, const std::string& content) {
  // The library is opened through the same call the controller uses, so the stored path follows
  // its photosPrefix and device-folder layout.
  auto lib = openLibrary(f.paths, f.cfg, prof);
  EXPECT_TRUE(lib) << lib.error().text();
  const std::string stored = lib->photosPrefix() + d.Folder + "/2024/2024-05-01/" + name;
  const std::string full = *lib->full(stored);
  EXPECT_TRUE(base::MkdirAll(base::DirName(full), 0750));
  EXPECT_TRUE(base::WriteFile(full, content));
  const std::string id = protocol::NewUUID();
  // The row goes straight into items with state 'stored'. Its plain hash and size come from the
  // written content, and its device_id and folder tie it to the device, which lets a rename find
  // and rewrite its path.
  auto r = lib->db().Exec(
      "INSERT INTO items (item_id, source, enc_size, enc_sha256, state, plain_sha256, path, "
      "duplicate, created_at, updated_at, plain_size, device_id, folder) "
      "VALUES (?, 'lan', 1, ?, 'stored', ?, ?, 0, 1, 1, ?, ?, ?)",
      id, std::string(64, 'e'), base::Sha256Hex(content), stored,
      static_cast<int64_t>(content.size()), d.ID, d.Folder);
  EXPECT_TRUE(r) << r.error().text();
  return id;
}

TEST(DeviceOpsTest, RenamingMovesThePhotoFolderWithTheRegistryRow) {
  QB_REQUIRE_PROGRAM("sqlite3");
  agentFixture f;
  lan::Device phone = f.pair(f.alice.id, "Pixel");
  const std::string id = addPhoto(f, f.alice, phone, "a.jpg", "photo a");
  const std::string photos = ingest::PhotosRoot(f.dir.Join("alice"));
  const std::string db = itemsDBPath(f.paths, f.alice.id, f.cfg);

  // The rename finds the device by name within the profile. It then moves the photo folder, the
  // file inside it and the item's stored path together.
  ASSERT_TRUE(f.ctl("Alice").RenameDevice("Pixel", "Pixel 8"));
  lan::Device now = f.get(phone.ID);
  EXPECT_EQ(now.Name, "Pixel 8");
  EXPECT_EQ(now.Folder, "Pixel 8");
  EXPECT_EQ(*base::ReadFile(base::JoinPath(photos, "Pixel 8/2024/2024-05-01/a.jpg")), "photo a");
  EXPECT_FALSE(base::Exists(base::JoinPath(photos, "Pixel")));
  EXPECT_TRUE(has(f.sql(db, "SELECT path FROM items WHERE item_id = '" + id + "';"),
                  "Pixel 8/2024/2024-05-01/a.jpg"));

  // A new name that leaves the folder name as it is only changes the row.
  ASSERT_TRUE(f.ctl("Alice").RenameDevice("Pixel 8", "Pixel 8."));
  EXPECT_EQ(f.get(phone.ID).Name, "Pixel 8.");
  EXPECT_EQ(f.get(phone.ID).Folder, "Pixel 8");
}

TEST(DeviceOpsTest, AFolderThatCannotMoveLeavesTheRowAsItWas) {
  QB_REQUIRE_PROGRAM("sqlite3");
  agentFixture f;
  lan::Device phone = f.pair(f.alice.id, "Pixel");
  const std::string id = addPhoto(f, f.alice, phone, "a.jpg", "photo a");
  const std::string photos = ingest::PhotosRoot(f.dir.Join("alice"));
  // A file holds the folder name the new device name asks for.
  ASSERT_TRUE(base::WriteFile(base::JoinPath(photos, "Nouveau"), "pas un dossier"));

  // The failure must leave the name, folder, file and stored path exactly as before, which the
  // checks that follow confirm.
  auto r = f.ctl("Alice").RenameDevice("Pixel", "Nouveau");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "un dossier « Nouveau » existe déjà dans le dossier des photos : choisir un autre nom");
  lan::Device now = f.get(phone.ID);
  EXPECT_EQ(now.Name, "Pixel");
  EXPECT_EQ(now.Folder, "Pixel");
  EXPECT_EQ(*base::ReadFile(base::JoinPath(photos, "Pixel/2024/2024-05-01/a.jpg")), "photo a");
  EXPECT_TRUE(has(f.sql(itemsDBPath(f.paths, f.alice.id, f.cfg),
                        "SELECT path FROM items WHERE item_id = '" + id + "';"),
                  "/Pixel/2024/2024-05-01/a.jpg"));
  // The device keeps working under its old name.
  EXPECT_TRUE(f.ctl("Alice").RenameDevice("Pixel", "Autre"));
  EXPECT_EQ(f.get(phone.ID).Folder, "Autre");
}

TEST(DeviceOpsTest, AProfileWithoutPhotosFolder) {
  agentFixture f;
  // Added without a destination, this profile has no photos folder and so no library.
  config::Profile bob = *f.cfg.AddProfile("Bob", "", "");
  f.save();
  lan::Device phone = f.pair(bob.id, "Pixel");
  // The folder name stays: no library is needed.
  EXPECT_TRUE(f.ctl("Bob").RenameDevice("Pixel", "Pixel."));
  // This rename would move the folder and so needs the library. It fails with errNoPhotosFolder
  // and keeps the name from the earlier rename.
  auto r = f.ctl("Bob").RenameDevice(phone.ID, "Autre");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), errNoPhotosFolder()));
  EXPECT_EQ(f.get(phone.ID).Name, "Pixel.");

  auto list = f.ctl("Bob").Trash();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), "pas encore de dossier des photos");
  // Every trash operation needs the library, so each one reports the same error for this profile.
  EXPECT_TRUE(base::Is(f.ctl("Bob").TrashRestore("all").Err, errNoPhotosFolder()));
  EXPECT_TRUE(base::Is(f.ctl("Bob").TrashConfirm(true).Err, errNoPhotosFolder()));
}

TEST(DeviceOpsTest, TrashOfAnEmptyProfile) {
  agentFixture f;
  // Alice's database does not exist yet: opening her library makes it.
  auto list = f.ctl("Alice").Trash();
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_TRUE(list->empty());
  ctlCount n = f.ctl("Alice").TrashRestore("all");
  EXPECT_FALSE(n.Err);
  EXPECT_EQ(n.Count, 0);
  n = f.ctl("Alice").TrashConfirm(true);
  EXPECT_FALSE(n.Err);
  EXPECT_EQ(n.Count, 0);
  const std::string id = protocol::NewUUID();
  n = f.ctl("Alice").TrashRestore(id);
  // Restoring an item the trash does not hold fails with its identifier in the message, even when
  // the trash is empty.
  EXPECT_EQ(n.Err.text(), "ingest: " + id + " n'est pas dans la corbeille");
}

// ---- revocation and the relay ------------------------------------------------------

TEST(DeviceOpsTest, RevokingTakesTheRelayAccessAwayOrQueuesIt) {
  std::string why;
  // On failure Start returns an empty result and puts the reason in `why`.
  auto relay = relay::testing::FakeRelay::Start(&why);
  ASSERT_TRUE(relay) << why;
  agentFixture f;
  lan::Device a1 = f.pair(f.alice.id, "Pixel");
  lan::Device a2 = f.pair(f.alice.id, "Tablette");
  auto account = relay->AddAccount("alice@example.org");
  // The link file sits in the state folder. Giving it a token marks the profile's zone as
  // confirmed, so revocations can be sent to the relay.
  auto links = relay::OpenLinks(base::JoinPath(f.state, kRelayLinksFile));
  relay::Link zone;
  zone.URL = relay->URL();
  zone.AccountID = account.id;
  zone.Token = account.token;
  zone.Profile = f.alice.id;
  zone.Email = account.email;
  zone.LinkedAt = base::Time::Now().UTC();
  ASSERT_TRUE(links->Put(zone));

  // Reached: revoked there too, nothing queued.
  relayRevokeDevice(f.paths, f.alice.id, a1.ID, relay->HTTP());
  EXPECT_EQ(relay->Revoked(account.id), std::vector<std::string>{a1.ID});
  EXPECT_TRUE((*links->Profile(f.alice.id))->Revoke.empty());

  // The controller's client does not trust the test relay: the revocation is local at
  // once and queued for the fetcher, once.
  ASSERT_TRUE(f.ctl("Alice").Revoke("Tablette"));
  EXPECT_TRUE(f.get(a2.ID).Revoked);
  // Revoking a2 a second time, with no client given, still leaves it in the queue only once. The
  // relay's own list keeps just a1.
  relayRevokeDevice(f.paths, f.alice.id, a2.ID);
  EXPECT_EQ((*links->Profile(f.alice.id))->Revoke, std::vector<std::string>{a2.ID});
  EXPECT_EQ(relay->Revoked(account.id), std::vector<std::string>{a1.ID});

  // A profile without zone, or with a zone still waiting for its confirmation: the
  // relay is not called.
  relay->ClearRequests();
  // The agent identifier names no profile with a zone, so no request may be made.
  relayRevokeDevice(f.paths, f.cfg.agent_id, a1.ID, relay->HTTP());
  // A zone with no token and a pending claim is not yet confirmed, so revocation skips the relay
  // for it too.
  zone.Token.clear();
  zone.Claim = "claim";
  ASSERT_TRUE(links->Put(zone));
  relayRevokeDevice(f.paths, f.alice.id, a1.ID, relay->HTTP());
  EXPECT_TRUE(relay->Requests().empty());
}

// ---- the commands of the program ---------------------------------------------------

// The text after the payload's heading in the pair command's output.
std::string payloadOf(const std::string& out) {
  // Returns "" when the heading is missing. Otherwise it returns the single line after it, which
  // is the JSON payload.
  const std::string head = "Contenu (pour wrenbox pair) :\n";
  size_t at = out.find(head);
  if (at == std::string::npos) return {};
  at += head.size();
  return out.substr(at, out.find('\n', at) - at);
}

TEST(PairCommandTest, ImageDrawingAndPayloadAgree) {
  QB_REQUIRE_PROGRAM("zbarimg");
  QB_REQUIRE_PROGRAM("qrencode");
  // With only the main profile, the output has no profile line and starts with the drawing.
  agentFixture f(false);
  std::string out = f.runOut({"pair"}, 0);
  const std::string text = payloadOf(out);
  ASSERT_FALSE(text.empty()) << out;
  auto j = base::ParseJSON(text);
  ASSERT_TRUE(j) << text;
  EXPECT_EQ((*j)["addrs"],
            base::Json(std::vector<std::string>{"127.0.0.1:" + std::to_string(f.port)}));
  // Only the main profile: no profile line; the drawing comes first.
  EXPECT_TRUE(out.starts_with("█████")) << out;

  const std::string image = base::JoinPath(f.state, "pair-qr.png");
  // The PNG saved in the state folder must scan back to exactly the payload printed as text.
  EXPECT_EQ(testing::zbarRead(image), text);
  auto st = base::Stat(image);
  ASSERT_TRUE(st);
  if (!testutil::kWindows) {
    EXPECT_EQ(st->st_mode & 0777, 0600u);  // mode bits are Linux's
  }

  // The drawing: the lines up to the blank line before the scanning hint.
  const std::string drawing = out.substr(0, out.find("\n\nScanner ce QR code") + 1);
  auto grid = testing::drawingModules(drawing);
  // The terminal drawing must match, module for module, what qrencode makes of the same text.
  // Re-rendering that grid as a PGM and scanning it confirms it reads back as the payload.
  EXPECT_EQ(grid, testing::qrencodeModules(text));
  EXPECT_EQ(testing::zbarRead(testing::writePGM(f.dir, grid)), text);

  EXPECT_TRUE(has(out, "\nScanner ce QR code avec l'appareil (valable jusqu'à ")) << out;
  EXPECT_TRUE(has(out, ", une seule fois).\nImage : " + image + "\n")) << out;
  // No agent runs: the warning with the port ends the output, and the exit code is 0.
  EXPECT_TRUE(out.ends_with("\n⚠ L'agent ne répond pas sur le port " + std::to_string(f.port) +
                            " : lancer « quillbrook start » (ou « quillbrook run ») pour que "
                            "l'appairage aboutisse.\n"))
      << out;

  // Each run makes a new code.
  EXPECT_NE(payloadOf(f.runOut({"pair"}, 0)), text);
}

TEST(PairCommandTest, ProfileLineAndImagePath) {
  QB_REQUIRE_PROGRAM("zbarimg");
  agentFixture f;
  std::string out = f.runOut({"pair", "--profile", "alice"}, 0);
  EXPECT_TRUE(out.starts_with("Profil : Alice (les photos de cet appareil iront dans " +
                              f.dir.Join("alice") + ")\n"))
      << out;

  // Another image path, outside the state folder: written whole, owner-only, replacing
  // what was there.
  base::TempDir other;
  const std::string image = other.Join("qr.png");
  // The file exists beforehand with mode 0644. Afterwards it must hold the new image whole and be
  // owner-only.
  ASSERT_TRUE(base::WriteFile(image, "ancien", 0644));
  out = f.runOut({"pair", "--png", image}, 0);
  EXPECT_EQ(testing::zbarRead(image), payloadOf(out));
  if (!testutil::kWindows) {
    EXPECT_EQ(base::Stat(image)->st_mode & 0777, 0600u);
  }
  EXPECT_TRUE(has(out, "Image : " + image + "\n"));

  // A folder that does not exist: only the profile line was printed.
  std::string err;
  // With no --profile the main profile is used. Its line is printed before the image is written,
  // so it is all of stdout when writing fails, with exit code 1.
  out = f.runOut({"pair", "--png", other.Join("absent/qr.png")}, 1, &err);
  EXPECT_EQ(out, "Profil : Principal (les photos de cet appareil iront dans " +
                     f.dir.Join("principal") + ")\n");
  EXPECT_TRUE(err.starts_with("quillbrook pair : ")) << err;

  f.run({"pair", "--profile", "Zoé"}, 1, &err);
  EXPECT_EQ(err, "quillbrook pair : config: profil inconnu : \"Zoé\"\n");
  // A stray word is a usage error, exit 2, not a failure of the command.
  f.run({"pair", "mot"}, 2, &err);
  EXPECT_TRUE(has(err, "Usage : quillbrook pair [--state-dir DIR] [--profile P] [--png FICHIER]"))
      << err;
}

TEST(DevicesCommandTest, TableColumnsAndCells) {
  agentFixture f;
  lan::Device mainPhone = f.pair("", "iPhone de Jean");
  lan::Device a1 = f.pair(f.alice.id, "Pixel");
  lan::Device waiting = f.pair(std::string(lan::kUnassignedProfile), "Réinscrit");
  // The third profile gets a device and is then removed. Its device stays in the registry, which
  // yields the removed-profile cell.
  config::Profile bob = *f.cfg.AddProfile("Bob", "", "");
  f.save();
  lan::Device bobs = f.pair(bob.id, "Tablette");
  // Viewing is granted before the revocation, so the revoked row still shows "voit".
  ASSERT_TRUE(f.registry().SetCanView(a1.ID, true));
  ASSERT_TRUE(f.registry().Revoke(a1.ID));
  ASSERT_TRUE(f.cfg.RemoveProfile(bob.id));
  f.save();

  auto lines = f.run({"devices"}, 0);
  // Six elements: the header, four devices, and the empty string after the final newline.
  ASSERT_EQ(lines.size(), 6u) << base::JoinStrings(lines, "\n");
  EXPECT_EQ(lines.back(), "");
  // Columns start where the header's do.
  const std::vector<std::string> heads = {"IDENTIFIANT", "NOM",   "DOSSIER", "PROFIL",
                                          "APPAIRÉ LE",  "VU LE", "PHOTOS",  "ÉTAT"};
  // Positions count code points, not bytes, because headings and cells such as "É" and "⚠" take
  // several bytes. A cell ends at the first double space.
  auto column = [](const std::string& line, size_t at) {  // the cell starting at code point at
    size_t byte = 0;
    for (size_t n = 0; n < at && byte < line.size(); ++n)
      byte += base::DecodeRune(std::string_view(line).substr(byte)).size;
    std::string rest = line.substr(byte);
    return rest.substr(0, rest.find("  "));
  };
  std::vector<size_t> starts;
  {
    const std::string& h = lines[0];
    size_t cp = 0;
    // A heading counts only at the line's start or right after a space, and headings are matched
    // in order, so one heading's letters inside another cannot match first.
    for (size_t byte = 0, k = 0; byte < h.size() && k < heads.size(); ++cp) {
      if (h.compare(byte, heads[k].size(), heads[k]) == 0 && (byte == 0 || h[byte - 1] == ' ')) {
        starts.push_back(cp);
        ++k;
      }
      byte += base::DecodeRune(std::string_view(h).substr(byte)).size;
    }
  }
  ASSERT_EQ(starts.size(), heads.size()) << lines[0];
  // Each column but the last is its widest cell plus two spaces: the identifier's is
  // 36 + 2, the name column is "iPhone de Jean" (14) + 2.
  EXPECT_EQ(starts[1], 38u);
  EXPECT_EQ(starts[2], 38u + 16u);
  struct Row {
    const lan::Device& d;
    std::string profile, view, state;
  } rows[] = {
      {mainPhone, "Principal", "non", "actif"},
      {a1, "Alice", "voit", "révoqué"},
      {waiting, "⚠ à rattacher", "non", "actif"},
      {bobs, "⚠ profil retiré", "non", "actif"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const std::string& l = lines[i + 1];
    const lan::Device& d = rows[i].d;
    // Both dates are shown in local time. The pairing date has no time of day, while last seen
    // keeps hours, minutes and seconds.
    auto c = d.CreatedAt.Local().Date();
    auto s = d.LastSeen.Local().Date();
    EXPECT_EQ(column(l, starts[0]), d.ID) << l;
    EXPECT_EQ(column(l, starts[1]), d.Name) << l;
    EXPECT_EQ(column(l, starts[2]), d.Folder) << l;
    EXPECT_EQ(column(l, starts[3]), rows[i].profile) << l;
    EXPECT_EQ(column(l, starts[4]), base::Sprintf("%04d-%02d-%02d", c.year, c.month, c.day)) << l;
    EXPECT_EQ(column(l, starts[5]), base::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", s.year, s.month,
                                                  s.day, s.hour, s.minute, s.second))
        << l;
    EXPECT_EQ(column(l, starts[6]), rows[i].view) << l;
    EXPECT_EQ(column(l, starts[7]), rows[i].state) << l;
    EXPECT_TRUE(l.ends_with(rows[i].state)) << l;  // the last column is not filled out
  }

  // One profile's devices; an unknown profile fails even with devices there.
  lines = f.run({"devices", "--profile", "Alice"}, 0);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[1].starts_with(a1.ID));
  std::string err;
  f.run({"devices", "--profile", "Zoé"}, 1, &err);
  EXPECT_EQ(err, "quillbrook devices : config: profil inconnu : \"Zoé\"\n");
}

TEST(DevicesCommandTest, ViewRenameAndTheirRefusals) {
  agentFixture f;
  lan::Device mainPhone = f.pair("", "Pixel");
  lan::Device a1 = f.pair(f.alice.id, "Pixel");
  std::string err;

  // A viewing change acts in the profile of --profile, which may follow the words.
  EXPECT_EQ(f.runOut({"devices", "view", "Pixel", "oui", "--profile", "Alice"}, 0),
            "L'appareil \"Pixel\" peut voir les photos de son profil.\n");
  EXPECT_TRUE(f.get(a1.ID).CanView);
  EXPECT_FALSE(f.get(mainPhone.ID).CanView);
  EXPECT_EQ(f.runOut({"devices", "view", "Pixel", "off", "--profile", "Alice"}, 0),
            "L'appareil \"Pixel\" ne peut plus voir les photos.\n");
  EXPECT_FALSE(f.get(a1.ID).CanView);
  // Without --profile the main profile is searched, and there a1's identifier is unknown.
  f.run({"devices", "view", a1.ID, "on"}, 1, &err);
  EXPECT_EQ(err, "quillbrook devices : lan: appareil inconnu\n");

  // A renaming looks among every profile's devices.
  f.run({"devices", "rename", "Pixel", "Nouveau"}, 1, &err);
  EXPECT_EQ(err,
            "quillbrook devices : 2 appareils s'appellent \"Pixel\", utiliser l'identifiant\n");
  // This fixture has no such profile, yet the rename by identifier still succeeds and moves the
  // folder.
  EXPECT_EQ(
      f.runOut({"devices", "--profile", "Bob", "rename", a1.ID, "Pixel d'Alice"}, 0),
      "Appareil \"" + a1.ID + "\" renommé \"Pixel d'Alice\" ; son dossier de photos aussi.\n");
  EXPECT_EQ(f.get(a1.ID).Folder, "Pixel d'Alice");

  struct Case {
    std::vector<std::string> args;
  } usage[] = {
      {{"devices", "view", "Pixel", "yes"}},
      {{"devices", "view", "Pixel"}},
      {{"devices", "rename", "Pixel", "a", "b"}},
      {{"devices", "list"}},
      {{"devices", "--inconnue"}},
  };
  for (const Case& c : usage) {
    f.run(c.args, 2, &err);
    EXPECT_TRUE(has(err,
                    "Usage : quillbrook devices [--state-dir DIR] [--profile P] [view "
                    "<appareil> on|off | rename <appareil> <nom>]"))
        << err;
  }
}

TEST(DeviceCommandsTest, EmptyRegistry) {
  agentFixture f;
  EXPECT_EQ(f.runOut({"devices"}, 0), "Aucun appareil appairé. Lancer quillbrook pair.\n");
  // With no devices at all the plain resend has its own message. A resend limited to a profile
  // reports a count of 0 instead.
  EXPECT_EQ(f.runOut({"resend"}, 0), "Aucun appareil appairé : rien à demander.\n");
  EXPECT_EQ(f.runOut({"resend", "--profile", "Alice"}, 0),
            "Renvoi demandé à 0 appareil(s) du profil.\n");
  std::string err;
  f.run({"revoke", "Pixel"}, 1, &err);
  EXPECT_EQ(err, "quillbrook revoke : lan: appareil inconnu\n");

  // An agent never configured says so instead of listing nothing.
  base::TempDir none;
  // A state folder that was never prepared makes the command fail with exit 1 and a "not
  // configured" message, not print an empty table.
  auto r = runProgram({"devices", "--state-dir", none.Join("vide")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("quillbrook devices : agent pas encore configuré (")) << r.err;
}

TEST(DeviceCommandsTest, RevokeAndResend) {
  agentFixture f;
  lan::Device mainPhone = f.pair("", "iPhone");
  lan::Device a1 = f.pair(f.alice.id, "Pixel");
  lan::Device a2 = f.pair(f.alice.id, "Tablette");

  // --device asks one device by name and prints the advice on what the phones will resend.
  EXPECT_EQ(f.runOut({"resend", "--device", "Pixel"}, 0),
            "Renvoi demandé à \"Pixel\" (" + a1.ID +
                ").\nÀ leur prochaine connexion, les appareils renverront les photos qu'ils ont "
                "encore ;\nseules celles qui manquent dans le dossier seront réécrites, à leur "
                "ancienne place.\n");
  EXPECT_TRUE(f.get(a1.ID).Resend);
  EXPECT_FALSE(f.get(a2.ID).Resend);
  EXPECT_EQ(f.runOut({"resend", "--profile", "Alice"}, 0),
            "Renvoi demandé à 2 appareil(s) du profil.\n");
  EXPECT_FALSE(f.get(mainPhone.ID).Resend);
  // A plain resend prints one line per active device, in pairing order across profiles. lines[1]
  // is therefore a1's.
  auto lines = f.run({"resend"}, 0);
  EXPECT_EQ(lines[0], "Renvoi demandé à \"iPhone\" (" + mainPhone.ID + ").");
  EXPECT_EQ(lines[2], "Renvoi demandé à \"Tablette\" (" + a2.ID + ").");
  EXPECT_TRUE(f.get(mainPhone.ID).Resend);

  EXPECT_EQ(f.runOut({"revoke", "Tablette"}, 0),
            "Appareil \"Tablette\" (" + a2.ID + ") révoqué : il ne peut plus rien envoyer.\n");
  EXPECT_TRUE(f.get(a2.ID).Revoked);
  std::string err;
  // The revoked device is no longer found by its identifier.
  f.run({"revoke", a2.ID}, 1, &err);
  EXPECT_EQ(err, "quillbrook revoke : lan: appareil inconnu\n");
  f.run({"revoke"}, 2, &err);
  EXPECT_TRUE(has(err, "Usage : quillbrook revoke [--state-dir DIR] <identifiant|nom>")) << err;
}

TEST(TrashCommandTest, WordsAndOptions) {
  agentFixture f;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {{"trash"}, 0, "Corbeille vide.\n"},
      {{"trash", "list", "encore"}, 0, "Corbeille vide.\n"},
      {{"trash", "confirm"}, 0, "0 photo(s) mise(s) à la corbeille.\n"},
      {{"trash", "ignore"}, 0, "0 photo(s) gardée(s) à leur place.\n"},
      {{"trash", "restore", "all"}, 0, "0 photo(s) remise(s) à leur place.\n"},
      {{"trash", "--profile", "Alice", "confirm"}, 0, "0 photo(s) mise(s) à la corbeille.\n"},
      {{"trash", "restore"}, 2, ""},
      {{"trash", "vider"}, 2, ""},
      // Options after the words count as words.
      {{"trash", "list", "--profile", "Alice"}, 2, ""},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(f.runOut(c.args, c.code, &err), c.out) << base::JoinStrings(c.args, " ");
    if (c.code == 2) {
      EXPECT_TRUE(has(err,
                      "Usage : quillbrook trash [--state-dir DIR] [--profile P] [list | "
                      "restore <id>|all | confirm | ignore]"))
          << err;
    }
  }
  config::Profile bob = *f.cfg.AddProfile("Bob", "", "");
  f.save();
  std::string err;
  // Without a photos folder the trash cannot open its library, so the command exits 1.
  f.run({"trash", "--profile", "Bob"}, 1, &err);
  EXPECT_EQ(err, "quillbrook trash : pas encore de dossier des photos\n");
}

// ---- a phone paired with the running agent ---------------------------------------

struct curlReply {
  int status = 0;
  std::string body;
  // A body that is not JSON gives an empty Json.
  base::Json json() const {
    auto j = base::ParseJSON(body);
    return j ? *j : base::Json();
  }
};

// curl as the phone: HTTP/1.1 over TLS 1.3, the agent's key pinned (no certificate
// authority vouches for it), the device token when given.
curlReply curl(const std::string& addr, const std::string& pinHex, const std::string& token,
               const std::string& method, const std::string& path, const std::string& body = "",
               const std::vector<std::string>& extra = {}) {
  // curl expects the pinned key as "sha256//" plus base64. The payload gives it as hex, so it is
  // decoded to raw bytes and re-encoded. -k skips only the authority check; the pin is still
  // enforced.
  auto raw = base::HexDecode(pinHex);
  std::vector<std::string> argv = {"curl",
                                   "-sS",
                                   "--http1.1",
                                   "--tlsv1.3",
                                   "-k",
                                   "--pinnedpubkey",
                                   "sha256//" + base::Base64Encode(*raw),
                                   "-X",
                                   method,
                                   "-w",
                                   "\n%{http_code}"};
  // The token is sent only when given, so the pairing call goes out without one.
  if (!token.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + token});
  if (!body.empty()) {
    // "@-" makes curl read the body from stdin, which Run feeds with `body`.
    argv.insert(argv.end(), {"--data-binary", "@-", "-H", "Content-Type: application/json"});
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("https://" + addr + path);
  auto r = testutil::Run(argv, body);
  curlReply out;
  // "-w" appended a newline and the status code after the body, so the text after the last newline
  // is the status and everything before it is the body. Without a newline, status stays 0.
  size_t nl = r.out.rfind('\n');
  if (nl != std::string::npos) {
    out.status = std::atoi(r.out.c_str() + nl + 1);
    out.body = r.out.substr(0, nl);
  }
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return out;
}

TEST(PairEndToEndTest, APhonePairsSendsAndIsCutOff) {
  QB_REQUIRE_PROGRAM("curl");
  QB_REQUIRE_PROGRAM("age");
  agentFixture f(false);
  // The agent runs as a child process with a French locale, which the French messages checked
  // below rely on.
  testing::child agent({testing::programPath(), "run", "--state-dir", f.state},
                       {"QUILLBROOK_STATE_DIR", "QUILLBROOK_DOCKER", "QUILLBROOK_QNAP",
                        "QUILLBROOK_DSM", "LC_ALL=fr_FR.UTF-8"},
                       f.dir, "agent");
  // The agent may need many seconds to start. The wait ends as soon as it accepts a TCP
  // connection.
  ASSERT_TRUE(testutil::WaitFor([&] { return listening(f.cfg); }, 60s)) << agent.err();

  std::string out = f.runOut({"pair"}, 0);
  // The agent answers on its port now, so the not-responding warning must be absent.
  EXPECT_FALSE(has(out, "⚠")) << out;
  auto payload = base::ParseJSON(payloadOf(out));
  ASSERT_TRUE(payload) << out;
  const std::string addr = (*payload)["addrs"][0];
  const std::string pin = (*payload)["spki_sha256"];
  const std::string recipient = (*payload)["agent_pubkeys"][0];

  curlReply r = curl(
      addr, pin, "", "POST", "/v1/pair",
      base::DumpJSON({{"pair_code", (*payload)["pair_code"]}, {"device_name", "Pixel de Léa"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  // Redeeming the pair code returns the device token that every later call carries.
  const std::string token = r.json().value("device_token", "");
  ASSERT_FALSE(token.empty());
  r = curl(addr, pin, token, "PUT", "/v1/device/settings",
           R"({"free_space":true,"pc_deletions":false,"trash_deletions":true})");
  ASSERT_EQ(r.status, 200) << r.body;

  // Ten photos sealed by age to the payload's recipient: enough for a deletion of all
  // of them to be held for the user.
  std::vector<std::string> ids;
  for (unsigned i = 0; i < 10; ++i) {
    const std::string id = protocol::NewUUID();
    // Each photo gets distinct content: the first argument to Content differs for every i.
    const std::string content = ingest::testing_::Content(3000 + i, i);
    const std::string plain = f.dir.Join(id + ".env"), sealed = f.dir.Join(id + ".age");
    ASSERT_TRUE(base::WriteFile(
        plain, protocol::EncodeEnvelopeHeader(ingest::testing_::HeaderFor(content, id)) + content));
    // age seals the header and content to the payload's recipient key. The announced size and hash
    // below are those of the sealed file.
    auto sealedBy = testutil::Run({"age", "-r", recipient, "-o", sealed, plain});
    ASSERT_EQ(sealedBy.exit_code, 0) << sealedBy.err;
    const std::string enc = *base::ReadFile(sealed);
    r = curl(addr, pin, token, "POST", "/v1/items",
             base::DumpJSON({{"item_id", id},
                             {"size", static_cast<int64_t>(enc.size())},
                             {"sha256", base::Sha256Hex(enc)}}));
    ASSERT_EQ(r.status, 200) << r.body;
    // The sealed file goes up in one request starting at offset 0, after its announcement.
    r = curl(addr, pin, token, "PUT", "/v1/items/" + id + "/data", "",
             {"-T", sealed, "-H", "Upload-Offset: 0"});
    ASSERT_EQ(r.status, 200) << r.body;
    ids.push_back(id);
  }
  for (const std::string& id : ids) {
    // Storing happens after the upload returns, so each item is polled for up to 30 s until its
    // status is "stored".
    ASSERT_TRUE(testutil::WaitFor(
        [&] {
          return curl(addr, pin, token, "GET", "/v1/items/" + id).json().value("status", "") ==
                 "stored";
        },
        30s))
        << id << agent.err();
  }

  auto lines = f.run({"devices"}, 0);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(has(lines[1], "  Pixel de Léa  Pixel de Léa  Principal  ")) << lines[1];
  EXPECT_TRUE(has(lines[1], "  non ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" actif")) << lines[1];

  // The command's resend mark reaches the phone through /v1/info on its next call.
  EXPECT_TRUE(has(f.runOut({"resend"}, 0), "Renvoi demandé à \"Pixel de Léa\""));
  EXPECT_EQ(curl(addr, pin, token, "GET", "/v1/info").json().value("resend", false), true);

  // The phone deletes all ten: held, listed, then settled from the command line.
  r = curl(addr, pin, token, "POST", "/v1/items/trash", base::DumpJSON({{"item_ids", ids}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().value("pending", 0), 10) << r.body;
  lines = f.run({"trash"}, 0);
  // Ten held deletions plus the empty last element.
  ASSERT_EQ(lines.size(), 11u);
  for (size_t i = 0; i < 10; ++i)
    EXPECT_TRUE(lines[i].starts_with("  en attente  ")) << lines[i];
  EXPECT_EQ(f.runOut({"trash", "restore", ids[0]}, 0), "1 photo(s) remise(s) à leur place.\n");
  EXPECT_EQ(f.runOut({"trash", "confirm"}, 0), "9 photo(s) mise(s) à la corbeille.\n");
  lines = f.run({"trash", "list"}, 0);
  // Nine trashed photos plus the empty last element. The restored first item must be absent from
  // every line.
  ASSERT_EQ(lines.size(), 10u);
  auto today = base::Time::Now().Local().Date();
  const std::string date = base::Sprintf("  %04d-%02d-%02d  ", today.year, today.month, today.day);
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_TRUE(lines[i].starts_with(date)) << lines[i];
    EXPECT_FALSE(has(lines[i], ids[0]));
  }
  // The phone's check of its items reports some as trashed after the confirmation.
  r = curl(addr, pin, token, "POST", "/v1/items/check", base::DumpJSON({{"item_ids", ids}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(has(r.body, "trashed")) << r.body;
  EXPECT_EQ(f.runOut({"trash", "restore", "all"}, 0), "9 photo(s) remise(s) à leur place.\n");
  EXPECT_EQ(f.runOut({"trash"}, 0), "Corbeille vide.\n");

  // Revoked beside the running agent: its very next call is refused.
  EXPECT_TRUE(has(f.runOut({"revoke", "Pixel de Léa"}, 0), "révoqué"));
  // The command revokes through the registry while the agent keeps running, and the agent refuses
  // the old token on the next call with 401.
  EXPECT_EQ(curl(addr, pin, token, "GET", "/v1/info").status, 401);
  agent.signal(SIGTERM);
  // SIGTERM must stop the agent cleanly with exit code 0.
  EXPECT_EQ(agent.wait(), 0) << agent.err();
}

}  // namespace
}  // namespace agent
