// The device registry: its schema on a new file and on a file of an older version,
// name cleaning, free folder names, selection by identifier or name, and the updates.
#include "lan/devices.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "i18n/i18n.h"
#include "lan/devices_fixture.h"

namespace lan {
namespace {

// One field of every device, in list order.
std::vector<std::string> Field(const std::vector<Device>& list, std::string Device::*field) {
  // Copies the string member that field points to from each device, so one vector comparison
  // checks a whole column of List() in its order.
  std::vector<std::string> out;
  for (const Device& d : list)
    out.push_back(d.*field);
  return out;
}

// One line per table: each column as name:type:notnull:default:pk, joined by single spaces, with
// '-' when there is no default; a text default keeps its quotes, so '' is an empty-string default.
constexpr const char* kColumns =
    "SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || "
    "ifnull(dflt_value, '-') || ':' || pk, ' ') FROM pragma_table_info('%s')";

// Puts the table name where kColumns has %s, by plain text replacement.
std::string ColumnsSQL(const std::string& table) {
  return base::ReplaceAll(kColumns, "%s", table);
}

// The defaults of '' and 0 on the later columns let rows written before those columns existed read
// as empty and false. Of the two unique indexes, one is the index SQLite builds for the text
// primary key and the other is the one on token_sha256.
TEST_F(RegistryTest, NewFileHasEveryColumnOfTheSixSteps) {
  QB_REQUIRE_PROGRAM("sqlite3");
  // A new file is created directly at the last step, which is recorded in SQLite's user_version.
  EXPECT_EQ(Sql("PRAGMA user_version"), "6");
  EXPECT_EQ(Sql(ColumnsSQL("devices")),
            "device_id:TEXT:0:-:1 name:TEXT:1:-:0 token_sha256:TEXT:1:-:0 "
            "created_at:INTEGER:1:-:0 last_seen:INTEGER:1:-:0 revoked_at:INTEGER:0:-:0 "
            "resend_at:INTEGER:0:-:0 settings:TEXT:1:'':0 profile_id:TEXT:1:'':0 "
            "can_view:INTEGER:1:0:0 folder:TEXT:1:'':0 claimed:INTEGER:1:0:0");
  EXPECT_EQ(Sql(ColumnsSQL("pair_codes")),
            "code_sha256:TEXT:0:-:1 expires_at:INTEGER:1:-:0 used_at:INTEGER:0:-:0 "
            "profile_id:TEXT:1:'':0");
  // The token digest is unique: one token can never stand for two rows.
  EXPECT_EQ(Sql("SELECT count(*) FROM pragma_index_list('devices') WHERE \"unique\" = 1"), "2");
}

// A registry as the version before per-device folders left it: two phones named Pixel
// in the main profile (the later one written first), one in another profile, and a
// revoked one.
constexpr const char* kStepFive = R"sql(
CREATE TABLE devices (
  device_id TEXT PRIMARY KEY, name TEXT NOT NULL, token_sha256 TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL, last_seen INTEGER NOT NULL, revoked_at INTEGER);
CREATE TABLE pair_codes (code_sha256 TEXT PRIMARY KEY, expires_at INTEGER NOT NULL,
  used_at INTEGER);
ALTER TABLE devices ADD COLUMN resend_at INTEGER;
ALTER TABLE devices ADD COLUMN settings TEXT NOT NULL DEFAULT '';
ALTER TABLE devices ADD COLUMN profile_id TEXT NOT NULL DEFAULT '';
ALTER TABLE pair_codes ADD COLUMN profile_id TEXT NOT NULL DEFAULT '';
ALTER TABLE devices ADD COLUMN can_view INTEGER NOT NULL DEFAULT 0;
INSERT INTO devices (device_id, name, token_sha256, created_at, last_seen, settings)
  VALUES ('22222222-2222-4222-8222-222222222222', 'Pixel', 'h2', 200, 250,
          '{"free_space":true,"pc_deletions":false,"trash_deletions":true}');
INSERT INTO devices (device_id, name, token_sha256, created_at, last_seen, can_view)
  VALUES ('11111111-1111-4111-8111-111111111111', 'Pixel', 'h1', 100, 150, 1);
INSERT INTO devices (device_id, name, token_sha256, created_at, last_seen, profile_id)
  VALUES ('33333333-3333-4333-8333-333333333333', 'Pixel', 'h3', 300, 300,
          '44444444-4444-4444-8444-444444444444');
INSERT INTO devices (device_id, name, token_sha256, created_at, last_seen, revoked_at)
  VALUES ('55555555-5555-4555-8555-555555555555', 'Vieux', 'h5', 50, 50, 60);
PRAGMA user_version = 5;
)sql";

// The rows are read in created_at order (50, 100, 200, 300), not in insertion order. So the phone
// created at 100 takes "Pixel" and the one at 200 takes "Pixel (2)". The phone in the other
// profile takes "Pixel" again, because folders only compete within a profile. The revoked phone
// also gets a folder.
TEST_F(RegistryTest, StepFiveFileGetsFoldersInPairingOrder) {
  QB_REQUIRE_PROGRAM("sqlite3");
  // The registry is dropped before its file is removed, so no connection holds the file while
  // sqlite3 builds the step-five schema in a fresh one.
  reg_.reset();
  ASSERT_TRUE(base::Remove(Path()));
  Sql(kStepFive);
  // This opening migrates step 5 to step 6 and fills in the empty folders.
  Open();

  auto list = reg().List();
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(Field(*list, &Device::Name),
            (std::vector<std::string>{"Vieux", "Pixel", "Pixel", "Pixel"}));
  EXPECT_EQ(Field(*list, &Device::Folder),
            (std::vector<std::string>{"Vieux", "Pixel", "Pixel (2)", "Pixel"}));
  EXPECT_EQ((*list)[1].ID, "11111111-1111-4111-8111-111111111111");
  EXPECT_TRUE((*list)[0].Revoked);
  EXPECT_TRUE((*list)[1].CanView);
  // The settings JSON written by the old row is parsed back into the struct.
  EXPECT_EQ((*list)[2].Settings, (DeviceSettings{true, false, true}));
  EXPECT_TRUE((*list)[1].CreatedAt.Equal(base::Time::Unix(100)));
  EXPECT_TRUE((*list)[1].LastSeen.Equal(base::Time::Unix(150)));
  // claimed did not exist at step five, so it takes its default of 0.
  EXPECT_FALSE((*list)[1].Claimed);

  // Stored, so the next opening changes nothing.
  EXPECT_EQ(Sql("PRAGMA user_version"), "6");
  // The subquery sets the order, so group_concat joins the folders in created_at order.
  EXPECT_EQ(Sql("SELECT group_concat(folder, '|') FROM (SELECT folder FROM devices "
                "ORDER BY created_at)"),
            "Vieux|Pixel|Pixel (2)|Pixel");
  // A second opening must read back the same list, which shows that the folders were written to
  // the file and not only computed in memory.
  Open();
  auto again = reg().List();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *list);
}

