// The presence check on a real store: every answer for every kind of item, photos the
// user moved and that are found again by content, places that never count as the
// photos folder, the limits and the unavailable destination; stored paths and free
// names.
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "i18n/i18n.h"
#include "ingest/db.h"
#include "ingest/errors.h"
#include "ingest/library_fixture.h"
#include "ingest/names.h"

namespace ingest {
namespace {

using testing_::LibEnv;

std::map<std::string, Presence> MustCheck(const Library& lib, const std::vector<std::string>& ids,
                                          bool verify = false) {
  auto r = lib.Check(base::Context::Background(), ids, verify);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r ? *r : std::map<std::string, Presence>{};
}

void Move(const std::string& from, const std::string& to) {
  ASSERT_TRUE(base::MkdirAll(base::DirName(to), 0750).has_value());
  ASSERT_TRUE(base::Rename(from, to).has_value());
}

TEST(LibraryCheck, AnswersForEveryKindOfItem) {
  LibEnv e;
  auto filed = e.Make(testing_::Content(3000, 1), "IMG_0001.JPG");
  Status st = e.File(filed);
  ASSERT_EQ(st.State, kStateStored);

  const std::string receiving = e.Partial(100, 10);
  const std::string failed = e.Partial(100, 100);
  ASSERT_TRUE(e.store->db().Exec("UPDATE items SET state = 'error' WHERE item_id = ?", failed));
  const std::string held = e.AddStored("2024/2024-05-17/held.jpg", "held photo");
  const std::string trashed = e.AddStored("2024/2024-05-17/trashed.jpg", "trashed photo");
  const std::string gone = e.AddStored("2024/2024-05-17/gone.jpg", "gone photo");
  ASSERT_TRUE(base::Remove(e.Full(e.PathOf(gone))).has_value());
  const std::string old = e.AddStored("2024/2024-05-17/old.jpg", "before sizes");
  ASSERT_TRUE(e.store->db().Exec("UPDATE items SET plain_size = 0 WHERE item_id = ?", old));
  ASSERT_TRUE(base::Remove(e.Full(e.PathOf(old))).has_value());
  const std::string climbing = e.AddRow("../outside.jpg", "outside");
  const std::string folder = e.AddRow(e.Stored("2024"), "a folder");
  ASSERT_TRUE(e.store->db().Exec(
      "INSERT INTO trash (item_id, device_id, path, state, created_at) VALUES (?, 'd', ?, "
      "'pending', 1), (?, 'd', ?, 'trashed', 1)",
      held, e.PathOf(held), trashed, e.PathOf(trashed)));
  const std::string unknown = protocol::NewUUID();

  struct Case {
    std::string id;
    std::string_view want;
    const char* why;
  } cases[] = {
      {filed.id, kPresent, "filed by the store"},
      {held, kPresent, "deletion held, file still there"},
      {trashed, kTrashed, "moved to the trash"},
      {gone, kGone, "file deleted, nowhere else"},
      {old, kUnknown, "no recorded size to look for"},
      {receiving, kUnknown, "still receiving"},
      {failed, kUnknown, "in error"},
      {unknown, kUnknown, "never announced"},
      {climbing, kUnknown, "stored path climbs out of the root"},
      {folder, kGone, "a folder where the file should be"},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases)
    ids.push_back(c.id);
  auto got = MustCheck(e.Lib(), ids);
  EXPECT_EQ(got.size(), std::size(cases));
  for (const auto& c : cases)
    EXPECT_EQ(got[c.id], c.want) << c.why;
  // Nothing was found anywhere, so nothing was rewritten.
  EXPECT_TRUE(e.capture->With("photo déplacée dans la destination, retrouvée").empty());
}

TEST(LibraryCheck, ContentCheckRefusesChangedBytes) {
  LibEnv e;
  const std::string id = e.AddStored("2024/2024-05-17/a.jpg", "original bytes");
  const std::string path = e.Full(e.PathOf(id));
  ASSERT_TRUE(base::WriteFile(path, "ORIGINAL BYTES").has_value());  // same size
  EXPECT_EQ(MustCheck(e.Lib(), {id}, false)[id], kPresent);
  EXPECT_EQ(MustCheck(e.Lib(), {id}, true)[id], kUnknown);
  ASSERT_TRUE(base::WriteFile(path, "original bytes").has_value());
  EXPECT_EQ(MustCheck(e.Lib(), {id}, true)[id], kPresent);
}

TEST(LibraryCheck, MovedPhotoIsFoundAgainByContent) {
  LibEnv e;
  auto it = e.Make(testing_::Content(5000, 7), "IMG_0042.JPG");
  e.File(it);
  const std::string before = e.PathOf(it.id);
  // A second item of the same content shares the file.
  const std::string dup = e.AddRow(before, it.content, "", "", true);
  // Same size, other content: looked at and passed over.
  std::string decoy = it.content;
  decoy[0] ^= 1;
  ASSERT_TRUE(base::MkdirAll(e.Photos() + "/Albums", 0750).has_value());
  ASSERT_TRUE(base::WriteFile(e.Photos() + "/Albums/decoy.jpg", decoy).has_value());
  Move(e.Full(before), e.Photos() + "/Albums/Été 2024/IMG_0042.JPG");

  auto got = MustCheck(e.Lib(), {it.id, dup});
  EXPECT_EQ(got[it.id], kPresent);
  EXPECT_EQ(got[dup], kPresent);
  const std::string after = e.Stored("Albums/Été 2024/IMG_0042.JPG");
  EXPECT_EQ(
      e.Sql("SELECT DISTINCT path FROM items WHERE item_id IN ('" + it.id + "', '" + dup + "');"),
      after);
  auto logged = e.capture->With("photo déplacée dans la destination, retrouvée");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].attrs["avant"], before);
  EXPECT_EQ(logged[0].attrs["après"], after);
  // Found at its new place straight away: no second search, no second record.
  EXPECT_EQ(MustCheck(e.Lib(), {it.id})[it.id], kPresent);
  EXPECT_EQ(e.capture->With("photo déplacée dans la destination, retrouvée").size(), 1u);
}

