// The resend, claim, settings, presence-check and trash routes over a real store, its
// library and the device registry: what each answers and what it changes on disk and
// in the databases.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "ingest/destination.h"
#include "ingest/names.h"
#include "lan/server_fixture.h"
#include "protocol/ids.h"

namespace lan {
namespace {

using ingest::testing_::Content;

// item_ids overwrites any such key in extra; IDs({a}, {{"done", true}}) gives a record holding
// done true and item_ids [a].
std::string IDs(const std::vector<std::string>& ids, base::Json extra = base::Json::object()) {
  extra["item_ids"] = ids;
  return base::DumpJSON(extra);
}

class LibraryRoutesTest : public ApiTest {
 protected:
  // A photo filed for the device (or loose when sender is empty); its identifier.
  std::string File(unsigned seed, const ingest::Sender& from = {}) {
    // 3000 bytes that vary with seed, so each call makes a distinct item.
    auto it = env_.Make(Content(3000, seed));
    env_.File(it, from);
    return it.id;
  }
  std::string PathOf(const std::string& id) {
    auto st = env_.store->Status(id);
    // The error text stands in for a path, so a failed comparison shows the reason.
    return st ? st->Path : st.error().text();
  }
  Device Current(const Paired& p) {
    auto d = devices_->Get(p.device.ID);
    EXPECT_TRUE(d) << d.error().text();
    // A failure is recorded and a default Device returned, so the caller's checks fail rather than
    // crash.
    return d ? *d : Device{};
  }
  // Runs sql on the registry's file from outside.
  void RegistrySql(const std::string& sql) {
    // The sqlite3 program edits devices.db behind the registry's back: deleting rows and adding
    // triggers.
    auto r = testutil::Run({"sqlite3", env_.dir.Join("devices.db")}, sql);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  void AllowTrash(const Paired& p) {
    // Turns the trash on and leaves the other settings false.
    ASSERT_TRUE(devices_->SetSettings(p.device.ID, {.TrashDeletions = true}));
  }
};

TEST_F(LibraryRoutesTest, ResendDoneClearsTheRequest) {
  Paired phone = Pair();
  ASSERT_TRUE(devices_->MarkResend(phone.device.ID));
  // Precondition: the request is visible before the route clears it.
  ASSERT_TRUE(Get("/v1/info", phone.token).json().value("resend", false));

  Reply r = Post("/v1/resend/done", "", phone.token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), base::Json::object());
  EXPECT_FALSE(Current(phone).Resend);
  EXPECT_FALSE(Get("/v1/info", phone.token).json().contains("resend"));
  auto logged = log_->With("renvoi fait par l'appareil");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].attrs["device_id"], phone.device.ID);
  // "Pixel" is the name Pair gives when none is passed.
  EXPECT_EQ(logged[0].attrs["nom"], "Pixel");
}

TEST_F(LibraryRoutesTest, ClaimMovesLoosePhotosIntoTheDeviceFolder) {
  Paired phone = Pair();
  Paired other = Pair("Galaxy");
  const std::string a = File(1), b = File(2);
  const std::string theirs = File(3, {other.device.ID, "Galaxy"});
  const std::string photos = base::BaseName(env_.Photos());
  // A loose photo lies under year and date folders; a claim puts the device folder in front of
  // them.
  ASSERT_EQ(PathOf(a), photos + "/2024/2024-05-17/IMG_0001.JPG");

  // Too many identifiers: refused whole, nothing moves.
  std::vector<std::string> many(500, protocol::NewUUID());
  many.push_back(a);
  Reply r = Post("/v1/items/claim", IDs(many), phone.token);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.code(), "invalid_request");
  EXPECT_EQ(r.message(), "at most 500 items");
  EXPECT_EQ(PathOf(a), photos + "/2024/2024-05-17/IMG_0001.JPG");

  // a and b are loose and move; theirs stays in Galaxy's folder and the unknown identifier is
  // ignored: moved 2.
  r = Post("/v1/items/claim", IDs({a, b, theirs, protocol::NewUUID()}), phone.token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (base::Json{{"moved", 2}}));
  EXPECT_TRUE(PathOf(a).starts_with(photos + "/Pixel/2024/2024-05-17/")) << PathOf(a);
  EXPECT_TRUE(PathOf(b).starts_with(photos + "/Pixel/2024/2024-05-17/")) << PathOf(b);
  EXPECT_TRUE(PathOf(theirs).starts_with(photos + "/Galaxy/")) << PathOf(theirs);
  EXPECT_TRUE(base::Exists(env_.Abs(PathOf(a))));
  // Not finished yet: the phone still sees the claim.
  EXPECT_TRUE(Get("/v1/info", phone.token).json().value("claim", false));

  // done with an empty list moves nothing but ends the claim, and info drops "claim".
  r = Post("/v1/items/claim", R"({"item_ids":[],"done":true})", phone.token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (base::Json{{"moved", 0}}));
  EXPECT_TRUE(Current(phone).Claimed);
  EXPECT_FALSE(Get("/v1/info", phone.token).json().contains("claim"));
}