// The file is marked with a step later than 6, and OpenDevices gives an error for it.
TEST_F(RegistryTest, NewerFileIsRefused) {
  QB_REQUIRE_PROGRAM("sqlite3");
  reg_.reset();
  Sql("PRAGMA user_version = 7");
  EXPECT_FALSE(OpenDevices(Path(), &clock_));
}

// The cases show the order of the steps. Control characters (C0, DEL, C1), U+FFFD and invalid
// bytes are dropped. Unicode spaces are then trimmed at both ends. The result is then cut at 64
// code points, and an empty result becomes "Appareil". The last case shows that the cut is not
// followed by another trim: 63 "a" plus "  b" is trimmed, cut to 63 "a" plus one space, and left
// that way.
TEST(CleanDeviceName, Table) {
  const std::string seventy(70, 'x');
  // This is 67 bytes. A cut at 64 bytes would split the first é, so the expected 63 "a" plus é
  // shows that the cut counts code points.
  const std::string accents = std::string(63, 'a') + "éé";  // 65 code points
  const struct {
    std::string in, want;
  } cases[] = {
      {"Pixel 8", "Pixel 8"},
      {"  Pixel\t\n ", "Pixel"},
      {" \x01\x1f\x7f ", "Appareil"},
      {"", "Appareil"},
      {std::string("Pi\0xel", 6), "Pixel"},
      {"Pi\xc2\x85x\xc2\x9f"
       "el",
       "Pixel"},                                           // C1 controls
      {"Pi\xef\xbf\xbdxel\xff", "Pixel"},                  // U+FFFD and an invalid byte
      {"\xe2\x80\x83Téléphone\xe3\x80\x80", "Téléphone"},  // Unicode spaces trimmed
      {"\xc2\xa0 \xff", "Appareil"},
      {seventy, std::string(64, 'x')},
      {accents, std::string(63, 'a') + "é"},
      {std::string(63, 'a') + "  b", std::string(63, 'a') + " "},  // not trimmed again
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanDeviceName(c.in), c.want) << base::Quote(c.in);
  }
}