TEST(LibraryCheck, PlacesOutsideThePhotosAreNotSearched) {
  // Relative to the photos folder.
  const char* places[] = {
      "Supprimées du téléphone/2024/a.jpg",  // the trash folder
      ".cache/a.jpg",                        // a hidden folder
      "@eaDir/a.jpg",                        // the NAS's thumbnails
      "Albums/@eaDir/a.jpg",
      "#recycle/2024/a.jpg",  // the share's recycle bin
      "Albums/.a.jpg",        // a hidden file
  };
  for (const char* where : places) {
    SCOPED_TRACE(where);
    LibEnv e;
    const std::string id = e.AddStored("2024/2024-05-17/a.jpg", "the photo");
    Move(e.Full(e.PathOf(id)), e.Photos() + "/" + where);
    EXPECT_EQ(MustCheck(e.Lib(), {id})[id], kGone);
  }
  // Nor is a link to the photo.
  LibEnv e;
  const std::string id = e.AddStored("2024/2024-05-17/a.jpg", "the photo");
  Move(e.Full(e.PathOf(id)), e.dir.Join("elsewhere.jpg"));
  QB_SYMLINK_OR_SKIP(e.dir.Join("elsewhere.jpg"), e.Photos() + "/link.jpg");
  EXPECT_EQ(MustCheck(e.Lib(), {id})[id], kGone);
}

TEST(LibraryCheck, AnotherPhotoAtTheOldPlaceIsNotThePhoto) {
  LibEnv e;
  const std::string a = e.AddStored("2024/2024-05-17/IMG_0001.JPG", "photo A, the first");
  const std::string place = e.PathOf(a);
  Move(e.Full(place), e.Photos() + "/Kept/IMG_0001.JPG");
  // A later photo of the same name was filed under the name A left free.
  const std::string b = e.AddStored("2024/2024-05-17/IMG_0001.JPG", "photo B");
  ASSERT_EQ(e.PathOf(b), place);

  auto got = MustCheck(e.Lib(), {a, b});
  EXPECT_EQ(got[a], kPresent);
  EXPECT_EQ(got[b], kPresent);
  EXPECT_EQ(e.PathOf(a), e.Stored("Kept/IMG_0001.JPG"));
  EXPECT_EQ(e.PathOf(b), place);

  // Without A anywhere, the other photo at its place does not make it present.
  ASSERT_TRUE(base::Remove(e.Photos() + "/Kept/IMG_0001.JPG").has_value());
  EXPECT_EQ(MustCheck(e.Lib(), {a})[a], kGone);
}

