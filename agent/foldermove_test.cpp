// Folder moves: the record file, the path helpers and the walk, the checks of MoveTo,
// MoveAck and MoveRetry, whole moves of a real library (within one file system and to
// a tmpfs) checked with diff, sha256sum, sqlite3 and stat, a disk that fills up, the
// configuration that cannot be saved after the rewrite, the agent killed in the middle
// of a move and started again, and the move command.
#include <gtest/gtest.h>
#include <signal.h>
#ifndef _WIN32
#include <sys/mount.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>

#include "agent/child_test.h"
#include "agent/controller.h"
#include "agent/foldermove.h"
#include "agent/logrecorder_test.h"
#include "agent/routing.h"
#include "agent/testprog_test.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "ingest/destination.h"
#include "ingest/library.h"
#include "testutil/testutil.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::recorder;

// ---- test tools ---------------------------------------------------------------------

// A tmpfs mounted over dir for the object's lifetime: another file system, or a small
// one. Needs root; ok() is false (with why()) otherwise.
class tmpfs {
 public:
  // The mount point is made first, so mount has a folder to cover. On Windows nothing is mounted
  // and ok() stays false.
  tmpfs(std::string dir, std::string_view size) : dir_(std::move(dir)) {
    (void)base::MkdirAll(dir_, 0755);
#ifdef _WIN32
    why_ = "a tmpfs is Linux's";
    (void)size;
#else
    // Without root the object still exists but reports why; the tests then skip.
    if (::geteuid() != 0) {
      why_ = "a tmpfs can only be mounted as root";
      return;
    }
    const std::string opts = "size=" + std::string(size);
    // The size option limits the file system. For example, "8m" makes writes fail once 8 MiB are
    // used.
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      why_ = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
#endif
  }
  ~tmpfs() {
#ifndef _WIN32
    // MNT_DETACH detaches at once even when files are still open under dir, and frees the mount
    // once they close.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
#endif
  }
  // Not copyable, so only one object unmounts a given mount.
  tmpfs(const tmpfs&) = delete;
  tmpfs& operator=(const tmpfs&) = delete;
  bool ok() const {
    return mounted_;
  }
  const std::string& why() const {
    return why_;
  }
  const std::string& dir() const {
    return dir_;
  }

 private:
  std::string dir_;
  std::string why_;
  bool mounted_ = false;
};

std::string q(std::string_view s) {
  // Single-quotes s for the shell, closing, escaping and reopening around each quote: "d'Ana"
  // becomes 'd'\''Ana'.
  return "'" + base::ReplaceAll(s, "'", "'\\''") + "'";
}

// Runs a shell script that must succeed; its output.
std::string sh(const std::string& script) {
  auto r = testutil::Shell(script);
  // A failing script fails the test but still returns its output.
  EXPECT_EQ(r.exit_code, 0) << script << "\n" << r.out << r.err;
  return r.out;
}

std::string readText(const std::string& path) {
  auto r = base::ReadFile(path);
  // An unreadable file reads as a text naming it, so a comparison fails with the path shown.
  return r ? *r : std::string("<" + path + " unreadable>");
}

// rel -> inode of every file under dir, as stat(1) prints them.
std::map<std::string, std::string> inodes(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const std::string& line :
       base::Split(sh("cd " + q(dir) + " && find . -type f -exec stat -c '%i %n' {} +"), "\n")) {
    // Each line is "INODE ./REL". Cutting at the first " ./" keeps names with spaces whole.
    auto [ino, name, found] = base::Cut(line, " ./");
    if (found) out[std::string(name)] = std::string(ino);
  }
  return out;
}

// The main profile's library: photos filed by device and day (names with accents and
// spaces), their rows in the item database, one trashed photo, and what a photos folder
// also holds that is not photos. The root is named like a photos folder, so the stored
// paths have no prefix; the new folder gets its "Fernhollow" sub-folder, so every
// stored path changes.
struct library {
  // The target is prepared with a stranger's file under this name, so the photo must take the
  // numbered name kConflictMoved.
  static constexpr std::string_view kConflict = "Pixel 7/2024/2024-01-01/conflit.jpg";
  static constexpr std::string_view kConflictMoved = "Pixel 7/2024/2024-01-01/conflit (2).jpg";
  // This file gets a trash row instead of an item row; put leaves it out of rels.
  static constexpr std::string_view kTrashed =
      "Supprimées du téléphone/Pixel 7/2024/2024-02-02/IMG jeté.jpg";

  base::TempDir dir;
  platform::Paths paths = *platform::Resolve(dir.Join("etat"));
  config::Config cfg;
  std::string oldRoot = dir.Join("ancien/QuillBrook");
  std::string copy = dir.Join("copie");  // the photos as they were
  std::vector<std::string> rels;         // every photo with a row, the conflict included
  std::map<std::string, std::string> inodesBefore;
  recorder rec;

