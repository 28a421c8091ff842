// Verified moves on real files: renames, copies kept or not, a real copy across
// volumes (/tmp to /dev/shm), reuse of an identical target, names beside a different
// one, a source that is the target under another name, a damaged copy; removal of
// emptied folders; the rewrite of stored paths read back with the sqlite3 tool.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/sys.h"
#include "ingest/destination.h"
#include "ingest/library.h"
#include "ingest/moves.h"
#include "ingest/testfixture.h"
#include "testutil/testutil.h"

namespace ingest {
namespace {

using testing_::Files;

// Records a non-fatal failure and returns a zeroed struct stat when the path cannot be examined,
// so the test goes on and fails later on the comparison rather than reading an unset value.
struct stat MustLstat(const std::string& p) {
  auto st = base::Lstat(p);
  EXPECT_TRUE(st.has_value()) << p;
  return st ? *st : (struct stat){};
}

// The times Source gives, as the system's files keep them.
const int64_t kSourceMtime = testutil::FileTimeNs(1500000000987654321);

// A source file with a modification time in the past.
std::string Source(const base::TempDir& d, std::string_view name, std::string_view content) {
  std::string p = d.Join(name);
  EXPECT_TRUE(base::MkdirAll(base::DirName(p), 0755).has_value());
  EXPECT_TRUE(base::WriteFile(p, content).has_value());
  // The access time is set apart from the modification time, so a copy whose access time equals
  // kSourceMtime shows that both of its times were taken from the source's modification time.
  EXPECT_TRUE(base::SetFileTimes(p, 1600000000123456789, 1500000000987654321).has_value());
  return p;
}

// The new folders do not exist yet, so MoveFile creates them with mode 0750 before renaming, and a
// rename keeps the source's own modification time.
TEST(MoveFile, RenamesIntoANewFolder) {
  base::TempDir d;
  const std::string src = Source(d, "old/IMG.jpg", "photo");
  const std::string target = d.Join("new/2024/IMG.jpg");
  MoveResult r = MoveFile(src, target, false);
  ASSERT_FALSE(r.Err) << r.Err.text();
  EXPECT_EQ(r.Path, target);
  EXPECT_FALSE(base::Exists(src));
  EXPECT_EQ(*base::ReadFile(target), "photo");
#ifndef _WIN32  // Windows rights are access lists, not mode bits
  EXPECT_EQ(MustLstat(d.Join("new/2024")).st_mode & 0777, 0750u);
  EXPECT_EQ(MustLstat(d.Join("new")).st_mode & 0777, 0750u);
#endif
  EXPECT_EQ(testutil::MtimeNs(target), kSourceMtime);
}

TEST(MoveFile, KeptSourceIsCopiedWithItsTime) {
  base::TempDir d;
  // 3 << 20 is 3145728 bytes: three full reads of the 1 MiB copy buffer and then a read of zero
  // bytes that ends the loop, so the hash and the writes cover several chunks.
  const std::string src = Source(d, "IMG.jpg", testing_::Content(3 << 20));
  const std::string target = d.Join("copy/IMG.jpg");
  MoveResult r = MoveFile(src, target, true);
  ASSERT_FALSE(r.Err) << r.Err.text();
  EXPECT_EQ(r.Path, target);
  // Looked at before anything reads the copy, which would change its access time.
  const struct stat st = MustLstat(target);
  EXPECT_EQ(testutil::MtimeNs(target), kSourceMtime);
  EXPECT_EQ(testutil::AtimeNs(target), kSourceMtime);
  EXPECT_FALSE(base::sys::SameFile(st, MustLstat(src)));
#ifndef _WIN32  // Windows rights are access lists, not mode bits
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
  EXPECT_EQ(testing_::FileHash(target), testing_::FileHash(src));
  // Only the photo is listed: the temporary ".IMG.jpg" copy took the target's name by the rename,
  // so nothing is left at the temporary name.
  EXPECT_EQ(Files(d.Join("copy")), std::vector<std::string>{"IMG.jpg"});
}

TEST(MoveFile, AcrossVolumesCopiesVerifiesAndRemoves) {
  auto tmp = base::Stat("/tmp");
  auto shm = base::Stat("/dev/shm");
  // A rename cannot cross devices and fails with an error other than "exists", so MoveFile falls
  // through to copyVerified and then removes the source.
  if (!tmp || !shm || tmp->st_dev == shm->st_dev) {
    GTEST_SKIP() << "/tmp and /dev/shm are not two volumes here";
  }
  base::TempDir from("qb-move-", "/tmp");
  base::TempDir to("qb-move-", "/dev/shm");
  const std::string content = testing_::Content(5 << 20, 9);
  const std::string src = Source(from, "DCIM/IMG_0001.JPG", content);
  const std::string target = to.Join("Photos/2024/IMG_0001.JPG");
  MoveResult r = MoveFile(src, target, false);
  ASSERT_FALSE(r.Err) << r.Err.text();
  EXPECT_EQ(r.Path, target);
  EXPECT_FALSE(base::Exists(src));
  EXPECT_EQ(testing_::FileHash(target), base::Sha256Hex(content));
  EXPECT_EQ(testutil::MtimeNs(target), kSourceMtime);
  // Nothing but the photo is left on either side.
  EXPECT_EQ(Files(to.path()), std::vector<std::string>{"Photos/2024/IMG_0001.JPG"});
  EXPECT_TRUE(Files(from.path()).empty());
}

// The same ten bytes at the target make sameContent true, so nothing is written. The unchanged
// inode and the old time of 1000000000 prove it, and only the moved case removes the source.
TEST(MoveFile, IdenticalTargetIsReused) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "moved");
    base::TempDir d;
    const std::string src = Source(d, "a/IMG.jpg", "same bytes");
    const std::string target = d.Join("b/IMG.jpg");
    ASSERT_TRUE(base::MkdirAll(d.Join("b"), 0755));
    ASSERT_TRUE(base::WriteFile(target, "same bytes"));
    ASSERT_TRUE(base::SetFileTimes(target, 1000000000, 1000000000));
    const struct stat before = MustLstat(target);
    MoveResult r = MoveFile(src, target, keep);
    ASSERT_FALSE(r.Err) << r.Err.text();
    EXPECT_EQ(r.Path, target);
    const struct stat after = MustLstat(target);
    EXPECT_TRUE(base::sys::SameFile(after, before));
    EXPECT_EQ(testutil::MtimeNs(target), 1000000000);
    EXPECT_EQ(base::Exists(src), keep);
    EXPECT_EQ(Files(d.Join("b")), std::vector<std::string>{"IMG.jpg"});
  }
}

