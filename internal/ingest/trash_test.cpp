// The trash on a real store: the hold on mass deletions, what a request skips, files
// another photo still uses, the layout of the trash folder, confirmation, restore,
// purge by age and the listing with its JSON form.
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "ingest/errors.h"
#include "ingest/library_fixture.h"
#include "ingest/worker.h"

namespace ingest {
namespace {

using testing_::LibEnv;

constexpr std::string_view kPhone = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kTablet = "22222222-2222-4222-8222-222222222222";
constexpr std::string_view kTrashDir = "Supprimées du téléphone";

std::string TrashState(const LibEnv& e, const std::string& id) {
  return e.Sql("SELECT state || '|' || trash_path FROM trash WHERE item_id = '" + id + "';");
}

// n stored photos of distinct contents, in one dated folder.
std::vector<std::string> AddMany(LibEnv& e, int n, std::string_view day = "2024-05-17") {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    ids.push_back(e.AddStored(base::Sprintf("2024/%s/IMG_%04d.JPG", day, i),
                              base::Sprintf("photo %d of %s", i, day)));
  }
  return ids;
}

TEST(TrashHold, Rule) {
  struct Case {
    int64_t n, total;
    bool held;
  } cases[] = {
      {0, 0, false},        {1, 1, false},    {9, 9, false},  {9, 1000, false},
      {10, 49, true},       {10, 50, false},  {10, 10, true}, {49, 244, true},
      {50, 249, true},      {50, 250, false}, {51, 51, true}, {51, 1000000, true},
      {500, 1000000, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(holdDeletion(c.n, c.total), c.held) << c.n << " of " << c.total;
}

TEST(TrashHold, OnARealLibrary) {
  struct Case {
    int stored;      // stored photos with files of their own
    int duplicates;  // stored items sharing one of those files (not counted)
    int deleted;
    bool held;
  } cases[] = {
      {9, 0, 9, false},  {49, 0, 10, true},   {50, 0, 10, false},
      {49, 1, 10, true}, {250, 0, 50, false}, {249, 0, 50, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(
        base::Sprintf("%d stored, %d duplicates, %d deleted", c.stored, c.duplicates, c.deleted));
    LibEnv e;
    auto ids = AddMany(e, c.stored);
    for (int i = 0; i < c.duplicates; ++i)
      e.AddRow(e.PathOf(ids.back()), base::Sprintf("photo %d of 2024-05-17", c.stored - 1), "", "",
               true);
    std::vector<std::string> gone(ids.begin(), ids.begin() + c.deleted);
    const auto before = e.PhotoFiles();

    TrashResult r = e.Lib().Trash(kPhone, gone);
    ASSERT_FALSE(r.Err) << r.Err.text();
    EXPECT_EQ(r.Skipped, 0);
    if (c.held) {
      EXPECT_EQ(r.Trashed, 0);
      EXPECT_EQ(r.Pending, c.deleted);
      EXPECT_EQ(e.PhotoFiles(), before);
      EXPECT_EQ(e.Sql("SELECT count(*) FROM trash WHERE state = 'pending' AND trash_path = '';"),
                std::to_string(c.deleted));
      auto warned = e.capture->With(
          "beaucoup de photos supprimées de l'appareil d'un coup : corbeille en attente de "
          "confirmation sur l'ordinateur");
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].level, logging::Level::kWarn);
      EXPECT_EQ(warned[0].attrs["photos"], std::to_string(c.deleted));
      // Held photos still answer present.
      EXPECT_EQ((*e.Lib().Check(base::Context::Background(), gone, false))[gone[0]], kPresent);
    } else {
      EXPECT_EQ(r.Trashed, c.deleted);
      EXPECT_EQ(r.Pending, 0);
      EXPECT_EQ(e.PhotoFiles().size(), before.size());
      EXPECT_EQ(e.Sql("SELECT count(*) FROM trash WHERE state = 'trashed';"),
                std::to_string(c.deleted));
      auto logged = e.capture->With("photos supprimées de l'appareil mises à la corbeille");
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].attrs["appareil"], kPhone);
      EXPECT_EQ((*e.Lib().Check(base::Context::Background(), gone, false))[gone[0]], kTrashed);
    }
  }
}