  // 300 photos by default; the tests that only check records or refusals use fewer.
  explicit library(int photos = 300) {
    EXPECT_TRUE(paths.MkdirAll());
    cfg = *config::LoadOrCreate(paths.config);
    EXPECT_TRUE(base::MkdirAll(oldRoot, 0755));
    EXPECT_TRUE(ingest::InitDestination(oldRoot, cfg.agent_id, false));
    cfg.dest_dir = oldRoot;
    EXPECT_TRUE(config::Save(paths.config, cfg));

    const char* devices[] = {"Pixel 7", "iPhone d'Ana", "Tablette Zoé"};
    for (int i = 0; i < photos; ++i) {
      // Device, month and day cycle with i, and every fifth is a video. For example, i = 4 gives
      // "iPhone d'Ana/2024/2024-05-05/vidéo n°4.mp4".
      const int month = 1 + i % 12, day = 1 + i % 28;
      std::string name =
          i % 5 == 4 ? base::Sprintf("vidéo n°%d.mp4", i) : base::Sprintf("IMG été %03d.jpg", i);
      std::string rel =
          base::Sprintf("%s/2024/2024-%02d-%02d/%s", devices[i % 3], month, day, name);
      put(rel, photo(i));
    }
    put(std::string(kConflict), "ma photo, pas celle du nouveau disque");
    put(std::string(kTrashed), "photo jetée depuis le téléphone");
    // What lies in a photos folder besides photos: thumbnails, a write proof and a staging file in
    // the work folder. The walk must leave all three alone.
    EXPECT_TRUE(base::MkdirAll(base::JoinPath(oldRoot, "@eaDir"), 0755));
    EXPECT_TRUE(base::WriteFile(base::JoinPath(oldRoot, "@eaDir/vignette.jpg"), "vignette"));
    EXPECT_TRUE(
        base::WriteFile(base::JoinPath(oldRoot, ".quillbrook-preuve-0123456789abcdef"), ""));
    EXPECT_TRUE(base::MkdirAll(base::JoinPath(oldRoot, ".quillbrook/staging"), 0700));
    EXPECT_TRUE(base::WriteFile(base::JoinPath(oldRoot, ".quillbrook/staging/x.age.part"), "x"));

    auto dest =
        std::make_shared<const ingest::Destination>(ingest::Destination{oldRoot, cfg.agent_id});
    auto lib = ingest::OpenLibrary(itemsDBPath(paths, cfg.agent_id, cfg), dest);
    EXPECT_TRUE(lib) << lib.error().text();
    // Ids come from a counter padded to 12 digits. Each row keeps the file's SHA-256, size and its
    // path with no prefix, which verifyMoved checks after the move.
    int n = 0;
    for (const std::string& rel : rels) {
      std::string content = readText(base::JoinPath(oldRoot, rel));
      EXPECT_TRUE(lib->db().Exec(
          "INSERT INTO items (item_id, source, enc_size, enc_sha256, state, plain_sha256, "
          "plain_size, path, created_at, updated_at) VALUES (?, 'lan', 1, 'x', 'stored', ?, ?, ?, "
          "1, 1)",
          base::Sprintf("00000000-0000-4000-8000-%012d", n++), base::Sha256Hex(content),
          static_cast<int64_t>(content.size()), rel));
    }
    // The trashed photo's path and trash_path must both come out under "Fernhollow/".
    EXPECT_TRUE(lib->db().Exec(
        "INSERT INTO trash (item_id, device_id, path, trash_path, state, created_at, trashed_at) "
        "VALUES ('00000000-0000-4000-8000-999999999999', 'd', 'Pixel 7/2024/2024-02-02/IMG "
        "jeté.jpg', ?, 'trashed', 1, 1)",
        std::string(kTrashed)));
    EXPECT_TRUE(lib->Close());

    // The copy keeps only the photos: the work folder, marker, thumbnails and proofs are removed
    // from it.
    sh("cp -a " + q(oldRoot) + " " + q(copy) + " && cd " + q(copy) +
       " && rm -rf .quillbrook .quillbrook-volume @eaDir .quillbrook-preuve-*");
    // Taken before any move, to tell a rename, where the inode is kept, from a copy.
    inodesBefore = inodes(oldRoot);
  }

  static std::string photo(int i) {
    // Sizes vary with i: (i % 7 + 1) * 150 repetitions. For i = 0 that is 150 of "photo 0 ", or
    // 1200 bytes.
    std::string s;
    for (int k = 0; k < (i % 7 + 1) * 150; ++k)
      s += base::Sprintf("photo %d ", i);
    return s;
  }
  void put(const std::string& rel, std::string_view content) {
    const std::string path = base::JoinPath(oldRoot, rel);
    EXPECT_TRUE(base::MkdirAll(base::DirName(path), 0755));
    EXPECT_TRUE(base::WriteFile(path, content));
    // Every file but the trashed one has an item row, so it goes into rels.
    if (rel != kTrashed) rels.push_back(rel);
  }

  // A folder that already holds one of the photos, and another file under the name of
  // one of them.
  void prepareTarget(const std::string& root) const {
    // Sets up a stranger's file under kConflict, and a byte-for-byte copy of rels.front() that the
    // move must reuse instead of numbering it.
    const std::string photos = base::JoinPath(root, "Fernhollow");
    EXPECT_TRUE(base::MkdirAll(base::JoinPath(photos, base::DirName(kConflict)), 0755));
    EXPECT_TRUE(
        base::WriteFile(base::JoinPath(photos, kConflict), "la photo de quelqu'un d'autre"));
    sh("mkdir -p " + q(base::DirName(base::JoinPath(photos, rels.front()))) + " && cp -a " +
       q(base::JoinPath(oldRoot, rels.front())) + " " + q(base::JoinPath(photos, rels.front())));
  }

  localController controller(std::string profile = "") const {
    return localController(paths, false, nullptr, std::move(profile));
  }
  moveJob job() const {
    // A record that cannot be read fails the test and gives an empty job.
    auto j = loadMoveJob(paths, cfg.agent_id);
    EXPECT_TRUE(j) << j.error().text();
    return j ? *j : moveJob{};
  }
  std::string db() const { return itemsDBPath(paths, cfg.agent_id, cfg); }
  config::Config saved() const { return *config::Load(paths.config); }

  // Every check of a finished move to root.
  void verifyMoved(const std::string& root) const {
    // The diff leaves out both conflict names, which cmp and the stranger check cover. The +1 file
    // is the stranger's photo, kept as it was.
    const std::string photos = base::JoinPath(root, "Fernhollow");
    // The files: the same tree, byte for byte, and the name taken beside a stranger.
    sh("diff -r -x 'conflit*' " + q(copy) + " " + q(photos));
    sh("cmp " + q(base::JoinPath(copy, kConflict)) + " " +
       q(base::JoinPath(photos, kConflictMoved)));
    EXPECT_EQ(readText(base::JoinPath(photos, kConflict)), "la photo de quelqu'un d'autre");
    const size_t files = base::Split(sh("cd " + q(copy) + " && find . -type f"), "\n").size();
    EXPECT_EQ(base::Split(sh("cd " + q(photos) + " && find . -type f"), "\n").size(), files + 1)
        << "nothing duplicated";

    // The database: every stored photo at its new path with its own content.
    const std::string sums = dir.Join("sums");
    sh("sqlite3 -separator '  ' " + q(db()) +
       " \"SELECT plain_sha256, path FROM items ORDER BY path\" > " + q(sums));
    // One line per row in rels, plus the piece after the final newline.
    EXPECT_EQ(base::Split(readText(sums), "\n").size(), rels.size() + 1);
    sh("cd " + q(root) + " && sha256sum --quiet --strict -c " + q(sums));
    // The conflicting photo's row names the numbered file it went to, not the stranger's.
    EXPECT_EQ(sh("sqlite3 " + q(db()) + " \"SELECT path FROM items WHERE path LIKE '%conflit%'\""),
              "Fernhollow/" + std::string(kConflictMoved) + "\n");
    EXPECT_EQ(sh("sqlite3 " + q(db()) +
                 " \"SELECT count(*) FROM items WHERE path NOT LIKE "
                 "'Fernhollow/%'\""),
              "0\n");
    // Both columns of the trash row are rewritten with the prefix.
    EXPECT_EQ(sh("sqlite3 -separator '|' " + q(db()) + " \"SELECT path, trash_path FROM trash\""),
              "Fernhollow/Pixel 7/2024/2024-02-02/IMG jeté.jpg|Fernhollow/" +
                  std::string(kTrashed) + "\n");

    // The profile names the new root, whose marker belongs to this installation. The record says
    // done, with exactly the one rename.
    EXPECT_EQ(saved().dest_dir, root);
    EXPECT_EQ(ingest::MarkerOwner(root).value_or(""), cfg.agent_id);
    moveJob j = job();
    EXPECT_EQ(j.State, kMoveDone);
    EXPECT_EQ(j.Err, "");
    EXPECT_FALSE(j.Finished.IsZero());
    EXPECT_EQ(j.Renamed, (std::map<std::string, std::string>{
                             {std::string(kConflict), std::string(kConflictMoved)}}));
  }

