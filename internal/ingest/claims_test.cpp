// Device folders on a real store: claims of loose photos and the photos they leave
// alone, renames of a device folder (accented names cut by characters), merges into
// an existing folder, and the failures that change nothing.
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "i18n/i18n.h"
#include "ingest/errors.h"
#include "ingest/library_fixture.h"

namespace ingest {
namespace {

using testing_::LibEnv;

// The claiming phone's identifier. The tests pass it to Claim and MoveFolder and expect it in
// device_id afterwards.
constexpr std::string_view kDevice = "11111111-1111-4111-8111-111111111111";
// A second phone that already owns folders and items. The tests use it to check that a claim or
// rename by kDevice leaves that phone's rows and files as they are.
constexpr std::string_view kOther = "22222222-2222-4222-8222-222222222222";

// Reads one value of an item's row as text through e.Sql. The col argument may be an SQL
// expression such as "device_id || '|' || folder", so one comparison can check two columns at
// once.
std::string Field(const LibEnv& e, const std::string& col, const std::string& id) {
  return e.Sql("SELECT " + col + " FROM items WHERE item_id = '" + id + "';");
}

TEST(LibraryClaim, MovesLoosePhotosIntoTheDeviceFolder) {
  LibEnv e;
  auto it = e.Make(testing_::Content(2000, 3), "IMG_0007.JPG");
  e.File(it);  // filed without a device: loose in its dated folder
  // Before the claim, the photo sits directly in its dated folder under the photos root, with no
  // device folder in between.
  ASSERT_EQ(e.PathOf(it.id), "Fernhollow/2024/2024-05-17/IMG_0007.JPG");
  // This item is stored without a device id, so it also counts as loose, even though it sits deep
  // inside album folders.
  const std::string album = e.AddStored("Vacances/Été 2024/2023/2023-08-01/b.jpg", "album photo");
  // The device folder already holds a file of that name: the claimed one goes beside it.
  ASSERT_TRUE(base::MkdirAll(e.Photos() + "/Pixel/Vacances/Été 2024/2023/2023-08-01", 0750));
  ASSERT_TRUE(
      base::WriteFile(e.Photos() + "/Pixel/Vacances/Été 2024/2023/2023-08-01/b.jpg", "other"));

  // The folder name comes with spaces on both sides. The expected paths and the folder column show
  // it is trimmed to "Pixel" before use.
  CountResult r = e.Lib().Claim(kDevice, "  Pixel ", {it.id, album});
  ASSERT_FALSE(r.Err) << r.Err.text();
  // Both items were loose, so both are moved and counted.
  EXPECT_EQ(r.Count, 2);
  EXPECT_EQ(e.PathOf(it.id), "Fernhollow/Pixel/2024/2024-05-17/IMG_0007.JPG");
  // The clash with the existing b.jpg is settled by adding " (2)" before the extension, and the
  // file already there keeps its name.
  EXPECT_EQ(e.PathOf(album), "Fernhollow/Pixel/Vacances/Été 2024/2023/2023-08-01/b (2).jpg");
  // The moved file's bytes are unchanged: its hash still matches the content it was made from.
  EXPECT_EQ(testing_::FileHash(e.Full(e.PathOf(it.id))), base::Sha256Hex(it.content));
  EXPECT_EQ(Field(e, "device_id || '|' || folder", it.id), std::string(kDevice) + "|Pixel");
  // The emptied dated and album folders went; the photos folder stays.
  EXPECT_EQ(e.PhotoFiles(),
            (std::vector<std::string>{"Pixel/2024/2024-05-17/IMG_0007.JPG",
                                      "Pixel/Vacances/Été 2024/2023/2023-08-01/b (2).jpg",
                                      "Pixel/Vacances/Été 2024/2023/2023-08-01/b.jpg"}));
  EXPECT_TRUE(base::Exists(e.Photos()));
  // The whole claim gives exactly one log entry, which carries the folder name and the number of
  // photos moved.
  auto logged = e.capture->With("photos rangées dans le dossier de l'appareil");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].attrs["dossier"], "Pixel");
  EXPECT_EQ(logged[0].attrs["photos"], "2");
  // The photo answers present at its new place.
  EXPECT_EQ(
      (*e.Lib().Check(base::Context::Background(), std::vector<std::string>{it.id}, true))[it.id],
      kPresent);
}