TEST_F(LibraryRoutesTest, RestoredDeviceTakesBackItsName) {
  Paired phone = Pair();
  Paired galaxy = Pair("Galaxy");
  // The row is lost (a key restore on another computer): the next call registers the
  // phone again under the placeholder name.
  RegistrySql("DELETE FROM devices WHERE device_id = '" + phone.device.ID + "';");
  ASSERT_EQ(Get("/v1/info", phone.token).status, 200);
  ASSERT_EQ(Current(phone).Name, kRestoredDeviceName);
  const std::string placeholder_folder = Current(phone).Folder;

  // A blank name keeps the placeholder.
  EXPECT_EQ(Post("/v1/items/claim", R"({"name":"  "})", phone.token).status, 200);
  EXPECT_EQ(Current(phone).Name, kRestoredDeviceName);
  EXPECT_EQ(Current(phone).Folder, placeholder_folder);
  EXPECT_TRUE(log_->With("appareil réinscrit : nom repris").empty());

  // A real name is taken, with a folder of its own, before the photos move; a name
  // another device's folder has is not reused.
  const std::string loose = File(4);
  // The spaces around " Galaxy " are dropped and the name is taken as is, while the folder
  // "Galaxy" belongs to the other device, so the new folder gets the suffix " (2)".
  Reply r = Post("/v1/items/claim", IDs({loose}, {{"name", " Galaxy "}}), phone.token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().value("moved", -1), 1);
  Device now = Current(phone);
  EXPECT_EQ(now.Name, "Galaxy");
  EXPECT_EQ(now.Folder, "Galaxy (2)");
  const std::string photos = base::BaseName(env_.Photos());
  // The loose photo moves in the same request, into the new folder.
  EXPECT_TRUE(PathOf(loose).starts_with(photos + "/Galaxy (2)/2024/")) << PathOf(loose);
  auto logged = log_->With("appareil réinscrit : nom repris");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].attrs["device_id"], phone.device.ID);
  EXPECT_EQ(logged[0].attrs["nom"], "Galaxy");

  // A device with a name of its own keeps it whatever the phone sends.
  EXPECT_EQ(Post("/v1/items/claim", R"({"name":"Autre"})", galaxy.token).status, 200);
  EXPECT_EQ(Current(galaxy).Name, "Galaxy");
}