  // The old folder after the move: with deleteOld only what is not photos is left,
  // otherwise every photo is still there; neither is a destination any more.
  void verifyOld(bool deleteOld) const {
    // The marker and work folder always go. With deleteOld, the proof and thumbnails stay, since
    // the walk never visits them.
    EXPECT_FALSE(base::Exists(base::JoinPath(oldRoot, ".quillbrook-volume")));
    EXPECT_FALSE(base::Exists(base::JoinPath(oldRoot, ".quillbrook")));
    if (deleteOld) {
      EXPECT_EQ(sh("cd " + q(oldRoot) + " && find . | sort"),
                ".\n./.quillbrook-preuve-0123456789abcdef\n./@eaDir\n./@eaDir/vignette.jpg\n");
    } else {
      sh("diff -r -x '.quillbrook-preuve-*' -x '@eaDir' " + q(copy) + " " + q(oldRoot));
    }
  }
};

// Runs the recorded job of the main profile to its end in this process.
moveOutcome runRecorded(library& l) {
  // Runs in this process with a background context, so nothing cancels it.
  moveJob job = l.job();
  return moveProfile(base::Context::Background(), l.paths, job, l.rec.logger());
}

// ---- the record ---------------------------------------------------------------------

TEST(MoveJobTest, TheFileKeepsItsKeysInOrderAndLeavesOutWhatIsEmpty) {
  base::TempDir dir;
  platform::Paths p = *platform::Resolve(dir.path());
  moveJob job;
  job.Profile = "6f1d1e0e-2c0b-4a8e-9a50-0d4f7c7c1a11";
  job.From = "/srv/a";
  job.To = "/srv/b";
  job.DeleteOld = true;
  job.State = std::string(kMoveRunning);
  job.Files = 3;
  job.Bytes = 5000000000;
  job.Started = *base::Time::ParseRFC3339("2024-05-01T10:00:00.5+02:00");
  auto saved = saveMoveJob(p, job);
  ASSERT_TRUE(saved) << saved.error().text();
  // The record is stored as "deplacement-<profile>.json" in the state folder given to Resolve.
  const std::string path = dir.Join("deplacement-" + job.Profile + ".json");
  // Empty fields (error, renamed, finished, rebase) are left out, while done and done_bytes appear
  // even at 0. Fractional seconds and the offset are written as given.
  EXPECT_EQ(readText(path),
            "{\n  \"profile\": \"6f1d1e0e-2c0b-4a8e-9a50-0d4f7c7c1a11\",\n  \"from\": \"/srv/a\",\n"
            "  \"to\": \"/srv/b\",\n  \"delete_old\": true,\n  \"state\": \"en cours\",\n"
            "  \"files\": 3,\n  \"done\": 0,\n  \"bytes\": 5000000000,\n  \"done_bytes\": 0,\n"
            "  \"started\": \"2024-05-01T10:00:00.5+02:00\"\n}");
  EXPECT_EQ(*loadMoveJob(p, job.Profile), job);

  job.State = std::string(kMoveFailed);
  job.Err = "ingest: échec";
  job.Renamed = {{"a/b.jpg", "a/b (2).jpg"}};
  job.Finished = *base::Time::ParseRFC3339("2024-05-01T11:00:00Z");
  job.Rebase = moveRebase{"items", "path", "id", "a/b.jpg", "Fernhollow/a/b (2).jpg", true};
  ASSERT_TRUE(saveMoveJob(p, job));
  EXPECT_EQ(*loadMoveJob(p, job.Profile), job);
  auto j = base::ParseJSON(readText(path));
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j->items())
    keys.push_back(k);
  // The parsed keys keep the file's order, so the key order on disk is checked here.
  EXPECT_EQ(keys, (std::vector<std::string>{"profile", "from", "to", "delete_old", "state", "files",
                                            "done", "bytes", "done_bytes", "error", "renamed",
                                            "started", "finished", "rebase"}));

  // A missing record gives a not-exist error. A field of the wrong type makes the load fail.
  auto missing = loadMoveJob(p, "autre");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  ASSERT_TRUE(base::WriteFile(dir.Join("deplacement-abime.json"), "{\"files\": \"trois\"}"));
  EXPECT_FALSE(loadMoveJob(p, "abime"));
}

TEST(MoveJobTest, SavedOwnerOnlyThroughATemporaryOfItsOwn) {
  base::TempDir dir;
  platform::Paths p = *platform::Resolve(dir.path());
  // A link left at a fixed temporary name must not be written through.
  const std::string victim = dir.Join("victime");
  ASSERT_TRUE(base::WriteFile(victim, "intact"));
  const std::string path = moveJobPath(p, "x");
  QB_SYMLINK_OR_SKIP(victim, path + ".tmp");
  moveJob job;
  job.Profile = "x";
  job.State = std::string(kMoveRunning);
  for (int i = 0; i < 3; ++i) {
    job.Done = i;
    ASSERT_TRUE(saveMoveJob(p, job));
  }
  EXPECT_EQ(readText(victim), "intact");
  EXPECT_EQ(loadMoveJob(p, "x")->Done, 2);
  // The record is readable by its owner only, whatever the link pointed to.
  EXPECT_EQ(base::Stat(path)->st_mode & 0777, 0600u);
  EXPECT_EQ(sh("cd " + q(dir.path()) + " && ls -A | sort"),
            "deplacement-x.json\ndeplacement-x.json.tmp\nvictime\n");
}