TEST(Trash, MovesIntoTheSamePlacesUnderTheTrashFolder) {
  LibEnv e;
  const std::string a = e.AddStored("Pixel/2024/2024-05-17/IMG.jpg", "first", kPhone, "Pixel");
  e.clock.Advance(std::chrono::seconds(10));
  TrashResult r = e.Lib().Trash(kPhone, {a});
  ASSERT_FALSE(r.Err) << r.Err.text();
  EXPECT_EQ(r.Trashed, 1);
  // A second photo of the same name and place, filed afterwards and deleted too.
  const std::string b = e.AddStored("Pixel/2024/2024-05-17/IMG.jpg", "second", kPhone, "Pixel");
  r = e.Lib().Trash(kPhone, {b});
  ASSERT_FALSE(r.Err) << r.Err.text();
  const std::string where = "Fernhollow/" + std::string(kTrashDir) + "/Pixel/2024/2024-05-17/";
  EXPECT_EQ(TrashState(e, a), "trashed|" + where + "IMG.jpg");
  EXPECT_EQ(TrashState(e, b), "trashed|" + where + "IMG (2).jpg");
  EXPECT_EQ(testing_::FileHash(e.Full(where + "IMG (2).jpg")), base::Sha256Hex("second"));
  // The items rows keep their old paths.
  EXPECT_EQ(e.PathOf(a), "Fernhollow/Pixel/2024/2024-05-17/IMG.jpg");
  EXPECT_EQ(e.Sql("SELECT trashed_at FROM trash WHERE item_id = '" + a + "';"),
            std::to_string(e.clock.Now().Unix()));

  // A photo whose place is not inside the photos folder goes to the top of the trash.
  const std::string loose = e.AddStored("../loose.jpg", "outside the photos folder");
  ASSERT_EQ(e.PathOf(loose), "Fernhollow/../loose.jpg");
  ASSERT_TRUE(e.store->db().Exec("UPDATE items SET path = 'loose.jpg' WHERE item_id = ?", loose));
  r = e.Lib().Trash(kPhone, {loose});
  ASSERT_FALSE(r.Err) << r.Err.text();
  EXPECT_EQ(TrashState(e, loose), "trashed|Fernhollow/" + std::string(kTrashDir) + "/loose.jpg");
}

TEST(Trash, SkipsWhatItCannotTake) {
  LibEnv e;
  const std::string pending = e.AddStored("2024/a.jpg", "a");
  const std::string trashed = e.AddStored("2024/b.jpg", "b");
  ASSERT_TRUE(e.store->db().Exec(
      "INSERT INTO trash (item_id, device_id, path, state, created_at) VALUES (?, 'd', ?, "
      "'pending', 1), (?, 'd', ?, 'trashed', 1)",
      pending, e.PathOf(pending), trashed, e.PathOf(trashed)));
  const std::string missing = e.AddRow(e.Stored("2024/none.jpg"), "no file");
  const std::string invalid = e.AddRow("../../etc/passwd", "invalid");
  const std::string receiving = e.Partial(100, 10);
  const std::string ok = e.AddStored("2024/ok.jpg", "ok");

  TrashResult r = e.Lib().Trash(
      kPhone, {pending, trashed, missing, invalid, receiving, protocol::NewUUID(), ok});
  ASSERT_FALSE(r.Err) << r.Err.text();
  EXPECT_EQ(r.Trashed, 1);
  EXPECT_EQ(r.Pending, 0);
  EXPECT_EQ(r.Skipped, 6);
  EXPECT_EQ(e.Sql("SELECT count(*) FROM trash;"), "3");

  std::vector<std::string> many(1001, ok);
  r = e.Lib().Trash(kPhone, many);
  EXPECT_TRUE(base::Is(r.Err, ErrInvalidAnnounce()));

  ASSERT_TRUE(base::Remove(base::JoinPath(e.dest->Root, kMarkerName)));
  const std::string later = e.AddStored("2024/later.jpg", "later");
  r = e.Lib().Trash(kPhone, {later});
  EXPECT_TRUE(base::Is(r.Err, ErrDestinationUnavailable()));
  EXPECT_EQ(e.Sql("SELECT count(*) FROM trash;"), "3");
}