TEST(MoveFile, DifferentTargetGetsANameBesideIt) {
  struct Case {
    const char* target_content;
    const char* why;
  } cases[] = {{"other size", "another size"}, {"SAME BYTES", "same size, other bytes"}};
  // "other size" has 10 bytes against 10 for "same bytes", as does "SAME BYTES"; the first differs
  // by size alone only if sizes differ, so the two cases reach the hash comparison and the size
  // test.
  for (const auto& c : cases) {
    for (bool keep : {false, true}) {
      SCOPED_TRACE(std::string(c.why) + (keep ? ", kept" : ", moved"));
      base::TempDir d;
      const std::string src = Source(d, "a/IMG.jpg", "same bytes");
      ASSERT_TRUE(base::MkdirAll(d.Join("b"), 0755));
      ASSERT_TRUE(base::WriteFile(d.Join("b/IMG.jpg"), c.target_content));
      MoveResult r = MoveFile(src, d.Join("b/IMG.jpg"), keep);
      ASSERT_FALSE(r.Err) << r.Err.text();
      EXPECT_EQ(r.Path, d.Join("b/IMG (2).jpg"));
      EXPECT_EQ(*base::ReadFile(d.Join("b/IMG.jpg")), c.target_content);
      EXPECT_EQ(*base::ReadFile(r.Path), "same bytes");
      EXPECT_EQ(base::Exists(src), keep);
    }
  }
}

// A move run again after an interruption: the copy it made beside a different target
// is found and reused, not copied once more under the next free name.
TEST(MoveFile, ACopyBesideTheTargetIsReused) {
  // freeOrSame tries " (2)" first: "other bytes" is 11 bytes against 10, so it differs without
  // hashing; " (3)" holds the same bytes and is returned, and the next pass of MoveFile's loop
  // reuses it.
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "moved");
    base::TempDir d;
    const std::string src = Source(d, "a/IMG.jpg", "same bytes");
    ASSERT_TRUE(base::MkdirAll(d.Join("b"), 0755));
    ASSERT_TRUE(base::WriteFile(d.Join("b/IMG.jpg"), "another photo"));
    ASSERT_TRUE(base::WriteFile(d.Join("b/IMG (2).jpg"), "other bytes"));
    ASSERT_TRUE(base::WriteFile(d.Join("b/IMG (3).jpg"), "same bytes"));
    MoveResult r = MoveFile(src, d.Join("b/IMG.jpg"), keep);
    ASSERT_FALSE(r.Err) << r.Err.text();
    EXPECT_EQ(r.Path, d.Join("b/IMG (3).jpg"));
    EXPECT_EQ(Files(d.Join("b")).size(), 3u) << "no fourth copy";
    EXPECT_EQ(*base::ReadFile(d.Join("b/IMG (2).jpg")), "other bytes");
    EXPECT_EQ(base::Exists(src), keep);
  }
}