// The keys come in a fixed order, so equal settings are always stored as the same text. Text that
// is not a JSON object reads as all false. So does an object that holds a non-boolean for a known
// key: the whole object is discarded, so trash_deletions true is lost too. Keys that are absent
// read false, and unknown keys are ignored.
TEST(DeviceSettingsText, RoundTripAndUnreadableTexts) {
  EXPECT_EQ(settingsJSON({true, false, true}),
            R"({"free_space":true,"pc_deletions":false,"trash_deletions":true})");
  for (const DeviceSettings& s :
       {DeviceSettings{}, DeviceSettings{true, true, true}, DeviceSettings{false, true, false}}) {
    EXPECT_EQ(parseSettings(settingsJSON(s)), s);
  }
  const struct {
    std::string text;
    DeviceSettings want;
  } cases[] = {
      {"", {}},
      {"{", {}},
      {"[]", {}},
      {"null", {}},
      {R"({"free_space":"yes","trash_deletions":true})", {}},
      {R"({"trash_deletions":true})", {false, false, true}},
      {R"({"pc_deletions":true,"other":3})", {false, true, false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseSettings(c.text), c.want) << c.text;
}

// Each Add pairs through a real code, so the folder is chosen at pairing. "photos" holds the plain
// form, so "Photos" and "PHOTOS" count past it case-insensitively to (2) and (3). The reserved
// trash folder name gets " (téléphone)" instead of a number.
TEST_F(RegistryTest, FreeFolderIgnoresCaseRevokedDevicesAndOtherProfiles) {
  EXPECT_EQ(Add("photos").device.Folder, "photos");
  EXPECT_EQ(Add("Photos").device.Folder, "Photos (2)");
  EXPECT_EQ(Add("PHOTOS").device.Folder, "PHOTOS (3)");

  // Another profile, and the main profile written as the agent identifier, each
  // start afresh.
  EXPECT_EQ(Add("Photos", "profil-b").device.Folder, "Photos");
  EXPECT_EQ(Add("Photos", "agent-id").device.Folder, "Photos");

  // A revoked device's folder is free again.
  Paired tab = Add("Tablette");
  // Once the device is revoked, "Tablette" no longer counts, so "tablette" takes the plain folder
  // even though the two differ only in case.
  ASSERT_TRUE(reg().Revoke(tab.device.ID));
  EXPECT_EQ(Add("tablette").device.Folder, "tablette");

  // The folder form, not the raw name, is compared: a trailing dot is not kept in a
  // folder name, so "Pixel." and "Pixel" compete for one folder.
  EXPECT_EQ(Add("Pixel.").device.Folder, "Pixel");
  EXPECT_EQ(Add("Pixel").device.Folder, "Pixel (2)");

  // The trash folder's name is never a device folder.
  EXPECT_EQ(Add("Supprimées du téléphone").device.Folder, "Supprimées du téléphone (téléphone)");
}

// Selection by name needs exactly one active match. Two active matches give an error that counts
// them. Once one is revoked, the name picks the remaining one. Once none is active, the result is
// ErrUnknownDevice. Unlike folders, names compare with case.
TEST_F(RegistryTest, ListGetAndRevoke) {
  Paired a = Add("Pixel");
  Paired b = Add("Pixel");
  Paired c = Add("iPhone");

  auto both = reg().Revoke("Pixel");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().text(), "lan: 2 appareils s'appellent \"Pixel\", utiliser l'identifiant");
  // The error carries a translatable message, so Localize can render it in English.
  ASSERT_NE(i18n::AsMsg(both.error()), nullptr);
  EXPECT_EQ(i18n::Localize("en", both.error()),
            "lan: 2 devices are named \"Pixel\", use the identifier");
  EXPECT_TRUE(reg().Get(a.device.ID));
  EXPECT_TRUE(reg().Get(b.device.ID));

  auto revoked = reg().Revoke(b.device.ID);
  ASSERT_TRUE(revoked) << revoked.error().text();
  EXPECT_TRUE(revoked->Revoked);
  EXPECT_EQ(revoked->ID, b.device.ID);

  // Now the name selects the one active Pixel.
  auto by_name = reg().Revoke("Pixel");
  ASSERT_TRUE(by_name) << by_name.error().text();
  EXPECT_EQ(by_name->ID, a.device.ID);

  // Both Pixels are now revoked, so the name selects nothing active.
  EXPECT_TRUE(base::Is(reg().Revoke("Pixel").error(), ErrUnknownDevice()));
  EXPECT_TRUE(base::Is(reg().Revoke("pixel").error(), ErrUnknownDevice()));  // case matters
  EXPECT_TRUE(base::Is(reg().Get(a.device.ID).error(), ErrUnknownDevice()));
  EXPECT_TRUE(base::Is(reg().Get("nope").error(), ErrUnknownDevice()));

  auto list = reg().List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);  // revoked ones stay listed, in pairing order
  EXPECT_EQ((*list)[0].ID, a.device.ID);
  EXPECT_TRUE((*list)[0].Revoked);
  EXPECT_TRUE((*list)[1].Revoked);
  EXPECT_FALSE((*list)[2].Revoked);
  auto got = reg().Get(c.device.ID);
  ASSERT_TRUE(got);
  // The device that Pair returned equals the stored row as Get reads it back.
  EXPECT_EQ(*got, c.device);
}