TEST(Trash, KeepsAFileAnotherPhotoStillUses) {
  LibEnv e;
  // The tablet's photo is a duplicate of the phone's: both rows point at one file.
  const std::string phone = e.AddStored("2024/2024-05-17/IMG.jpg", "shared", kPhone, "Pixel");
  const std::string tablet = e.AddRow(e.PathOf(phone), "shared", kTablet, "Tab", true);
  const std::string file = e.Full(e.PathOf(phone));

  for (const auto& who : {tablet, phone}) {
    TrashResult r = e.Lib().Trash(kTablet, {who});
    ASSERT_FALSE(r.Err) << r.Err.text();
    EXPECT_EQ(r.Skipped, 1);
    EXPECT_EQ(r.Trashed, 0);
    EXPECT_TRUE(base::Exists(file));
  }
  auto got =
      *e.Lib().Check(base::Context::Background(), std::vector<std::string>{phone, tablet}, true);
  EXPECT_EQ(got[phone], kPresent);
  EXPECT_EQ(got[tablet], kPresent);

  // Both deleted in one request: the file goes to the trash once.
  TrashResult r = e.Lib().Trash(kPhone, {phone, tablet});
  ASSERT_FALSE(r.Err) << r.Err.text();
  EXPECT_EQ(r.Skipped, 0);
  EXPECT_FALSE(base::Exists(file));
  EXPECT_EQ(
      (*e.Lib().Check(base::Context::Background(), std::vector<std::string>{phone}, false))[phone],
      kTrashed);
  // The second found its file gone with the first: only one row to restore.
  ASSERT_EQ(e.Lib().Restore("all").Count, 1);
  EXPECT_TRUE(base::Exists(file));

  // A held deletion of one keeps the file for the other until the user decides.
  ASSERT_TRUE(e.store->db().Exec(
      "INSERT INTO trash (item_id, device_id, path, state, created_at) VALUES (?, ?, ?, "
      "'pending', 1)",
      phone, kPhone, e.PathOf(phone)));
  r = e.Lib().Trash(kTablet, {tablet});
  EXPECT_EQ(r.Skipped, 1);
  CountResult refused = e.Lib().ConfirmPending(false);
  EXPECT_EQ(refused.Count, 1);
  got = *e.Lib().Check(base::Context::Background(), std::vector<std::string>{phone, tablet}, true);
  EXPECT_EQ(got[phone], kPresent);
  EXPECT_EQ(got[tablet], kPresent);

  // Confirming a held deletion keeps a file that another photo uses.
  ASSERT_TRUE(e.store->db().Exec(
      "INSERT INTO trash (item_id, device_id, path, state, created_at) VALUES (?, ?, ?, "
      "'pending', 1)",
      phone, kPhone, e.PathOf(phone)));
  CountResult confirmed = e.Lib().ConfirmPending(true);
  ASSERT_FALSE(confirmed.Err) << confirmed.Err.text();
  EXPECT_EQ(confirmed.Count, 0);
  EXPECT_TRUE(base::Exists(file));
  EXPECT_EQ(e.Sql("SELECT count(*) FROM trash;"), "0");
  EXPECT_EQ(
      e.capture->With("photo supprimée de l'appareil gardée : son fichier sert à une autre photo")
          .size(),
      1u);
}