TEST(MoveFile, SourceThatIsTheTargetStays) {
  base::TempDir d;
  const std::string src = Source(d, "photos/IMG.jpg", "the only copy");
  // "photos/sub/../IMG.jpg" resolves through "sub", which must exist for Lstat to find the file,
  // hence the folder made before that target is tried.
  std::vector<std::string> targets = {d.Join("photos/sub/../IMG.jpg"), d.Join("photos/hard.jpg")};
  // Another spelling of the same file, through a link to its folder (Windows makes
  // none without a privilege).
  if (testutil::Symlink(d.Join("photos"), d.Join("alias")))
    targets.push_back(d.Join("alias/IMG.jpg"));
  else
    EXPECT_TRUE(testutil::kWindows) << "symlink";
  // And a second name of the same file.
  ASSERT_EQ(base::sys::link(src.c_str(), d.Join("photos/hard.jpg").c_str()), 0);
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    if (target.find("sub") != std::string::npos) {
      ASSERT_TRUE(base::MkdirAll(d.Join("photos/sub")));
    }
    // Lstat of each target finds the source's own inode, so MoveFile returns the target as placed
    // and never calls removeSource, which would delete the only copy.
    MoveResult r = MoveFile(src, target, false);
    ASSERT_FALSE(r.Err) << r.Err.text();
    EXPECT_EQ(r.Path, target);
    ASSERT_TRUE(base::Exists(src));
    EXPECT_EQ(*base::ReadFile(src), "the only copy");
  }
}

// Lstat does not follow the link, so the link is seen as a link and refused by the regular-file
// test, like the folder; the link itself stays in place.
TEST(MoveFile, RefusesWhatIsNotAFile) {
  base::TempDir d;
  const std::string real = Source(d, "real.jpg", "x");
  ASSERT_TRUE(base::MkdirAll(d.Join("folder")));
  std::vector<std::string> sources = {d.Join("folder")};
  if (testutil::Symlink(real, d.Join("link.jpg")))
    sources.push_back(d.Join("link.jpg"));
  else
    EXPECT_TRUE(testutil::kWindows) << "symlink";
  for (const std::string& src : sources) {
    MoveResult r = MoveFile(src, d.Join("to/x.jpg"), false);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err.text(), "ingest: " + src + " n'est pas un fichier");
    EXPECT_TRUE(r.Path.empty());
  }
  if (sources.size() == 2) {
    EXPECT_TRUE(base::Exists(d.Join("link.jpg")));
  }
  // A missing source fails at the first Lstat, and its not-found error is passed back unchanged.
  MoveResult r = MoveFile(d.Join("missing.jpg"), d.Join("to/x.jpg"), false);
  EXPECT_TRUE(base::IsNotExist(r.Err));
}

TEST(MoveFile, DamagedCopyIsRefusedAndLeavesNothing) {
  base::TempDir d;
  const std::string src = Source(d, "IMG.jpg", testing_::Content(100000));
  const std::string before = testing_::FileHash(src);
  std::string seen;
  // Runs after the temporary copy is flushed and closed; one byte written at offset 5000 makes the
  // read-back hash differ from the hash taken while reading the source.
  setAfterCopyFlushHook([&](const std::string& tmp) {
    seen = tmp;
    auto fd = base::OpenFile(tmp, O_WRONLY);
    ASSERT_TRUE(fd.has_value());
    ASSERT_TRUE(base::PwriteAll(fd->get(), "X", 5000).has_value());
  });
  MoveResult r = MoveFile(src, d.Join("copy/IMG.jpg"), true);
  // Reset before any assertion can return early, so a failing check does not leave the damaging
  // hook in place for later tests.
  setAfterCopyFlushHook(nullptr);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.text(), "ingest: copie de " + src + " abîmée (empreinte différente)");
  EXPECT_EQ(seen, d.Join("copy/.IMG.jpg.quillbrook-copie"));
  // The Cleanup guard in copyVerified removed the temporary copy, since the rename that sets done
  // was never reached.
  EXPECT_TRUE(Files(d.Join("copy")).empty());
  EXPECT_EQ(testing_::FileHash(src), before);
}