// Each item here is either not loose or has no filed photo to move. So the claim moves nothing and
// logs nothing, yet it still records the device on rows that had none.
TEST(LibraryClaim, LeavesAloneWhatIsNotLoose) {
  LibEnv e;
  // This item is already in the kDevice folder, so there is nothing to move.
  const std::string mine = e.AddStored("Pixel/2024/2024-05-17/a.jpg", "in my folder");
  const std::string theirs =
      e.AddStored("Galaxy/2024/2024-05-17/b.jpg", "in another device's folder", kOther, "Galaxy");
  // Its path looks loose, but another device claimed it first, so it keeps that device and folder.
  const std::string taken =
      e.AddStored("2024/2024-05-17/c.jpg", "claimed before", kOther, "Galaxy");
  // Its folder name resembles the trash folder seen in the rename test but differs in letter case.
  // The claim still leaves the file where it is.
  const std::string named_like_trash =
      e.AddStored("supprimées du TÉLÉPHONE/2024/d.jpg", "in a folder named like the trash");
  const std::string held = e.AddStored("2024/2024-05-18/e.jpg", "deletion held");
  // A pending trash row for this item holds its deletion, and the file is not moved.
  ASSERT_TRUE(e.store->db().Exec(
      "INSERT INTO trash (item_id, device_id, path, state, created_at) VALUES (?, ?, ?, "
      "'pending', 1)",
      held, kOther, e.PathOf(held)));
  // A partial upload that is still being received and has no filed photo.
  const std::string receiving = e.Partial(100, 10);
  // An identifier with no row at all; the call must still succeed.
  const std::string unknown = protocol::NewUUID();

  const std::vector<std::string> before = e.PhotoFiles();
  CountResult r = e.Lib().Claim(kDevice, "Pixel",
                                {mine, theirs, taken, named_like_trash, held, receiving, unknown});
  ASSERT_FALSE(r.Err) << r.Err.text();
  EXPECT_EQ(r.Count, 0);
  // The file list is the same as before the call: no file was moved, renamed or removed.
  EXPECT_EQ(e.PhotoFiles(), before);
  // Items without a device now have this one, whatever their state; the others keep theirs.
  for (const auto& id : {mine, named_like_trash, held, receiving})
    EXPECT_EQ(Field(e, "device_id", id), kDevice) << id;
  for (const auto& id : {theirs, taken})
    EXPECT_EQ(Field(e, "device_id || '|' || folder", id), std::string(kOther) + "|Galaxy");
  // No log entry is written when the count is zero.
  EXPECT_TRUE(e.capture->With("photos rangées dans le dossier de l'appareil").empty());
}

TEST(LibraryMoveFolder, RenamesAndRewritesByCharacters) {
  LibEnv e;
  // Accented names: a byte count of "Fernhollow/Été/" would cut two bytes too far.
  const std::string a = e.AddStored("Été/2024/2024-05-17/a.jpg", "a", kDevice, "Été");
  const std::string b = e.AddStored("Été/Noël/2024/2024-12-25/b.jpg", "b", kDevice, "Été");
  // "Étés" starts with "Été", so a plain prefix match on folder or path would also catch this
  // other device's photo. It must stay put.
  const std::string elsewhere = e.AddStored("Étés/2024/c.jpg", "c", kOther, "Étés");
  // A trash row of kDevice whose path lies under the old folder. Its path is rewritten to the new
  // folder, while its trash_path is left alone.
  ASSERT_TRUE(e.store->db().Exec(
      "INSERT INTO trash (item_id, device_id, path, trash_path, state, created_at) VALUES "
      "(?, ?, ?, 'Fernhollow/Supprimées du téléphone/Été/x.jpg', 'trashed', 1)",
      protocol::NewUUID(), kDevice, e.Stored("Été/x.jpg")));

  ASSERT_TRUE(e.Lib().MoveFolder(kDevice, "Été", "Eté d'or").has_value());
  EXPECT_EQ(e.PathOf(a), "Fernhollow/Eté d'or/2024/2024-05-17/a.jpg");
  EXPECT_EQ(e.PathOf(b), "Fernhollow/Eté d'or/Noël/2024/2024-12-25/b.jpg");
  EXPECT_EQ(e.PathOf(elsewhere), "Fernhollow/Étés/2024/c.jpg");
  EXPECT_EQ(e.Sql("SELECT path || '|' || trash_path FROM trash;"),
            "Fernhollow/Eté d'or/x.jpg|Fernhollow/Supprimées du téléphone/Été/x.jpg");
  // Every row of kDevice now carries the new folder name, and only that one.
  EXPECT_EQ(
      e.Sql("SELECT DISTINCT folder FROM items WHERE device_id = '" + std::string(kDevice) + "';"),
      "Eté d'or");
  // Once its photos have moved, the old folder is gone from the disk.
  EXPECT_FALSE(base::Exists(e.Photos() + "/Été"));
  auto got =
      e.Lib().Check(base::Context::Background(), std::vector<std::string>{a, b, elsewhere}, true);
  ASSERT_TRUE(got.has_value());
  for (const auto& [id, p] : *got)
    EXPECT_EQ(p, kPresent) << id;
  // The rename gives one log entry, which records the old and the new folder names.
  auto logged = e.capture->With("dossier de l'appareil renommé");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].attrs["avant"], "Été");
  EXPECT_EQ(logged[0].attrs["après"], "Eté d'or");

  // Only the letter case changes: still a rename.
  ASSERT_TRUE(e.Lib().MoveFolder(kDevice, "Eté d'or", "ETÉ D'OR").has_value());
  // The stored path takes the new letter case, and the file is found under it.
  EXPECT_EQ(e.PathOf(a), "Fernhollow/ETÉ D'OR/2024/2024-05-17/a.jpg");
  EXPECT_TRUE(base::Exists(e.Full(e.PathOf(a))));
}