TEST(Trash, LeavesAPhotoFiledUnderTheNameAnotherLeft) {
  // The user moved the phone's photo into an album; a photo filed since took its name.
  // Deleting the first, at once or after a hold, must not send the second to the trash.
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "at once");
    LibEnv e;
    const std::string moved = e.AddStored("2024/2024-05-17/IMG.jpg", "the moved photo");
    const std::string place = e.Full(e.PathOf(moved));
    ASSERT_TRUE(base::MkdirAll(e.Photos() + "/Album", 0750));
    ASSERT_TRUE(base::Rename(place, e.Photos() + "/Album/IMG.jpg"));
    const std::string newer = e.AddStored("2024/2024-05-17/IMG.jpg", "a newer photo, filed since");

    if (held) {
      ASSERT_TRUE(e.store->db().Exec(
          "INSERT INTO trash (item_id, device_id, path, state, created_at) VALUES (?, ?, ?, "
          "'pending', 1)",
          moved, kPhone, e.PathOf(moved)));
      CountResult c = e.Lib().ConfirmPending(true);
      ASSERT_FALSE(c.Err) << c.Err.text();
    } else {
      TrashResult r = e.Lib().Trash(kPhone, {moved});
      ASSERT_FALSE(r.Err) << r.Err.text();
      EXPECT_EQ(r.Skipped, 1);
      EXPECT_EQ(r.Trashed, 0);
    }
    EXPECT_EQ(testing_::FileHash(place), base::Sha256Hex("a newer photo, filed since"));
    EXPECT_EQ(e.Sql("SELECT count(*) FROM trash;"), "0");
    auto got =
        *e.Lib().Check(base::Context::Background(), std::vector<std::string>{newer, moved}, true);
    EXPECT_EQ(got[newer], kPresent);
    EXPECT_EQ(got[moved], kPresent);  // found again in the album
  }
}

TEST(Trash, ConfirmOrRefuseHeldDeletions) {
  LibEnv e;
  auto ids = AddMany(e, 12);
  TrashResult r = e.Lib().Trash(kPhone, ids);
  ASSERT_EQ(r.Pending, 12);

  // Refused: the rows go, the photos stay.
  CountResult c = e.Lib().ConfirmPending(false);
  ASSERT_FALSE(c.Err);
  EXPECT_EQ(c.Count, 12);
  EXPECT_EQ(e.Sql("SELECT count(*) FROM trash;"), "0");
  EXPECT_EQ(e.PhotoFiles().size(), 12u);

  r = e.Lib().Trash(kPhone, ids);
  ASSERT_EQ(r.Pending, 12);
  // One vanished meanwhile: its row goes, and it still counts as handled.
  ASSERT_TRUE(base::Remove(e.Full(e.PathOf(ids[3]))));
  ASSERT_TRUE(base::Remove(base::JoinPath(e.dest->Root, kMarkerName)));
  c = e.Lib().ConfirmPending(true);
  EXPECT_TRUE(base::Is(c.Err, ErrDestinationUnavailable()));
  ASSERT_TRUE(InitDestination(e.dest->Root, e.dest->AgentID, false).has_value());
  c = e.Lib().ConfirmPending(true);
  ASSERT_FALSE(c.Err) << c.Err.text();
  EXPECT_EQ(c.Count, 12);
  EXPECT_EQ(e.Sql("SELECT count(*) FROM trash WHERE state = 'trashed';"), "11");
  EXPECT_EQ(e.Sql("SELECT count(*) FROM trash WHERE item_id = '" + ids[3] + "';"), "0");
  EXPECT_EQ(testing_::Files(e.Photos() + "/" + std::string(kTrashDir)).size(), 11u);
}