TEST(MoveJobTest, PercentAndRunning) {
  const std::tuple<int64_t, int64_t, int64_t> cases[] = {
      {0, 0, 0}, {0, -5, 0}, {1, 3, 33}, {2, 3, 66}, {3, 3, 100}, {4999999999, 5000000000, 99}};
  for (const auto& [done, bytes, pct] : cases) {
    moveJob j;
    j.DoneBytes = done;
    j.Bytes = bytes;
    EXPECT_EQ(j.Percent(), pct) << done << "/" << bytes;
  }
  for (const auto& [state, running] :
       {std::pair{"en cours", true}, {"erreur", false}, {"terminé", false}, {"En cours", false}}) {
    moveJob j;
    j.State = state;
    EXPECT_EQ(j.Running(), running) << state;
  }
}

// ---- helpers and the walk -----------------------------------------------------------

TEST(MoveHelpersTest, InsideAncestorPrefixAndVolumes) {
  // Prefix matching must respect component boundaries and cleaning: "/srv/photos2" and
  // "/srv/photos/../x" are outside, and "/x" is inside "/".
  const std::tuple<std::string, std::string, bool> within[] = {
      {"/srv/photos", "/srv/photos", true},     {"/srv/photos/", "/srv/photos", true},
      {"/srv/photos/a/b", "/srv/photos", true}, {"/srv/photos2", "/srv/photos", false},
      {"/srv", "/srv/photos", false},           {"/srv/photos/../x", "/srv/photos", false},
      {"/srv/Photos/a", "/srv/photos", false},  {"/x", "/", true},
  };
  for (const auto& [path, folder, in] : within) {
    // Windows's folders ignore case.
    const bool caseOnly = path == "/srv/Photos/a";
    // Only the case-differing path depends on the platform.
    EXPECT_EQ(inside(path, folder), in || (caseOnly && testutil::kWindows))
        << path << " in " << folder;
  }

  base::TempDir dir;
  ASSERT_TRUE(base::MkdirAll(dir.Join("a/b"), 0755));
  ASSERT_TRUE(base::WriteFile(dir.Join("a/fichier"), ""));
  // A trailing "/" is cleaned away, a file in the chain is not a folder, and nothing existing
  // climbs to "/".
  EXPECT_EQ(existingAncestor(dir.Join("a/b/c/d")), dir.Join("a/b"));
  EXPECT_EQ(existingAncestor(dir.Join("a/b/")), dir.Join("a/b"));
  EXPECT_EQ(existingAncestor(dir.Join("a/fichier/x")), dir.Join("a"));
  EXPECT_EQ(existingAncestor("/nulle/part"), "/");

  EXPECT_EQ(relPrefix("/d/QuillBrook", "/d/QuillBrook"), "");
  EXPECT_EQ(relPrefix("/d", "/d/Fernhollow"), "Fernhollow/");

  // Drives keep their letter case. A server without a share, a Unix path and a relative name give
  // "".
  const std::pair<std::string, std::string> volumes[] = {
      {"C:\\Users\\ana", "C:"}, {"d:", "d:"},        {"\\\\nas\\photos\\2024", "\\\\nas\\photos"},
      {"\\\\nas", ""},          {"/srv/photos", ""}, {"photos", ""},
  };
  for (const auto& [path, vol] : volumes)
    EXPECT_EQ(windowsVolumeName(path), vol) << path;
  EXPECT_EQ(volumeName("C:\\x"), testutil::kWindows ? "C:" : "") << "volumes are Windows's";
  // A path rooted on the current drive is on that drive's volume.
  if (testutil::kWindows) {
    // On Windows a drive-less path takes the current drive.
    EXPECT_NE(volumeName("/x"), "");
  }

  // A target that does not exist yet is judged by its existing ancestor.
  EXPECT_TRUE(sameVolume(dir.Join("a"), dir.Join("pas/encore")));
}

TEST(WalkPhotosTest, VisitsOnlyThePhotos) {
  base::TempDir dir;
  // Each file's content is its own relative path, so its size equals rel.size(), which the visit
  // checks.
  const char* files[] = {
      "2024/01/a.jpg", "2024/01/b é.jpg", "Supprimées du téléphone/c.jpg", "top.jpg",
      // never visited:
      ".quillbrook/staging/x.age.part", ".quillbrook-volume", "2024/.a.jpg.quillbrook-copie",
      ".quillbrook-preuve-0011223344556677", "@eaDir/t.jpg", "#recycle/r.jpg", "$RECYCLE.BIN/r.jpg",
      "$Recycle.Bin/r.jpg", "system volume information/s.jpg",
      // a folder named like the work folder is only skipped by its exact name:
      "2024/.Quillbrook/k.jpg"};
  for (const char* f : files) {
    ASSERT_TRUE(base::MkdirAll(base::DirName(dir.Join(f)), 0755));
    ASSERT_TRUE(base::WriteFile(dir.Join(f), f));
  }
  // Links and a named pipe are never visited (Windows has neither to offer a test).
  const bool links = testutil::Symlink(dir.Join("top.jpg"), dir.Join("lien.jpg")) &&
                     testutil::Symlink(dir.Join("2024"), dir.Join("lien-dossier"));
  // Links and the pipe must not be visited, since the walk uses Lstat and visits regular files
  // only.
  const bool fifo = testutil::MakeFifo(dir.Join("tube"));
  if (!testutil::kWindows) {
    ASSERT_TRUE(links);
    ASSERT_TRUE(fifo);
  }

  std::vector<std::string> seen;
  ASSERT_TRUE(walkPhotos(dir.path(),
                         [&](const std::string& path, const std::string& rel,
                             const struct stat& st) -> base::Result<void> {
                           EXPECT_EQ(path, dir.Join(rel));
                           EXPECT_EQ(st.st_size, static_cast<off_t>(rel.size()));
                           seen.push_back(rel);
                           return {};
                         }));
  // The order is byte order: "2024/.Quillbrook" comes before "2024/01", since '.' sorts before
  // '0'.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"2024/.Quillbrook/k.jpg", "2024/01/a.jpg", "2024/01/b é.jpg",
                                      "Supprimées du téléphone/c.jpg", "top.jpg"}));
  photoCount n = photosSize(dir.path());
  EXPECT_EQ(n.files, 5);
  int64_t bytes = 0;
  for (const std::string& rel : seen)
    bytes += static_cast<int64_t>(rel.size());
  EXPECT_EQ(n.bytes, bytes);

  // A visit's error ends the walk; a missing folder is the walk's own error.
  int visits = 0;
  // A failing visit stops the walk at once: one visit, and its error returned.
  auto stop = walkPhotos(
      dir.path(),
      [&](const std::string&, const std::string&, const struct stat&) -> base::Result<void> {
        ++visits;
        return base::Fail(base::New("assez"));
      });
  EXPECT_EQ(visits, 1);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().text(), "assez");
  auto missing =
      walkPhotos(dir.Join("absent"), [](const std::string&, const std::string&,
                                        const struct stat&) { return base::Result<void>{}; });
  // A missing top folder is an error for walkPhotos, but photosSize counts 0.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  EXPECT_EQ(photosSize(dir.Join("absent")).files, 0);
}