TEST_F(LibraryRoutesTest, SettingsDecideTheTrash) {
  Paired phone = Pair();
  const std::string id = File(5);
  // Closed by default, and refused before the body is even read.
  Reply r = Post("/v1/items/trash", "{not json", phone.token);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.code(), "not_allowed");
  EXPECT_EQ(r.message(), "trash disabled for this device");

  auto put = [&](std::string body) {
    return Do({.method = "PUT",
               .target = "/v1/device/settings",
               .body = std::move(body),
               .token = phone.token});
  };
  r = put(R"({"free_space":true,"pc_deletions":true,"trash_deletions":true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), base::Json::object());
  EXPECT_EQ(Current(phone).Settings,
            (DeviceSettings{.FreeSpace = true, .PCDeletions = true, .TrashDeletions = true}));
  auto logged = log_->With("réglages de suppression de l'appareil");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].attrs["nom"], "Pixel");
  // Logged values arrive as the strings "true".
  EXPECT_EQ(logged[0].attrs["libérer"], "true");
  EXPECT_EQ(logged[0].attrs["suppressions_ordinateur"], "true");
  EXPECT_EQ(logged[0].attrs["corbeille"], "true");
  // The same settings again change nothing and are not logged again.
  EXPECT_EQ(put(R"({"free_space":true,"pc_deletions":true,"trash_deletions":true})").status, 200);
  EXPECT_EQ(log_->With("réglages de suppression de l'appareil").size(), 1u);

  r = Post("/v1/items/trash", IDs({id}), phone.token);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().value("trashed", -1), 1);

  // An empty record turns every setting off, and closes the trash again.
  EXPECT_EQ(put("{}").status, 200);
  EXPECT_EQ(Current(phone).Settings, DeviceSettings{});
  EXPECT_EQ(log_->With("réglages de suppression de l'appareil").size(), 2u);
  EXPECT_EQ(Post("/v1/items/trash", IDs({}), phone.token).status, 403);

  // An unknown key refuses the whole record with 400 and leaves the stored settings as they were.
  r = put(R"({"free_space":true,"wipe":true})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.code(), "invalid_request");
  EXPECT_EQ(Current(phone).Settings, DeviceSettings{});
}

TEST_F(LibraryRoutesTest, CheckTellsWhatIsStillStored) {
  Paired phone = Pair();
  AllowTrash(phone);
  const std::string present = File(6), gone = File(7), trashed = File(8), altered = File(9);
  const std::string unknown = protocol::NewUUID();
  // Removed from disk behind the store, so it reads as gone.
  ASSERT_TRUE(base::Remove(env_.Abs(PathOf(gone))));
  ASSERT_EQ(Post("/v1/items/trash", IDs({trashed}), phone.token).json().value("trashed", -1), 1);
  // Same size, other bytes: only a verifying check notices.
  std::string bytes = Content(3000, 9);
  // One bit flipped at byte 1500 keeps the size at 3000: present without verify, unknown with it.
  bytes[1500] ^= 1;
  ASSERT_TRUE(base::WriteFile(env_.Abs(PathOf(altered)), bytes));

  const std::vector<std::string> all = {present, gone, trashed, altered, unknown};
  Reply r = Post("/v1/items/check", IDs(all), phone.token);
  ASSERT_EQ(r.status, 200) << r.body;
  using Answers = std::map<std::string, std::string>;
  EXPECT_EQ(r.json()["items"].get<Answers>(), (Answers{{present, "present"},
                                                       {gone, "gone"},
                                                       {trashed, "trashed"},
                                                       {altered, "present"},
                                                       {unknown, "unknown"}}))
      << r.body;
  r = Post("/v1/items/check", IDs(all, {{"verify", true}}), phone.token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["items"].value(altered, ""), "unknown");
  EXPECT_EQ(r.json()["items"].value(present, ""), "present");

  // 501 copies of one identifier still count as 501, over the limit.
  r = Post("/v1/items/check", IDs(std::vector<std::string>(501, present)), phone.token);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "at most 500 items");

  // A missing disk never reads as missing photos.
  ASSERT_TRUE(base::Remove(base::JoinPath(env_.dest->Root, ingest::kMarkerName)));
  r = Post("/v1/items/check", IDs(all), phone.token);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.code(), "dest_unavailable");
  EXPECT_EQ(r.message(), "destination unavailable (disk unplugged?)");
}