// A move into the trash stopped right after its rename: the row is still pending but
// records where the photo went. Refusing held deletions does not drop it (the photo
// would stay in the trash folder unrecorded); the worker's pass finishes it, or a
// restore brings the photo back.
TEST(Trash, AMoveInterruptedAfterItsRename) {
  for (bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "restored" : "finished");
    LibEnv e;
    const std::string id = e.AddStored("2024/2024-05-17/IMG_0001.JPG", "la photo");
    const std::string path = e.PathOf(id);
    const std::string in_trash = e.Stored(std::string(kTrashDir) + "/2024/2024-05-17/IMG_0001.JPG");
    ASSERT_TRUE(e.store->db().Exec(
        "INSERT INTO trash (item_id, device_id, path, trash_path, state, created_at) "
        "VALUES (?, ?, ?, ?, 'pending', 1)",
        id, std::string(kPhone), path, in_trash));
    ASSERT_TRUE(base::MkdirAll(base::DirName(e.Full(in_trash)), 0750));
    ASSERT_TRUE(base::Rename(e.Full(path), e.Full(in_trash)));

    CountResult refused = e.Lib().ConfirmPending(false);
    ASSERT_FALSE(refused.Err);
    EXPECT_EQ(refused.Count, 0) << "a move under way is no held deletion";
    if (restore) {
      CountResult r = e.Lib().Restore(id);
      ASSERT_FALSE(r.Err) << r.Err.text();
      EXPECT_EQ(r.Count, 1);
      EXPECT_EQ(*base::ReadFile(e.Full(path)), "la photo");
      EXPECT_EQ(e.Sql("SELECT count(*) FROM trash;"), "0");
    } else {
      CountResult p = e.Lib().Purge(kDefaultTrashRetention);
      ASSERT_FALSE(p.Err) << p.Err.text();
      EXPECT_EQ(TrashState(e, id), "trashed|" + in_trash);
      EXPECT_EQ(*base::ReadFile(e.Full(in_trash)), "la photo");
    }
    EXPECT_EQ(e.PhotoFiles().size(), 1u);
  }
}

TEST(Trash, Restore) {
  LibEnv e;
  auto ids = AddMany(e, 4);
  const std::string other = e.AddStored("Pixel/x.jpg", "held");
  ASSERT_FALSE(e.Lib().Trash(kPhone, ids).Err);
  ASSERT_TRUE(e.store->db().Exec(
      "INSERT INTO trash (item_id, device_id, path, state, created_at) VALUES (?, ?, ?, "
      "'pending', 1)",
      other, kPhone, e.PathOf(other)));

  // A new photo was filed at the old place of ids[0] meanwhile.
  const std::string old0 = e.PathOf(ids[0]);
  const std::string newcomer = e.AddStored("2024/2024-05-17/IMG_0000.JPG", "a newcomer");
  ASSERT_EQ(e.PathOf(newcomer), old0);
  CountResult c = e.Lib().Restore(ids[0]);
  ASSERT_FALSE(c.Err) << c.Err.text();
  EXPECT_EQ(c.Count, 1);
  EXPECT_EQ(e.PathOf(ids[0]), "Fernhollow/2024/2024-05-17/IMG_0000 (2).JPG");
  EXPECT_EQ(e.PathOf(newcomer), old0);
  EXPECT_EQ(testing_::FileHash(e.Full(e.PathOf(ids[0]))), base::Sha256Hex("photo 0 of 2024-05-17"));
  EXPECT_EQ(testing_::FileHash(e.Full(old0)), base::Sha256Hex("a newcomer"));

  // Gone from the trash by hand: its row still goes and it counts.
  auto entries = *e.Lib().TrashList();
  for (const auto& en : entries) {
    if (en.ItemID == ids[1]) {
      ASSERT_TRUE(base::Remove(e.Full(en.TrashPath)));
    }
  }
  c = e.Lib().Restore(ids[1]);
  ASSERT_FALSE(c.Err) << c.Err.text();
  EXPECT_EQ(c.Count, 1);
  EXPECT_EQ((*e.Lib().Check(base::Context::Background(), std::vector<std::string>{ids[1]},
                            false))[ids[1]],
            kGone);
  // A search cut short (its request ended: the agent is stopping) proves nothing: an
  // error, never "gone", and it ends at once rather than walk the photos folder.
  {
    auto [stopped, stop] = base::WithCancel(base::Context::Background());
    stop();
    auto cut = e.Lib().Check(stopped, std::vector<std::string>{ids[1]}, false);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(base::Is(cut.error(), base::ErrCanceled())) << cut.error().text();
  }

  // A held deletion is cancelled: the file never moved.
  c = e.Lib().Restore(other);
  EXPECT_EQ(c.Count, 1);
  EXPECT_TRUE(base::Exists(e.Full(e.PathOf(other))));

  c = e.Lib().Restore(ids[0]);
  ASSERT_TRUE(c.Err);
  EXPECT_EQ(c.Err.text(), "ingest: " + ids[0] + " n'est pas dans la corbeille");

  c = e.Lib().Restore("all");
  ASSERT_FALSE(c.Err) << c.Err.text();
  EXPECT_EQ(c.Count, 2);
  EXPECT_FALSE(base::Exists(e.Photos() + "/" + std::string(kTrashDir)));
  for (const auto& id : {ids[2], ids[3]})
    EXPECT_EQ((*e.Lib().Check(base::Context::Background(), std::vector<std::string>{id}, true))[id],
              kPresent);
  c = e.Lib().Restore("all");
  EXPECT_FALSE(c.Err);
  EXPECT_EQ(c.Count, 0);
}