// revoked_at receives the clock's whole seconds at the moment of the call. Each Add advances the
// fake clock afterwards, so now is one second after a was created.
TEST_F(RegistryTest, RevokeStampsTheClock) {
  QB_REQUIRE_PROGRAM("sqlite3");
  Paired a = Add("Pixel");
  const int64_t now = clock_.Now().Unix();
  ASSERT_TRUE(reg().Revoke(a.device.ID));
  EXPECT_EQ(Sql("SELECT revoked_at FROM devices"), std::to_string(now));
}

// The identifier is tried before the name. An ambiguous name writes nothing. A name that matches
// only revoked devices is unknown. The empty selector succeeds even when it marks no device at
// all.
TEST_F(RegistryTest, MarkResendSelection) {
  auto none = reg().MarkResend("");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());

  Paired a = Add("Pixel");
  Paired b = Add("Pixel");
  // A device named exactly like another's identifier: the identifier wins.
  Paired c = Add(a.device.ID);
  Paired d = Add("Gone");
  ASSERT_TRUE(reg().Revoke(d.device.ID));

  auto by_id = reg().MarkResend(a.device.ID);
  ASSERT_TRUE(by_id) << by_id.error().text();
  ASSERT_EQ(by_id->size(), 1u);
  EXPECT_EQ((*by_id)[0].ID, a.device.ID);
  EXPECT_TRUE((*by_id)[0].Resend);
  // c's name equals the selector, but the identifier match wins and c stays unmarked.
  EXPECT_FALSE(reg().Get(c.device.ID)->Resend);

  auto ambiguous = reg().MarkResend("Pixel");
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().text(),
            "lan: 2 appareils s'appellent \"Pixel\", utiliser l'identifiant");
  // The failed call set no flag, so the ambiguity is detected before any write.
  EXPECT_FALSE(reg().Get(b.device.ID)->Resend);
  EXPECT_TRUE(base::Is(reg().MarkResend("Gone").error(), ErrUnknownDevice()));

  ASSERT_TRUE(reg().ClearResend(a.device.ID));
  EXPECT_FALSE(reg().Get(a.device.ID)->Resend);

  auto all = reg().MarkResend("");
  ASSERT_TRUE(all);
  // a, b and c are marked (a again, after its flag was cleared); d is revoked and left out.
  EXPECT_EQ(all->size(), 3u);
  auto list = reg().List();
  ASSERT_TRUE(list);
  for (const Device& dev : *list)
    EXPECT_EQ(dev.Resend, !dev.Revoked) << dev.Name;
}