TEST(LibraryCheck, RefusesTooManyAndAnUnavailableDestination) {
  LibEnv e;
  const std::string id = e.AddStored("2024/2024-05-17/a.jpg", "photo");
  std::vector<std::string> ids(1000, id);
  EXPECT_EQ(MustCheck(e.Lib(), ids).size(), 1u);

  ASSERT_TRUE(base::Remove(base::JoinPath(e.dest->Root, kMarkerName)).has_value());
  ids.push_back(id);
  auto r = e.Lib().Check(base::Context::Background(), ids,
                         false);  // refused before the destination is looked at
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidAnnounce()));
  EXPECT_EQ(r.error().text(), "ingest: annonce d'item invalide: plus de 1000 items");

  r = e.Lib().Check(base::Context::Background(), {id}, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrDestinationUnavailable()));
}

TEST(LibraryPaths, StoredPathsMustBeLocal) {
  LibEnv e;
  Library lib = e.Lib();
  EXPECT_EQ(*lib.full("Fernhollow/2024/a.jpg"), e.dest->Root + "/Fernhollow/2024/a.jpg");
  using namespace std::string_literals;
  for (const std::string& bad :
       std::vector<std::string>{"", "/etc/passwd", "../x.jpg", "a/../../x.jpg", "..", "C:/x.jpg",
                                "a/CON/x.jpg", "a/nul.txt", "a\0b"s}) {
    auto r = lib.full(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text(), "ingest: chemin enregistré invalide " + base::Quote(bad));
  }
  EXPECT_EQ(*lib.rel(e.dest->Root + "/Fernhollow/x/a.jpg"), "Fernhollow/x/a.jpg");
  EXPECT_FALSE(lib.rel("relative/a.jpg").has_value());
  EXPECT_EQ(lib.photosPrefix(), "Fernhollow/");
}

TEST(LibraryPaths, FreeName) {
  base::TempDir d;
  const std::string a = d.Join("IMG.jpg");
  EXPECT_EQ(*freeName(a), a);
  ASSERT_TRUE(base::WriteFile(a, "x").has_value());
  EXPECT_EQ(*freeName(a), d.Join("IMG (2).jpg"));
  // A dangling link takes its name too (Windows makes none without a privilege).
  if (testutil::Symlink("nowhere", d.Join("IMG (2).jpg")))
    EXPECT_EQ(*freeName(a), d.Join("IMG (3).jpg"));
  else
    EXPECT_TRUE(testutil::kWindows) << "symlink";
  ASSERT_TRUE(base::WriteFile(d.Join("README"), "x").has_value());
  EXPECT_EQ(*freeName(d.Join("README")), d.Join("README (2)"));
  // A folder in the way of the examination is a failure, not a free name.
  ASSERT_TRUE(base::WriteFile(d.Join("file"), "x").has_value());
  auto r = freeName(d.Join("file/IMG.jpg"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(isIOError(r.error()));
}

TEST(LibraryOpen, OwnsItsDatabaseAndSharesTheStore) {
  LibEnv e;
  const std::string id = e.AddStored("2024/2024-05-17/a.jpg", "photo");
  auto lib = OpenLibrary(e.cfg.DBPath, e.dest);
  ASSERT_TRUE(lib.has_value()) << lib.error().text();
  EXPECT_EQ(MustCheck(*lib, {id})[id], kPresent);
  ASSERT_TRUE(lib->Close().has_value());
  // The store's handle is still open after a library made from it closes.
  Library shared = e.Lib();
  ASSERT_TRUE(shared.Close().has_value());
  EXPECT_EQ(MustCheck(e.Lib(), {id})[id], kPresent);
  // No folder is created for the database.
  EXPECT_FALSE(OpenLibrary(e.dir.Join("missing/agent.db"), e.dest).has_value());
  EXPECT_FALSE(base::Exists(e.dir.Join("missing")));
}

}  // namespace
}  // namespace ingest