TEST(Trash, PurgeByAge) {
  LibEnv e;
  auto ids = AddMany(e, 3);
  const std::string held = e.AddStored("2024/held.jpg", "held");
  ASSERT_FALSE(e.Lib().Trash(kPhone, {ids[0]}).Err);
  e.clock.Advance(std::chrono::hours(24 * 20));
  ASSERT_FALSE(e.Lib().Trash(kPhone, {ids[1]}).Err);
  ASSERT_TRUE(e.store->db().Exec(
      "INSERT INTO trash (item_id, device_id, path, state, created_at) VALUES (?, ?, ?, "
      "'pending', 1)",
      held, kPhone, e.PathOf(held)));
  e.clock.Advance(std::chrono::hours(24 * 11));  // 31 days after the first, 11 after the second

  ASSERT_TRUE(base::Remove(base::JoinPath(e.dest->Root, kMarkerName)));
  CountResult c = e.Lib().Purge(kDefaultTrashRetention);
  EXPECT_FALSE(c.Err);
  EXPECT_EQ(c.Count, 0);
  ASSERT_TRUE(InitDestination(e.dest->Root, e.dest->AgentID, false).has_value());

  c = e.Lib().Purge(kDefaultTrashRetention);
  ASSERT_FALSE(c.Err) << c.Err.text();
  EXPECT_EQ(c.Count, 1);
  EXPECT_EQ(e.Sql("SELECT item_id FROM trash WHERE state = 'trashed';"), ids[1]);
  EXPECT_EQ(testing_::Files(e.Photos() + "/" + std::string(kTrashDir)).size(), 1u);
  EXPECT_EQ(e.capture->With("corbeille vidée").at(0).attrs["photos"], "1");
  // The purged photo is gone for good; its items row stays.
  EXPECT_EQ((*e.Lib().Check(base::Context::Background(), std::vector<std::string>{ids[0]},
                            false))[ids[0]],
            kGone);

  c = e.Lib().Purge(base::Duration::zero());
  ASSERT_FALSE(c.Err) << c.Err.text();
  EXPECT_EQ(c.Count, 1);
  EXPECT_FALSE(base::Exists(e.Photos() + "/" + std::string(kTrashDir)));
  // Held deletions are never purged.
  EXPECT_EQ(e.Sql("SELECT item_id || '|' || state FROM trash;"), held + "|pending");
  EXPECT_TRUE(base::Exists(e.Full(e.PathOf(held))));
}