TEST(MoveFile, CopyNeverWritesThroughALinkAtTheTemporaryName) {
  base::TempDir d;
  const std::string src = Source(d, "IMG.jpg", "new photo");
  const std::string victim = Source(d, "victim.jpg", "someone else's photo");
  ASSERT_TRUE(base::MkdirAll(d.Join("copy")));
  // A link at the temporary name makes the open with O_NOFOLLOW fail, so the move reports an error
  // and the linked file keeps its bytes.
  QB_SYMLINK_OR_SKIP(victim, d.Join("copy/.IMG.jpg.quillbrook-copie"));
  MoveResult r = MoveFile(src, d.Join("copy/IMG.jpg"), true);
  EXPECT_TRUE(r.Err);
  EXPECT_EQ(*base::ReadFile(victim), "someone else's photo");
}

TEST(RemoveEmptyDirs, KeepsWhatHoldsFiles) {
  for (bool spare : {false, true}) {
    base::TempDir d;
    const std::string root = d.Join("old");
    for (const char* dir : {"a/b/c", "a/d", "e", "f/g/h"})
      ASSERT_TRUE(base::MkdirAll(base::JoinPath(root, dir)));
    ASSERT_TRUE(base::WriteFile(root + "/a/b/c/IMG.jpg", "x"));
    // The walk lists root, a, b, c, d, e, f, g and h, each folder before its contents; removal in
    // reverse takes h, g, f, e and d, while c, b, a and root fail because they still hold the
    // photo.
    RemoveEmptyDirs(root, spare);
    EXPECT_TRUE(base::Exists(root + "/a/b/c/IMG.jpg"));
    for (const char* gone : {"a/d", "e", "f"})
      EXPECT_FALSE(base::Exists(base::JoinPath(root, gone))) << gone;

    // A tree with no file at all.
    const std::string empty = d.Join("empty");
    ASSERT_TRUE(base::MkdirAll(empty + "/x/y"));
    // Here y, then x, then the root are all empty in turn; only spare_root keeps the root.
    RemoveEmptyDirs(empty, spare);
    EXPECT_FALSE(base::Exists(empty + "/x"));
    EXPECT_EQ(base::Exists(empty), spare);
  }
}

// ---- Rebase -----------------------------------------------------------------------

struct RebaseEnv {
  // The library and the sqlite3 tool open the same database file, so rows are written and read
  // back outside the Library API.
  RebaseEnv() {
    EXPECT_TRUE(base::MkdirAll(dir.Join("dest")).has_value());
    dest = std::make_shared<Destination>(Destination{dir.Join("dest"), "owner"});
    auto l = OpenLibrary(db, dest);
    EXPECT_TRUE(l.has_value()) << l.error().text();
    lib = std::make_unique<Library>(std::move(*l));
  }
  ~RebaseEnv() { (void)lib->Close(); }

  std::string Sql(const std::string& sql) const {
    auto r = testutil::Run({"sqlite3", db}, sql);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return std::string(base::Trim(r.out, "\n"));
  }
  void Items(std::initializer_list<std::pair<const char*, const char*>> rows) const {
    std::string sql;
    for (const auto& [id, path] : rows) {
      sql += base::Sprintf(
          "INSERT INTO items (item_id, source, enc_size, enc_sha256, state, path, created_at, "
          "updated_at) VALUES ('%s', 'lan', 1, '', 'stored', '%s', 1, 1);\n",
          id, path);
    }
    Sql(sql);
  }
  // ORDER BY 1 sorts the joined text; the ids are single digits, so this is also their numeric
  // order.
  std::string Paths() const { return Sql("SELECT item_id || '=' || path FROM items ORDER BY 1;"); }

  base::TempDir dir;
  std::string db = dir.Join("agent.db");
  std::shared_ptr<Destination> dest;
  std::unique_ptr<Library> lib;
};