// ClearResend, SetSettings and SetClaimed succeed without a row. AssignProfile, SetCanView, Rename
// and PlanRename report ErrUnknownDevice.
TEST_F(RegistryTest, UpdatesOfAMissingIdentifier) {
  const std::string missing = "99999999-9999-4999-8999-999999999999";
  EXPECT_TRUE(base::Is(reg().AssignProfile(missing, "p").error(), ErrUnknownDevice()));
  EXPECT_TRUE(base::Is(reg().SetCanView(missing, true).error(), ErrUnknownDevice()));
  Device ghost;
  ghost.ID = missing;
  ghost.Name = "x";
  EXPECT_TRUE(base::Is(reg().Rename(ghost).error(), ErrUnknownDevice()));
  EXPECT_TRUE(reg().ClearResend(missing));
  EXPECT_TRUE(reg().SetSettings(missing, {true, true, true}));
  EXPECT_TRUE(reg().SetClaimed(missing));
  EXPECT_TRUE(base::Is(reg().PlanRename(missing, "x").error(), ErrUnknownDevice()));
}

// None of these updates checks revoked_at, so each one reaches a revoked row. The booleans are
// stored as 1 and 0, and the settings as fixed-order JSON.
TEST_F(RegistryTest, UpdatesReachRevokedDevicesToo) {
  QB_REQUIRE_PROGRAM("sqlite3");
  Paired a = Add("Pixel");
  ASSERT_TRUE(reg().Revoke(a.device.ID));
  ASSERT_TRUE(reg().AssignProfile(a.device.ID, "profil-b"));
  ASSERT_TRUE(reg().SetCanView(a.device.ID, true));
  ASSERT_TRUE(reg().SetSettings(a.device.ID, {false, true, false}));
  ASSERT_TRUE(reg().SetClaimed(a.device.ID));
  auto list = reg().List();
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].ProfileID, "profil-b");
  EXPECT_TRUE((*list)[0].CanView);
  EXPECT_TRUE((*list)[0].Claimed);
  EXPECT_EQ((*list)[0].Settings, (DeviceSettings{false, true, false}));
  EXPECT_EQ(Sql("SELECT settings || '|' || can_view || '|' || claimed FROM devices"),
            R"({"free_space":false,"pc_deletions":true,"trash_deletions":false}|1|1)");
  // false is written as 0 rather than ignored.
  ASSERT_TRUE(reg().SetCanView(a.device.ID, false));
  EXPECT_EQ(Sql("SELECT can_view FROM devices"), "0");
}