// ---- MoveTo, MoveAck, MoveRetry -----------------------------------------------------

TEST(MoveToTest, RefusalsLeaveNoRecord) {
  library l(20);
  // Alice keeps her photos in the "Fernhollow" folder of her root; Bob has no folder.
  config::Config cfg = l.saved();
  // Alice gets a root holding a "Fernhollow" photos folder; Bob gets no folder at all.
  config::Profile alice = *cfg.AddProfile("Alice", "", "");
  config::Profile bob = *cfg.AddProfile("Bob", "", "");
  const std::string aliceRoot = l.dir.Join("alice");
  ASSERT_TRUE(ingest::InitDestination(aliceRoot, alice.id, false));
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(aliceRoot, "Fernhollow"), 0755));
  alice.dest_dir = aliceRoot;
  ASSERT_TRUE(cfg.UpdateProfile(alice));
  ASSERT_TRUE(config::Save(l.paths.config, cfg));
  const std::string strangers = l.dir.Join("autre-installation");
  ASSERT_TRUE(ingest::InitDestination(strangers, "0b7c3c1e-0000-4000-8000-000000000000", false));

  struct refusal {
    std::string profile, target, message;
  };
  // Refusals cover: no folder, a blank target, the old folder or one inside or above it, the work
  // folder, another profile's folder, and another installation's. Each leaves no record for either
  // profile.
  const refusal cases[] = {
      {"Bob", l.dir.Join("x"),
       "ce profil n'a pas encore de dossier des photos : en choisir un d'abord"},
      {"", "  \t", "choisir le nouveau dossier"},
      {"", l.oldRoot + "/",
       "choisir un dossier en dehors de " + l.oldRoot + " (et qui ne le contient pas)"},
      {"", l.oldRoot + "/Pixel 7/neuf", "choisir un dossier en dehors de " + l.oldRoot},
      {"", l.dir.Join("ancien"), "choisir un dossier en dehors de " + l.oldRoot},
      {"Alice", aliceRoot + "/Fernhollow/x",
       "choisir un dossier en dehors de " + aliceRoot + "/Fernhollow"},
      {"Alice", aliceRoot + "/.quillbrook/x",
       "choisir un dossier en dehors de " + aliceRoot + "/Fernhollow"},
      {"", aliceRoot + "/neuf", "c'est le dossier du profil « Alice »"},
      {"", l.dir.path(), "c'est le dossier du profil « Alice »"},
      {"Alice", l.dir.Join("ancien"), "c'est le dossier du profil « Principal »"},
      {"", strangers, "ce dossier appartient à une autre installation de Fernhollow"},
  };
  for (const refusal& c : cases) {
    auto r = l.controller(c.profile).MoveTo(c.target, true);
    ASSERT_FALSE(r) << c.target;
    EXPECT_TRUE(r.error().text().starts_with(c.message)) << r.error().text();
    EXPECT_FALSE(base::Exists(moveJobPath(l.paths, l.cfg.agent_id))) << c.target;
    EXPECT_FALSE(base::Exists(moveJobPath(l.paths, alice.id))) << c.target;
  }
  // Outside the photos folder but inside the old root is fine.
  ASSERT_TRUE(l.controller("Alice").MoveTo(aliceRoot + "/autre", true));
  // A folder inside the old root but outside its photos folder is accepted.
  EXPECT_EQ(loadMoveJob(l.paths, alice.id)->To, aliceRoot + "/autre");

  // An unplugged old disk (its marker gone).
  ASSERT_TRUE(base::Remove(base::JoinPath(l.oldRoot, ".quillbrook-volume")));
  // Removing the marker stands for an unplugged disk.
  auto gone = l.controller().MoveTo(l.dir.Join("neuf"), true);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(
      gone.error().text().starts_with("l'ancien dossier est indisponible (disque débranché ?) : "))
      << gone.error().text();
  EXPECT_FALSE(base::Exists(moveJobPath(l.paths, l.cfg.agent_id)));
}