TEST(LibraryMoveFolder, NamesThatAreTheSameOnceMadeSafe) {
  LibEnv e;
  const std::string a = e.AddStored("Pixel/a.jpg", "a", kDevice, "Pixel");
  // Removing the marker file at the destination root makes the destination count as unavailable
  // for the calls that follow.
  ASSERT_TRUE(base::Remove(base::JoinPath(e.dest->Root, kMarkerName)).has_value());
  // Nothing to do, so the missing destination is not even looked at.
  ASSERT_TRUE(e.Lib().MoveFolder(kDevice, "Pixel", "  Pixel  ").has_value());
  // A real change of name does look at the destination, so it fails with
  // ErrDestinationUnavailable.
  auto r = e.Lib().MoveFolder(kDevice, "Pixel", "Pixel 8");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrDestinationUnavailable()));
  // The failure changed neither the row nor the file.
  EXPECT_EQ(e.PathOf(a), "Fernhollow/Pixel/a.jpg");
  EXPECT_TRUE(base::Exists(e.Photos() + "/Pixel/a.jpg"));
}

TEST(LibraryMoveFolder, MissingFolderOnlyRecordsTheName) {
  LibEnv e;
  // AddRow gives the item a row with no file on disk, so there is no folder to move.
  const std::string a = e.AddRow("Fernhollow/Pixel/a.jpg", "a", kDevice, "Pixel");
  ASSERT_TRUE(e.Lib().MoveFolder(kDevice, "Pixel", "Pixel 8").has_value());
  // Only the folder column changes; the path stays as it was.
  EXPECT_EQ(Field(e, "folder || '|' || path", a), "Pixel 8|Fernhollow/Pixel/a.jpg");
}

TEST(LibraryMoveFolder, MergesIntoAnExistingFolder) {
  LibEnv e;
  // Both photos are named IMG.jpg on the same day, in different devices' folders, so the merge
  // must rename one of them.
  const std::string a =
      e.AddStored("Old/2024/2024-05-17/IMG.jpg", "from the old folder", kDevice, "Old");
  const std::string b =
      e.AddStored("New/2024/2024-05-17/IMG.jpg", "already in the new one", kOther, "New");
  // The NAS's thumbnails and a hidden file are not photos: they stay.
  ASSERT_TRUE(base::MkdirAll(e.Photos() + "/Old/2024/@eaDir", 0750));
  ASSERT_TRUE(base::WriteFile(e.Photos() + "/Old/2024/@eaDir/SYNOPHOTO_THUMB.jpg", "thumb"));
  ASSERT_TRUE(base::WriteFile(e.Photos() + "/Old/.hidden", "h"));

  ASSERT_TRUE(e.Lib().MoveFolder(kDevice, "Old", "New").has_value());
  // The incoming photo gets " (2)", and the one already in New keeps its name.
  EXPECT_EQ(e.PathOf(a), "Fernhollow/New/2024/2024-05-17/IMG (2).jpg");
  EXPECT_EQ(e.PathOf(b), "Fernhollow/New/2024/2024-05-17/IMG.jpg");
  EXPECT_EQ(testing_::FileHash(e.Full(e.PathOf(a))), base::Sha256Hex("from the old folder"));
  EXPECT_EQ(testing_::FileHash(e.Full(e.PathOf(b))), base::Sha256Hex("already in the new one"));
  EXPECT_EQ(Field(e, "folder", a), "New");
  // The leftover files that are not photos stay in Old, so the old folder itself remains.
  EXPECT_EQ(e.PhotoFiles(), (std::vector<std::string>{"New/2024/2024-05-17/IMG (2).jpg",
                                                      "New/2024/2024-05-17/IMG.jpg", "Old/.hidden",
                                                      "Old/2024/@eaDir/SYNOPHOTO_THUMB.jpg"}));
  // A merge writes no rename log entry.
  EXPECT_TRUE(e.capture->With("dossier de l'appareil renommé").empty());
}

TEST(LibraryMoveFolder, AFileInTheWayChangesNothing) {
  LibEnv e;
  const std::string a = e.AddStored("Pixel/a.jpg", "a", kDevice, "Pixel");
  // A plain file already has the target name, so the folder cannot be created there.
  ASSERT_TRUE(base::WriteFile(e.Photos() + "/Pixel 8", "not a folder"));
  auto r = e.Lib().MoveFolder(kDevice, "Pixel", "Pixel 8");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrFolderExists()));
  // A plain wrapping, shown alike in every language.
  EXPECT_EQ(dynamic_cast<const i18n::Msg*>(r.error().node()), nullptr);
  // The error message names the full path of the file that is in the way.
  EXPECT_EQ(r.error().text(), "ingest: un dossier porte déjà ce nom : " + e.Photos() + "/Pixel 8");
  // Both the row and the file are untouched.
  EXPECT_EQ(Field(e, "folder || '|' || path", a), "Pixel|Fernhollow/Pixel/a.jpg");
  EXPECT_TRUE(base::Exists(e.Photos() + "/Pixel/a.jpg"));
}

}  // namespace
}  // namespace ingest