// Text that cannot be read, and the empty text, both give all-false settings without failing Get.
TEST_F(RegistryTest, EmptySettingsColumnReadsAllFalse) {
  QB_REQUIRE_PROGRAM("sqlite3");
  Paired a = Add("Pixel");
  Sql("UPDATE devices SET settings = 'not json'");
  EXPECT_EQ(reg().Get(a.device.ID)->Settings, DeviceSettings{});
  Sql("UPDATE devices SET settings = ''");
  EXPECT_EQ(reg().Get(a.device.ID)->Settings, DeviceSettings{});
}

TEST_F(RegistryTest, PlanRenameThenRename) {
  Paired a = Add("Pixel");
  Paired b = Add("iPhone");

  // Keeping the same name also keeps "Pixel" and not "Pixel (2)", so the device's own folder does
  // not count as taken.
  auto same = reg().PlanRename(a.device.ID, "Pixel");
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(same->current, a.device);
  EXPECT_EQ(same->renamed, a.device);

  // The name is cleaned to "iphone". b's "iPhone" holds that folder case-insensitively, so the
  // plan gets "iphone (2)".
  auto plan = reg().PlanRename(a.device.ID, "  iphone\x01 ");
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->renamed.Name, "iphone");
  EXPECT_EQ(plan->renamed.Folder, "iphone (2)");
  EXPECT_EQ(plan->renamed.ID, a.device.ID);
  EXPECT_EQ(reg().Get(a.device.ID)->Name, "Pixel");  // nothing written yet

  ASSERT_TRUE(reg().Rename(plan->renamed));
  auto got = reg().Get(a.device.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "iphone");
  EXPECT_EQ(got->Folder, "iphone (2)");

  // A revoked device cannot be planned.
  ASSERT_TRUE(reg().Revoke(b.device.ID));
  // Planning looks only at active devices, while Rename, as shown above, also writes to rows that
  // are not active.
  EXPECT_TRUE(base::Is(reg().PlanRename(b.device.ID, "x").error(), ErrUnknownDevice()));
}

// With main_id "main", asking for "" or for "main" gives a, b and d, whether they were stored as
// "" or as "main". "unassigned" is matched like any other profile, and an unknown profile gives no
// devices.
TEST(OfProfile, EffectiveProfiles) {
  auto dev = [](std::string id, std::string profile) {
    Device d;
    d.ID = std::move(id);
    d.ProfileID = std::move(profile);
    return d;
  };
  const std::vector<Device> list = {dev("a", ""), dev("b", "main"), dev("c", "other"), dev("d", ""),
                                    dev("e", "unassigned")};
  auto ids = [&](std::string_view profile) {
    std::string out;
    for (const Device& d : OfProfile(list, profile, "main"))
      out += d.ID;
    return out;
  };
  EXPECT_EQ(ids(""), "abd");
  EXPECT_EQ(ids("main"), "abd");
  EXPECT_EQ(ids("other"), "c");
  EXPECT_EQ(ids("unassigned"), "e");
  EXPECT_EQ(ids("none"), "");
}

// With the main profile alone, every restored phone goes to the main profile, so the map from the
// config is left unused and empty. Once another profile exists, unplaced phones go to "unassigned"
// and the map is copied.
TEST_F(RegistryTest, RestoreSettingsFollowTheProfiles) {
  config::Config cfg;
  cfg.agent_id = "agent";
  cfg.restored_devices = {{"d1", "p1"}};
  reg().UseRestoreSettingsOf(cfg);
  EXPECT_EQ(reg().RestoredProfile, "");
  EXPECT_TRUE(reg().RestoreMap.empty());

  cfg.profiles.push_back(config::Profile{.id = "p1", .name = "Bob"});
  reg().UseRestoreSettingsOf(cfg);
  EXPECT_EQ(reg().RestoredProfile, kUnassignedProfile);
  ASSERT_EQ(reg().RestoreMap.size(), 1u);
  EXPECT_EQ(reg().RestoreMap.at("d1"), "p1");
}

}  // namespace
}  // namespace lan