TEST(MoveToTest, RecordsTheJobWithWhatThereIsToMove) {
  library l(20);
  const std::string target = l.dir.Join("nouveau");
  int restarts = 0;
  localController inAgent(
      l.paths, true, [&] { ++restarts; }, "");
  // The blanks and the trailing "/./" are gone in the recorded target. Keeping the old folder
  // gives DeleteOld false.
  ASSERT_TRUE(inAgent.MoveTo("  " + target + "/./  ", false));
  EXPECT_EQ(restarts, 1) << "the agent restarts to carry the job out";
  moveJob j = l.job();
  EXPECT_EQ(j.Profile, l.cfg.agent_id);
  EXPECT_EQ(j.From, l.oldRoot);
  EXPECT_EQ(j.To, target);
  EXPECT_FALSE(j.DeleteOld);
  EXPECT_EQ(j.State, kMoveRunning);
  // 20 photos, the conflict and the trashed one; not the thumbnails nor the proof.
  EXPECT_EQ(j.Files, 22);
  // Bytes is the total size of the photos only, as held in the copy.
  EXPECT_EQ(j.Bytes,
            std::stoll(sh("cd " + q(l.copy) +
                          " && find . -type f -printf '%s\\n' | awk '{s += $1} END {print s}'")));
  EXPECT_EQ(j.Done, 0);
  EXPECT_TRUE(j.Renamed.empty());
  if (!testutil::kWindows) {
    EXPECT_EQ(base::Stat(moveJobPath(l.paths, l.cfg.agent_id))->st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(base::Exists(target)) << "nothing is made before the agent runs the job";

  // A second request while one runs is refused: no new restart, and the recorded target is
  // unchanged.
  auto again = inAgent.MoveTo(l.dir.Join("autre"), true);
  EXPECT_EQ(restarts, 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "un déplacement est déjà en cours");
  EXPECT_EQ(l.job().To, target);
}

TEST(MoveToTest, ATmpfsWithoutRoomIsRefused) {
  library l(20);
  // 8 MiB cannot hold the photos plus the 1 GiB margin.
  tmpfs small(l.dir.Join("petit"), "8m");
  if (!small.ok()) GTEST_SKIP() << small.why();
  auto r = l.controller().MoveTo(small.dir() + "/photos", true);
  ASSERT_FALSE(r);
  // The photos and the margin of 1 GiB do not fit in 8 MiB.
  EXPECT_TRUE(r.error().text().starts_with("pas assez de place : ")) << r.error().text();
  EXPECT_NE(r.error().text().find(" à déplacer, "), std::string::npos) << r.error().text();
  EXPECT_FALSE(base::Exists(moveJobPath(l.paths, l.cfg.agent_id)));
  sh("diff -r -x '.quillbrook*' -x '@eaDir' " + q(l.copy) + " " + q(l.oldRoot));
  EXPECT_EQ(l.saved().dest_dir, l.oldRoot);
}

TEST(MoveAckRetryTest, OnlyWhatTheStateAllows) {
  library l(1);
  int restarts = 0;
  localController c(
      l.paths, true, [&] { ++restarts; }, "");
  moveJob j;
  j.Profile = l.cfg.agent_id;
  j.From = l.oldRoot;
  j.To = l.dir.Join("b");

  // With no record, acknowledging succeeds and retrying gives a not-exist error.
  EXPECT_TRUE(c.MoveAck()) << "no record: nothing to acknowledge";
  auto none = c.MoveRetry();
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::IsNotExist(none.error()));

  j.State = std::string(kMoveRunning);
  ASSERT_TRUE(saveMoveJob(l.paths, j));
  auto busy = c.MoveAck();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "le déplacement est en cours");
  // Retrying a running job leaves the record as it is and asks for no restart.
  EXPECT_TRUE(c.MoveRetry());
  EXPECT_EQ(l.job(), j);

  j.State = std::string(kMoveDone);
  ASSERT_TRUE(saveMoveJob(l.paths, j));
  EXPECT_TRUE(c.MoveRetry());
  EXPECT_EQ(l.job(), j) << "a finished job is left alone";

  j.State = std::string(kMoveFailed);
  j.Err = "disque plein";
  ASSERT_TRUE(saveMoveJob(l.paths, j));
  EXPECT_EQ(restarts, 0);
  // Retrying a failed job makes it "en cours" again, clears its error and asks for one restart.
  EXPECT_TRUE(c.MoveRetry());
  EXPECT_EQ(l.job().State, kMoveRunning);
  EXPECT_EQ(l.job().Err, "");
  EXPECT_EQ(restarts, 1);

  j.State = std::string(kMoveFailed);
  ASSERT_TRUE(saveMoveJob(l.paths, j));
  // Acknowledging a failed job removes its record.
  EXPECT_TRUE(c.MoveAck());
  EXPECT_FALSE(base::Exists(moveJobPath(l.paths, l.cfg.agent_id)));

  auto unknown = l.controller("personne").MoveAck();
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), config::ErrUnknownProfile()));
}

// ---- whole moves --------------------------------------------------------------------

TEST(FolderMoveTest, WithinOneFileSystemFilesAreRenamed) {
  library l;
  const std::string target = l.dir.Join("nouveau");
  l.prepareTarget(target);
  ASSERT_TRUE(l.controller().MoveTo(target, true));
  ASSERT_EQ(runRecorded(l), moveOutcome::kFinished) << l.rec.text();
  l.verifyMoved(target);
  l.verifyOld(true);

  // The very same files, renamed: no inode changed (the photo already there was reused
  // and its old copy removed).
  std::map<std::string, std::string> after = inodes(base::JoinPath(target, "Fernhollow"));
  // Skips the work folder, the thumbnails and rels.front(). rels.front() was reused from the
  // target, whose copy has its own inode.
  int same = 0;
  for (const auto& [rel, ino] : l.inodesBefore) {
    if (rel.starts_with(".quillbrook") || rel.starts_with("@eaDir") || rel == l.rels.front())
      continue;
    const std::string now = rel == library::kConflict ? std::string(library::kConflictMoved) : rel;
    EXPECT_EQ(after[now], ino) << rel;
    ++same;
  }
  // rels.size() counts every row but the reused one, plus the trashed file.
  EXPECT_EQ(same,
            static_cast<int>(l.rels.size()));  // every row but the reused one, and the trashed file
  moveJob j = l.job();
  EXPECT_EQ(j.Done, j.Files);
  EXPECT_EQ(j.DoneBytes, j.Bytes);
  EXPECT_EQ(l.rec.count("photos déplacées"), 1u);
}

TEST(FolderMoveTest, KeepingTheOldFolderCopiesWithinOneFileSystem) {
  library l;
  const std::string target = l.dir.Join("nouveau");
  l.prepareTarget(target);
  ASSERT_TRUE(l.controller().MoveTo(target, false));
  ASSERT_EQ(runRecorded(l), moveOutcome::kFinished) << l.rec.text();
  l.verifyMoved(target);
  l.verifyOld(false);
  std::map<std::string, std::string> after = inodes(base::JoinPath(target, "Fernhollow"));
  // rels[1], not rels[0], which is the reused one.
  EXPECT_NE(after[l.rels[1]], l.inodesBefore[l.rels[1]]) << "a copy, not the same file";
}

TEST(FolderMoveTest, ToAnotherFileSystemFilesAreCopiedAndVerified) {
  for (bool deleteOld : {false, true}) {
    SCOPED_TRACE(deleteOld ? "delete old" : "keep old");
    library l;
    tmpfs disk(l.dir.Join("disque"), "2g");
    // A skip here skips the whole test, including the other value of deleteOld.
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    const std::string target = disk.dir() + "/nouveau";
    l.prepareTarget(target);
    ASSERT_FALSE(sameVolume(l.oldRoot, target));
    ASSERT_TRUE(l.controller().MoveTo(target, deleteOld));
    ASSERT_EQ(runRecorded(l), moveOutcome::kFinished) << l.rec.text();
    l.verifyMoved(target);
    l.verifyOld(deleteOld);
    std::map<std::string, std::string> after = inodes(base::JoinPath(target, "Fernhollow"));
    // Every row's file, the trashed file and the stranger's photo.
    EXPECT_EQ(after.size(), l.rels.size() + 2);
  }
}