TEST(Trash, TheWorkerPurgesOldPhotos) {
  LibEnv e;
  auto ids = AddMany(e, 2);
  ASSERT_FALSE(e.Lib().Trash(kPhone, {ids[0]}).Err);
  e.clock.Advance(kDefaultTrashRetention + std::chrono::hours(1));
  ASSERT_FALSE(e.Lib().Trash(kPhone, {ids[1]}).Err);

  // The store's worker empties the trash by itself: nothing to wire.
  WorkerOptions opts;
  opts.Clock = &e.clock;
  auto w = e.store->NewWorker(opts);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([&w, ctx = ctx] { w->Run(ctx); });
  EXPECT_TRUE(testutil::WaitFor([&] { return e.Sql("SELECT count(*) FROM trash;") == "1"; }));
  cancel();
  t.join();
  EXPECT_EQ(e.Sql("SELECT item_id FROM trash;"), ids[1]);
  EXPECT_EQ(testing_::Files(e.Photos() + "/" + std::string(kTrashDir)).size(), 1u);
}

TEST(Trash, ListAndItsJSON) {
  LibEnv e;
  const std::string a = e.AddStored("2024/b.jpg", "b");
  const std::string b = e.AddStored("2024/a.jpg", "a");
  const std::string c = e.AddStored("2024/c.jpg", "c");
  const int64_t t0 = e.clock.Now().Unix();
  ASSERT_FALSE(e.Lib().Trash(kPhone, {a, b}).Err);
  e.clock.Advance(std::chrono::seconds(60));
  ASSERT_TRUE(e.store->db().Exec(
      "INSERT INTO trash (item_id, device_id, path, state, created_at) VALUES (?, ?, ?, "
      "'pending', ?)",
      c, kTablet, e.PathOf(c), e.clock.Now().Unix()));

  auto list = e.Lib().TrashList();
  ASSERT_TRUE(list.has_value()) << list.error().text();
  ASSERT_EQ(list->size(), 3u);
  // Newest first, then by path.
  EXPECT_EQ((*list)[0].ItemID, c);
  EXPECT_EQ((*list)[1].ItemID, b);
  EXPECT_EQ((*list)[2].ItemID, a);
  const TrashEntry& held = (*list)[0];
  EXPECT_TRUE(held.Pending);
  EXPECT_EQ(held.DeviceID, kTablet);
  EXPECT_TRUE(held.TrashedAt.IsZero());
  EXPECT_EQ(held.CreatedAt.Offset(), base::Time::Unix(t0).Local().Offset());
  const TrashEntry& moved = (*list)[2];
  EXPECT_FALSE(moved.Pending);
  EXPECT_EQ(moved.Path, "Fernhollow/2024/b.jpg");
  EXPECT_EQ(moved.TrashPath, "Fernhollow/" + std::string(kTrashDir) + "/2024/b.jpg");
  EXPECT_EQ(moved.CreatedAt.Unix(), t0);
  EXPECT_EQ(moved.TrashedAt.Unix(), t0);

  base::Json j = *list;
  ASSERT_TRUE(j.is_array());
  EXPECT_EQ(base::DumpJSON(j[0]),
            "{\"ItemID\":\"" + c + "\",\"DeviceID\":\"" + std::string(kTablet) +
                "\",\"Path\":\"Fernhollow/2024/c.jpg\",\"TrashPath\":\"\",\"Pending\":true,"
                "\"CreatedAt\":\"" +
                held.CreatedAt.FormatRFC3339Nano() + "\",\"TrashedAt\":\"0001-01-01T00:00:00Z\"}");
  for (size_t i = 0; i < list->size(); ++i) {
    auto back = ParseTrashEntry(j[i]);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, (*list)[i]);
  }
}

}  // namespace
}  // namespace ingest