TEST(Rebase, AddsThePrefixAndTheNewNames) {
  QB_REQUIRE_PROGRAM("sqlite3");
  RebaseEnv e;
  // Row 4 has an empty path, which Rebase's "path <> ''" test leaves untouched; with an empty old
  // prefix n is 0, and substr(path, 1, 0) is '' for every other row.
  e.Items({{"1", "2024/2024-05-17/a.jpg"},
           {"2", "2024/2024-05-17/a (2).jpg"},
           {"3", "Pixel/b.jpg"},
           {"4", ""},
           {"5", "Notes/README"},
           {"6", "Notes/README (2)"}});
  e.Sql(
      "INSERT INTO trash (item_id, device_id, path, trash_path, state, created_at) VALUES "
      "('3', 'd', 'Pixel/b.jpg', 'Supprimées du téléphone/Pixel/b.jpg', 'trashed', 1), "
      "('7', 'd', 'Pixel/c.jpg', '', 'pending', 1);");
  // a.jpg met a different a.jpg in the new folder and took the name a (2).jpg, so the
  // old a (2).jpg went on to the next free name; the same for README. Neither file
  // may take the other's rows, in whatever order the names are applied.
  ASSERT_TRUE(e.lib
                  ->Rebase("", "QuillBrook/",
                           {{"2024/2024-05-17/a.jpg", "2024/2024-05-17/a (2).jpg"},
                            {"2024/2024-05-17/a (2).jpg", "2024/2024-05-17/a (2) (2).jpg"},
                            {"Notes/README", "Notes/README (2)"},
                            {"Notes/README (2)", "Notes/README (2) (2)"}})
                  .has_value());
  // The map iterates "a (2).jpg" before "a.jpg" because a space sorts before a dot. Item 2 goes to
  // holder 0, item 1 to holder 1, and only then to their new names. Updated directly, item 1 would
  // become "a (2).jpg" and then follow item 2 to "a (2) (2).jpg".
  EXPECT_EQ(e.Paths(),
            "1=QuillBrook/2024/2024-05-17/a (2).jpg\n"
            "2=QuillBrook/2024/2024-05-17/a (2) (2).jpg\n"
            "3=QuillBrook/Pixel/b.jpg\n"
            "4=\n"
            "5=QuillBrook/Notes/README (2)\n"
            "6=QuillBrook/Notes/README (2) (2)");
  EXPECT_EQ(e.Sql("SELECT item_id || '=' || path || '|' || trash_path FROM trash ORDER BY 1;"),
            "3=QuillBrook/Pixel/b.jpg|QuillBrook/Supprimées du téléphone/Pixel/b.jpg\n"
            "7=QuillBrook/Pixel/c.jpg|");
}

// "Été/" is 4 characters but 5 bytes. Rebase counts runes, so substr compares 4 characters and
// keeps the text from character 5 onward; a byte count would cut one character too many.
TEST(Rebase, CutsAnAccentedPrefixByCharacters) {
  QB_REQUIRE_PROGRAM("sqlite3");
  RebaseEnv e;
  // "Étés/" starts with "Été" followed by "s", not "/", and "été/" differs in case, so the
  // comparison by substr leaves both rows as they were.
  e.Items({{"1", "Été/2024/a.jpg"}, {"2", "Étés/2024/b.jpg"}, {"3", "été/c.jpg"}});
  ASSERT_TRUE(e.lib->Rebase("Été/", "Summer/", {}).has_value());
  EXPECT_EQ(e.Paths(), "1=Summer/2024/a.jpg\n2=Étés/2024/b.jpg\n3=été/c.jpg");
  // An empty new prefix only strips the old one: n is 7 for "Summer/", so substr(path, 8) keeps
  // "2024/a.jpg".
  ASSERT_TRUE(e.lib->Rebase("Summer/", "", {}).has_value());
  EXPECT_EQ(e.Sql("SELECT path FROM items WHERE item_id = '1';"), "2024/a.jpg");
}

TEST(Rebase, AFailureChangesNothing) {
  QB_REQUIRE_PROGRAM("sqlite3");
  RebaseEnv e;
  e.Items({{"1", "2024/a.jpg"}});
  // The trigger lets the updates of items and trash paths run and aborts only the third statement,
  // so the checks below show that those earlier updates were undone as well.
  e.Sql(
      "INSERT INTO trash (item_id, device_id, path, trash_path, state, created_at) VALUES "
      "('1', 'd', '2024/a.jpg', 'Supprimées du téléphone/2024/a.jpg', 'trashed', 1);"
      "CREATE TRIGGER refuse BEFORE UPDATE OF trash_path ON trash "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto r = e.lib->Rebase("", "QuillBrook/", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("refused"), std::string::npos) << r.error().text();
  EXPECT_EQ(e.Paths(), "1=2024/a.jpg");
  EXPECT_EQ(e.Sql("SELECT path FROM trash;"), "2024/a.jpg");
  // The library still works afterwards (the transaction was rolled back).
  e.Sql("DROP TRIGGER refuse;");
  ASSERT_TRUE(e.lib->Rebase("", "QuillBrook/", {}).has_value());
  EXPECT_EQ(e.Paths(), "1=QuillBrook/2024/a.jpg");
}

}  // namespace
}  // namespace ingest