TEST(FolderMoveTest, ADiskThatFillsUpStopsTheMoveAndTheSourceStays) {
  library l;
  tmpfs small(l.dir.Join("petit"), "256k");
  if (!small.ok()) GTEST_SKIP() << small.why();
  // Recorded directly: MoveTo would refuse it for want of room.
  moveJob job;
  // Recorded by hand, since MoveTo would refuse a disk this small.
  job.Profile = l.cfg.agent_id;
  job.From = l.oldRoot;
  job.To = small.dir() + "/photos";
  job.DeleteOld = true;
  job.State = std::string(kMoveRunning);
  ASSERT_TRUE(saveMoveJob(l.paths, job));
  std::atomic<int> restarts{0};
  runMove(base::Context::Background(), l.paths, job, l.rec.logger(), [&] { ++restarts; });
  // A failed run asks for the restart that reopens the profile on its old folder.
  EXPECT_EQ(restarts.load(), 1) << "the profile opens again on its old folder";

  moveJob j = l.job();
  EXPECT_EQ(j.State, kMoveFailed);
  EXPECT_NE(j.Err.find("no space left on device"), std::string::npos) << j.Err;
  EXPECT_EQ(l.rec.count("déplacement des photos arrêté"), 1u);
  // Everything where it was, as it was: files, stored paths and the profile's folder.
  sh("diff -r -x '.quillbrook*' -x '@eaDir' " + q(l.copy) + " " + q(l.oldRoot));
  // The marker is still there, so the old folder is still the destination.
  EXPECT_TRUE(base::Exists(base::JoinPath(l.oldRoot, ".quillbrook-volume")));
  const std::string sums = l.dir.Join("sums");
  sh("sqlite3 -separator '  ' " + q(l.db()) + " \"SELECT plain_sha256, path FROM items\" > " +
     q(sums) + " && cd " + q(l.oldRoot) + " && sha256sum --quiet --strict -c " + q(sums));
  EXPECT_EQ(l.saved().dest_dir, l.oldRoot);
  // The copy suffix files must all be gone from the small disk after the failure.
  EXPECT_EQ(sh("find " + q(small.dir()) + " -name '*.quillbrook-copie'"), "")
      << "no half copy left";
}

TEST(FolderMoveTest, AStopKeepsTheJobForTheNextStart) {
  library l;
  const std::string target = l.dir.Join("nouveau");
  ASSERT_TRUE(l.controller().MoveTo(target, true));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  setMoveHook([&, cancel = cancel](std::string_view point, const moveJob& j) {
    // The hook runs after the 40th file is counted, so the walk stops before the next file, with
    // Done at 40.
    if (point == "file" && j.Done == 40) cancel();
  });
  std::atomic<int> restarts{0};
  runMove(ctx, l.paths, l.job(), l.rec.logger(), [&] { ++restarts; });
  setMoveHook(nullptr);
  EXPECT_EQ(restarts.load(), 0);
  moveJob j = l.job();
  EXPECT_EQ(j.State, kMoveRunning);
  // The stop saved the progress and left the profile on the old folder.
  EXPECT_EQ(j.Done, 40);
  EXPECT_EQ(l.saved().dest_dir, l.oldRoot);

  auto pending = pendingMoves(l.paths, l.saved(), l.rec.logger());
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->front().profileID, l.cfg.agent_id);
  // The resumed run walks only what the first run left in the old folder.
  pending->front().run(base::Context::Background(), [&] { ++restarts; });
  EXPECT_EQ(restarts.load(), 1);
  j = l.job();
  EXPECT_EQ(j.State, kMoveDone);
  EXPECT_LT(j.Done, j.Files) << "the second run counts only what was left";
  EXPECT_TRUE(pendingMoves(l.paths, l.saved(), l.rec.logger())->empty());
}

TEST(FolderMoveTest, AConfigurationThatCannotBeSavedIsFinishedAtTheNextStart) {
  library l(50);
  const std::string target = l.dir.Join("nouveau");
  l.prepareTarget(target);
  ASSERT_TRUE(l.controller().MoveTo(target, true));
  // Right after the rewrite of the stored paths, agent.json can no longer be written
  // (nor read): a folder stands in its place.
  const std::string cfgPath = base::JoinPath(l.paths.config, "agent.json");
  // The hook fires at "rebased", after the rewrite and before Done is set. agent.json is then
  // replaced by a folder, so the profile switch fails.
  const std::string cfgText = readText(cfgPath);
  setMoveHook([&](std::string_view point, const moveJob&) {
    if (point != "rebased") return;
    EXPECT_TRUE(base::Remove(cfgPath));
    EXPECT_TRUE(base::MkdirAll(cfgPath + "/bloque", 0700));
  });
  std::atomic<int> restarts{0};
  runMove(base::Context::Background(), l.paths, l.job(), l.rec.logger(), [&] { ++restarts; });
  setMoveHook(nullptr);

  // The outcome is kWaiting, which asks for no restart.
  EXPECT_EQ(restarts.load(), 0) << "a restart would only fail the same way";
  moveJob j = l.job();
  EXPECT_EQ(j.State, kMoveRunning);
  EXPECT_TRUE(
      j.Err.starts_with("photos déplacées, mais le profil n'a pas pu passer au nouveau "
                        "dossier ("))
      << j.Err;
  ASSERT_TRUE(j.Rebase);
  EXPECT_TRUE(j.Rebase->Done);
  EXPECT_EQ(l.rec.count("déplacement des photos inachevé"), 1u);

  ASSERT_TRUE(base::RemoveAll(cfgPath));
  // Once the configuration is back, the profile still names the old folder until the job runs
  // again.
  ASSERT_TRUE(base::WriteFile(cfgPath, cfgText, 0600));
  EXPECT_EQ(l.saved().dest_dir, l.oldRoot);
  // Meanwhile the job can be neither forgotten nor replaced, and the profile stays out
  // of routing.
  EXPECT_EQ(l.controller().MoveAck().error().text(), "le déplacement est en cours");
  auto pending = pendingMoves(l.paths, l.saved(), l.rec.logger());
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  // The second run finds the rewrite done, then switches the profile and cleans up.
  pending->front().run(base::Context::Background(), [&] { ++restarts; });
  EXPECT_EQ(restarts.load(), 1);
  l.verifyMoved(target);
  l.verifyOld(true);
}

// ---- the agent killed in the middle of a move ---------------------------------------