TEST_F(LibraryRoutesTest, TrashMovesPhotosOrHoldsAMassDeletion) {
  Paired phone = Pair();
  AllowTrash(phone);
  std::vector<std::string> ids;
  // Twelve photos, seeds 20 to 31.
  for (unsigned i = 0; i < 12; ++i)
    ids.push_back(File(20 + i));
  const std::string first_file = env_.Abs(PathOf(ids[0]));

  // One real photo and one unknown identifier: trashed 1, skipped 1; the photo leaves its place
  // for the trash folder.
  Reply r = Post("/v1/items/trash", IDs({ids[0], protocol::NewUUID()}), phone.token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (base::Json{{"trashed", 1}, {"pending", 0}, {"skipped", 1}}));
  EXPECT_FALSE(base::Exists(first_file));
  const std::string trash_dir = base::JoinPath(env_.Photos(), ingest::kTrashDirName);
  EXPECT_EQ(ingest::testing_::Files(trash_dir).size(), 1u);

  // Already in the trash: skipped.
  r = Post("/v1/items/trash", IDs({ids[0]}), phone.token);
  EXPECT_EQ(r.json(), (base::Json{{"trashed", 0}, {"pending", 0}, {"skipped", 1}})) << r.body;

  // Eleven of the eleven photos left at once: held for the user, nothing moves.
  std::vector<std::string> rest(ids.begin() + 1, ids.end());
  // All eleven remaining photos at once are held as pending: none moves and the trash folder still
  // holds one file.
  r = Post("/v1/items/trash", IDs(rest), phone.token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (base::Json{{"trashed", 0}, {"pending", 11}, {"skipped", 0}}));
  for (const std::string& id : rest)
    EXPECT_TRUE(base::Exists(env_.Abs(PathOf(id)))) << id;
  EXPECT_EQ(ingest::testing_::Files(trash_dir).size(), 1u);

  r = Post("/v1/items/trash", IDs(std::vector<std::string>(501, ids[1])), phone.token);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "at most 500 items");
  // item_ids must be a list; a string refuses the request with 400.
  r = Post("/v1/items/trash", R"({"item_ids":"all"})", phone.token);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.code(), "invalid_request");
}

TEST_F(LibraryRoutesTest, ADeviceWithoutStoreGetsTheRoutesAnswer) {
  cfg_.Store = nullptr;
  cfg_.Worker = nullptr;
  // Every device is unassigned, so target() refuses each route before its body matters.
  cfg_.Route = [](const Device&) -> base::Result<StoreTarget> {
    return base::Fail(ErrUnassigned());
  };
  Paired phone = Pair();
  // The trash is opened first so that route gets past its setting check and reaches the routing
  // answer.
  AllowTrash(phone);
  for (const char* path : {"/v1/items/claim", "/v1/items/check", "/v1/items/trash"}) {
    Reply r = Post(path, IDs({}), phone.token);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.code(), "dest_unavailable") << path;
    EXPECT_EQ(r.message(), "lan: device to be attached to a profile on the computer") << path;
  }
}

TEST_F(LibraryRoutesTest, RegistryWriteFailures) {
  Paired phone = Pair();
  const std::string loose = File(10);
  ASSERT_TRUE(devices_->MarkResend(phone.device.ID));
  // The registry refuses these writes from now on.
  for (const char* column : {"resend_at", "claimed", "settings"}) {
    // Each trigger aborts any UPDATE of its column, so only these writes fail while reads go on.
    RegistrySql(std::string("CREATE TRIGGER no_") + column + " BEFORE UPDATE OF " + column +
                " ON devices BEGIN SELECT RAISE(ABORT, 'read-only column'); END;");
  }
  // Answered with the generic device-database error, the trigger's text kept out.
  Reply r = Post("/v1/resend/done", "", phone.token);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.code(), "internal");
  EXPECT_EQ(r.message(), "device database");

  // The photos move; only the end of the claim fails.
  r = Post("/v1/items/claim", IDs({loose}, {{"done", true}}), phone.token);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.code(), "internal");
  EXPECT_EQ(r.message(), "device database");
  EXPECT_TRUE(PathOf(loose).find("/Pixel/") != std::string::npos) << PathOf(loose);
  EXPECT_FALSE(Current(phone).Claimed);

  r = Do({.method = "PUT",
          .target = "/v1/device/settings",
          .body = R"({"trash_deletions":true})",
          .token = phone.token});
  EXPECT_EQ(r.status, 500);
  // The settings route goes through internalError, so its message differs from the device-database
  // one.
  EXPECT_EQ(r.message(), "internal error of the agent");
  // Each cause is in the log, never in a reply.
  auto logged = log_->With("erreur interne");
  // One log line per failed write, each holding the trigger's text.
  ASSERT_EQ(logged.size(), 3u);
  for (const auto& l : logged)
    EXPECT_NE(l.attrs.at("erreur").find("read-only column"), std::string::npos);
}

}  // namespace
}  // namespace lan