std::string probePath() {
  // The probe is the agent built with the stop points. Its path depends on the platform's
  // executable name.
  return std::string(QB_BINARY_DIR) +
         (testutil::kWindows ? "/agent/move_probe.exe" : "/agent/move_probe");
}

// Starts the agent on the state folder (the probe stopping at `stop`, or the real
// program) and returns the child.
std::unique_ptr<testing::child> startAgent(const library& l, const std::string& exe,
                                           const std::string& stop, const std::string& name) {
  // QB_TEST_MOVE_STOP names the point to stop at. The test waits for the file named by
  // QB_TEST_MOVE_STOPPED before killing the probe.
  return std::make_unique<testing::child>(
      std::vector<std::string>{exe, "run", "--state-dir", l.paths.state},
      std::vector<std::string>{"LC_ALL=fr_FR.UTF-8", "QUILLBROOK_STATE_DIR", "QUILLBROOK_DOCKER",
                               "QUILLBROOK_QNAP", "QUILLBROOK_DSM", "QB_TEST_MOVE_STOP=" + stop,
                               "QB_TEST_MOVE_STOPPED=" + l.dir.Join("arrete")},
      l.dir, name);
}

TEST(FolderMoveTest, KilledMidMoveTheAgentFinishesAtItsNextStart) {
  struct point {
    std::string stop;
    bool otherDisk;
  };
  // Points on one file system and across file systems: during the file moves, between rewrite and
  // record, and after the switch.
  const point points[] = {
      {"file:5", false},  // right after the conflicting file took its new name
      {"file:150", true},
      {"rebased", true},  // the stored paths rewritten, the record not yet saying so
      {"switched", false},
  };
  for (const point& pt : points) {
    SCOPED_TRACE(pt.stop + (pt.otherDisk ? " to a tmpfs" : " on one file system"));
    library l;
    std::optional<tmpfs> disk;
    std::string target = l.dir.Join("nouveau");
    if (pt.otherDisk) {
      disk.emplace(l.dir.Join("disque"), "2g");
      if (!disk->ok()) GTEST_SKIP() << disk->why();
      target = disk->dir() + "/nouveau";
    }
    l.prepareTarget(target);
    config::Config cfg = l.saved();
    // Each agent listens on a free local port.
    cfg.listen_host = "127.0.0.1";
    cfg.port = testutil::FreePort();
    ASSERT_TRUE(config::Save(l.paths.config, cfg));
    ASSERT_TRUE(l.controller().MoveTo(target, true));

    auto probe = startAgent(l, probePath(), pt.stop, "probe");
    ASSERT_TRUE(probe->started());
    ASSERT_TRUE(testutil::WaitFor([&] { return base::Exists(l.dir.Join("arrete")); }, 60s))
        << probe->err();
    // SIGKILL gives no chance to save anything, so the record is left as the last save wrote it.
    probe->signal(SIGKILL);
    EXPECT_EQ(probe->wait(), -1);
    EXPECT_EQ(l.job().State, kMoveRunning);

    // The real program takes the job up and asks for a restart once it is done (the
    // foreground agent then ends with 1).
    auto agent = startAgent(l, testing::programPath(), "", "agent");
    // It exits with 1 once the job is done.
    EXPECT_EQ(agent->wait(), 1) << agent->err();
    EXPECT_NE(agent->err().find("photos déplacées"), std::string::npos) << agent->err();
    l.verifyMoved(target);
    l.verifyOld(true);
  }
}

// ---- the move command ---------------------------------------------------------------

TEST(MoveCommandTest, UsageRecordsRetriesAndAcknowledges) {
  library l(3);
  using testing::runProgram;
  // Each malformed call exits 2 with the usage text and records nothing.
  const std::string& s = l.paths.state;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"move", "--state-dir", s},
           {"move", "--state-dir", s, "a", "b"},
           {"move", "--state-dir", s, "--retry", l.dir.Join("x")},
           {"move", "--state-dir", s, "--ok", l.dir.Join("x")},
           {"move", "--state-dir", s, "--vite", l.dir.Join("x")}}) {
    auto r = runProgram(args);
    EXPECT_EQ(r.exit_code, 2) << base::JoinStrings(args, " ");
    EXPECT_NE(r.err.find("Usage : quillbrook move [--state-dir DIR] [--profile P] [--keep] "
                         "<dossier> | --retry | --ok"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(base::Exists(moveJobPath(l.paths, l.cfg.agent_id)));
  }

  auto refused = runProgram({"move", "--state-dir", s, l.oldRoot});
  // A refusal exits 1, with the program's prefix before the controller's message.
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "quillbrook move : choisir un dossier en dehors de " + l.oldRoot +
                             " (et qui ne le contient pas)\n");

  // Options after the folder too.
  auto started = runProgram({"move", l.dir.Join("nouveau"), "--keep", "--state-dir", s});
  // Options may follow the folder. --keep gives DeleteOld false.
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_NE(
      started.out.find("Déplacement commencé par l'agent. Suivre avec « quillbrook status »."),
      std::string::npos)
      << started.out;
  EXPECT_FALSE(l.job().DeleteOld);
  EXPECT_EQ(l.job().To, l.dir.Join("nouveau"));

  auto running = runProgram({"move", "--ok", "--state-dir", s});
  // --ok is refused while the job runs.
  EXPECT_EQ(running.exit_code, 1);
  EXPECT_EQ(running.err, "quillbrook move : le déplacement est en cours\n");

  moveJob j = l.job();
  j.State = std::string(kMoveFailed);
  ASSERT_TRUE(saveMoveJob(l.paths, j));
  // Both flags: a retry.
  auto retried = runProgram({"move", "--ok", "--retry", "--state-dir", s});
  // With both flags, the retry wins over the acknowledgement.
  EXPECT_EQ(retried.exit_code, 0) << retried.err;
  EXPECT_NE(retried.out.find("Déplacement commencé"), std::string::npos);
  EXPECT_EQ(l.job().State, kMoveRunning);

  j.State = std::string(kMoveDone);
  ASSERT_TRUE(saveMoveJob(l.paths, j));
  auto acked = runProgram({"move", "--ok", "--state-dir", s});
  // Acknowledging a finished job prints nothing and removes its record.
  EXPECT_EQ(acked.exit_code, 0) << acked.err;
  EXPECT_EQ(acked.out, "");
  EXPECT_FALSE(base::Exists(moveJobPath(l.paths, l.cfg.agent_id)));
}

}  // namespace
}  // namespace agent
