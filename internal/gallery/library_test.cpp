// Tests of the gallery index, listings, path resolution, folder order and JSON forms,
// on real folder trees made in temporary folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/sys.h"
#include "gallery/detail/paths.h"
#include "gallery/gallery.h"
#include "gallery/json.h"
#include "testutil/testutil.h"

namespace gallery {
namespace {

// Nanoseconds in one second. Put and the date checks take seconds, and SetFileTimes and UnixNano
// work in nanoseconds, so Put(..., 1000) stores 1000 * kSec.
constexpr int64_t kSec = 1'000'000'000;
// kTrashDirName as an owned string, so the tables below can build paths with + such as kTrash +
// "/2024/a.jpg".
const std::string kTrash = std::string(kTrashDirName);

// Writes a file under root with the given modification time (seconds).
void Put(const std::string& root, const std::string& rel, int64_t mtime,
         std::string_view data = "x") {
  // Parents are created first, so a deep rel such as "2024/2024-05-01/a.jpg" needs no earlier
  // MkdirAll. A failed ASSERT here returns only from Put, and the test goes on.
  std::string path = base::JoinPath(root, rel);
  ASSERT_TRUE(base::MkdirAll(base::DirName(path)));
  ASSERT_TRUE(base::WriteFile(path, data));
  // Both times get the same value, so the index date does not depend on which one it reads.
  ASSERT_TRUE(base::SetFileTimes(path, mtime * kSec, mtime * kSec));
}

// Paths in the order given, so EXPECT_EQ on the result also checks the order of the listing.
std::vector<std::string> Rels(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const Item& it : items)
    out.push_back(it.rel);
  return out;
}

// Folder names in listing order, for the same whole-vector comparisons as Rels.
std::vector<std::string> Names(const std::vector<Dir>& dirs) {
  std::vector<std::string> out;
  for (const Dir& d : dirs)
    out.push_back(d.name);
  return out;
}

// Each case is sorted with FolderLess and compared whole. Integers come first, largest first ("10"
// before "9", "+3" as 3, "-1" last). Day names follow, newest first. Other names sort
// case-insensitively by lowercased bytes, so "Zoé" comes before "émile" because 'z' is below the
// first byte of "é".
TEST(FolderOrderTest, Examples) {
  struct Case {
    std::vector<std::string> in, want;
  } cases[] = {
      {{"2023", "Vacances", "2024", "album"}, {"2024", "2023", "album", "Vacances"}},
      {{"2024-05-01", "2024-05-03", "2024-04-30"}, {"2024-05-03", "2024-05-01", "2024-04-30"}},
      {{"9", "10", "-1", "+3", "0"}, {"10", "9", "+3", "0", "-1"}},
      {{"Zoé", "émile", "Alice", "bob"}, {"Alice", "bob", "Zoé", "émile"}},
      // Names that the pairwise rules alone would put in a cycle.
      {{"2023 vacances", "2024", "2023"}, {"2024", "2023", "2023 vacances"}},
      {{"2024-05-01", "2024", "Noël"}, {"2024", "2024-05-01", "Noël"}},
  };
  for (auto& c : cases) {
    // std::sort needs a strict weak order. The last two cases hold a name that is neither an
    // integer nor a day, and it sorts as another name, after both integers and days.
    std::sort(c.in.begin(), c.in.end(), detail::FolderLess);
    EXPECT_EQ(c.in, c.want);
  }
}

// Checks over all 25 × 25 × 25 triples that FolderLess is a strict weak order: irreflexive,
// asymmetric, transitive, and with equivalence transitive. "02023", "+2023" and "2023" share the
// key 2023 and fall back to bytes. The 20-digit number does not fit 64 bits. "abcd-ef-gh" has
// dashes at 4 and 7, so IsDay treats it as a day.
TEST(FolderOrderTest, StrictWeakOrdering) {
  std::vector<std::string> names = {"2023",
                                    "2024",
                                    "2023 vacances",
                                    "02023",
                                    "+2023",
                                    "-5",
                                    "99999999999999999999",
                                    "2024-05-01",
                                    "2024-05-03",
                                    "abcd-ef-gh",
                                    "album",
                                    "Album",
                                    "ALBUM",
                                    "Vacances",
                                    "vacances",
                                    "",
                                    " ",
                                    "É",
                                    "é",
                                    "z",
                                    "10",
                                    "9",
                                    "2024-5-1",
                                    "+",
                                    "-"};
  // A plain function pointer, so the three nested loops call the same comparator the sorts use.
  auto less = detail::FolderLess;
  for (const auto& a : names) {
    EXPECT_FALSE(less(a, a)) << a;
    for (const auto& b : names) {
      if (less(a, b)) {
        EXPECT_FALSE(less(b, a)) << a << " / " << b;
      }
      for (const auto& c : names) {
        if (less(a, b) && less(b, c)) {
          EXPECT_TRUE(less(a, c)) << a << " / " << b << " / " << c;
        }
        // ab and bc are true when neither side is less, that is when the pair is equivalent.
        // Because equal keys fall back to bytes, only identical strings should end up here.
        bool ab = !less(a, b) && !less(b, a), bc = !less(b, c) && !less(c, b);
        if (ab && bc) {
          EXPECT_TRUE(!less(a, c) && !less(c, a)) << a << " / " << b << " / " << c;
        }
      }
    }
  }
}

// HiddenPath is true when the first component is the trash name (case-folded on Windows) or any
// component starts with '.'. That covers "." and "..", and so "a/../b.jpg", while the trash below
// "2024" is not hidden. LocalPath refuses an empty path, a ':', a NUL, what base::IsLocalPath
// refuses, and device names, even with an extension or trailing spaces. "COM10" and "CONOUTS" are
// not device names, and the superscript-digit "com²" is.
TEST(GalleryPathsTest, HiddenAndLocal) {
  struct Case {
    std::string rel;
    bool hidden, local;
  } cases[] = {
      {"2024/2024-05-01/a.jpg", false, true},
      {kTrash + "/2024/a.jpg", true, true},
      {kTrash, true, true},
      // The trash itself on Windows, whose file systems ignore case.
      {"supprimées du téléphone/a.jpg", testutil::kWindows, true},
      {"2024/" + kTrash + "/a.jpg", false, true},
      {".quillbrook/staging/x", true, true},
      {"2024/.thumbs/a.jpg", true, true},
      {"2024/.a.jpg", true, true},
      {"a/../b.jpg", true, true},
      {"./a.jpg", true, true},
      {"../a.jpg", true, false},
      {"/etc/passwd", false, false},
      {"", false, false},
      {"c:/x.jpg", false, false},
      {"a:b.jpg", false, false},
      {"NUL", false, false},
      {"2024/com1.jpg", false, false},
      {"2024/Lpt3 .txt", false, false},
      {"2024/COM10", false, true},
      {"2024/conout$.jpg", false, false},
      {"longer folder/conin$", false, false},
      {"2024/com\xC2\xB2.jpg", false, false},
      {"2024/CONOUTS", false, true},
      {"nullable/a.jpg", false, true},
      {std::string("a.jpg\0x", 7), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::HiddenPath(c.rel), c.hidden) << c.rel;
    EXPECT_EQ(detail::LocalPath(c.rel), c.local) << c.rel;
  }
}

// Parent cleans the path before taking its folder: doubled slashes, "." parts and a trailing slash
// go away, and a top-level name or "" gives "".
TEST(ParentTest, Table) {
  struct Case {
    std::string_view rel, want;
  } cases[] = {{"2024/2024-05-01/a.jpg", "2024/2024-05-01"},
               {"a.jpg", ""},
               {"", ""},
               {"a//b.jpg", "a"},
               {"a/./b/c.jpg", "a/b"},
               {"a/b/", "a"}};
  for (const auto& c : cases)
    EXPECT_EQ(Parent(c.rel), c.want) << c.rel;
}

// Only the two listed types play. 3gpp, AVI, a picture type and the empty string do not.
TEST(PlayableTest, Table) {
  EXPECT_TRUE(Playable("video/mp4"));
  EXPECT_TRUE(Playable("video/quicktime"));
  for (std::string_view m : {"video/3gpp", "video/x-msvideo", "image/jpeg", ""})
    EXPECT_FALSE(Playable(m)) << m;
}

// The links and named pipes the cases put in the photos folder. Windows makes none
// (links take a privilege there): the cases that need them are left out.
bool Link(const std::string& target, const std::string& path) {
  // Failure is accepted only on Windows. Elsewhere the EXPECT fails the test, but the false return
  // still lets callers skip the cases that need the link.
  bool made = testutil::Symlink(target, path);
  if (!made) {
    EXPECT_TRUE(testutil::kWindows) << "symlink " << path;
  }
  return made;
}
bool Fifo(const std::string& path) {
  bool made = testutil::MakeFifo(path);
  if (!made) {
    EXPECT_TRUE(testutil::kWindows) << "mkfifo " << path;
  }
  return made;
}

// Members initialise in declaration order: root_ needs tmp_, and lib_ needs root_ and clock_, so
// lib_ must stay last. The photos folder itself is not created here; each test makes it with Put
// or MkdirAll.
class LibraryTest : public ::testing::Test {
 protected:
  base::TempDir tmp_;
  std::string root_ = tmp_.Join("photos");
  base::FakeClock clock_;
  // The fake clock lets a test drive how long the index is kept with Advance instead of waiting.
  Library lib_{root_, tmp_.Join("cache"), clock_};
};

// Everything else placed here must be left out of the timeline: the top-level trash, dot folders
// and dot files, the @eaDir and #recycle folders, non-picture names, a folder named like a
// picture, a named pipe, and links. That includes a link to b.jpg inside the folder and a linked
// folder.
TEST_F(LibraryTest, TimelineKeepsOnlyVisibleItems) {
  Put(root_, "2024/2024-05-01/b.jpg", 1000);
  Put(root_, "2024/2024-05-01/a.JPG", 1000);
  Put(root_, "2024/2024-05-02/clip.mov", 3000);
  Put(root_, "2024/2024-05-02/raw.dng", 2000);
  Put(root_, "top.png", 500);
  // Differs from the trash in case: another folder, but the trash itself on Windows.
  Put(root_, "supprimées du téléphone/kept.jpg", 400);
  Put(root_, kTrash + "/2024/gone.jpg", 9000);
  Put(root_, ".quillbrook/x.jpg", 9000);
  Put(root_, "2024/.hidden/x.jpg", 9000);
  Put(root_, "2024/.x.jpg", 9000);
  Put(root_, "2024/@eaDir/a.jpg/SYNOPHOTO_THUMB_M.jpg", 9000);
  Put(root_, "#recycle/old.jpg", 9000);
  Put(root_, "2024/notes.txt", 9000);
  Put(root_, "2024/noext", 9000);
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(root_, "2024/folder.jpg")));
  Fifo(base::JoinPath(root_, "2024/pipe.jpg"));
  Put(tmp_.path(), "outside.jpg", 9000);
  Link(tmp_.Join("outside.jpg"), base::JoinPath(root_, "2024/link-out.jpg"));
  Link("2024-05-01/b.jpg", base::JoinPath(root_, "2024/link-in.jpg"));
  Link(tmp_.path(), base::JoinPath(root_, "linked-folder"));

  auto all = lib_.Timeline();
  ASSERT_TRUE(all) << all.error().text();
  // Newest first. a.JPG and b.jpg share the time 1000 and come in ascending path order, the exact
  // reverse of the day listing in ListFolders.
  std::vector<std::string> want = {"2024/2024-05-02/clip.mov",
                                   "2024/2024-05-02/raw.dng",
                                   "2024/2024-05-01/a.JPG",
                                   "2024/2024-05-01/b.jpg",
                                   "top.png",
                                   "supprimées du téléphone/kept.jpg"};
  // On Windows the folder that differs only in case is the trash, so its file is dropped.
  if (testutil::kWindows) want.pop_back();
  EXPECT_EQ(Rels(**all), want);
  // Index 0 is the newest item (3000). Its size is 1 because Put writes "x", and its date is the
  // file time set by Put.
  const Item& clip = (**all)[0];
  EXPECT_EQ(clip.name, "clip.mov");
  EXPECT_EQ(clip.size, 1);
  EXPECT_EQ(clip.date.UnixNano(), 3000 * kSec);
  EXPECT_EQ(clip.mime, "video/quicktime");
  EXPECT_TRUE(clip.video);
  // A QuickTime clip is flagged as video, with neither the display nor the thumb flag. The DNG
  // gets a thumbnail only, and the JPEG gets both but is not a video.
  EXPECT_FALSE(clip.display);
  EXPECT_FALSE(clip.thumb);
  const Item& raw = (**all)[1];
  EXPECT_FALSE(raw.video || raw.display);
  EXPECT_TRUE(raw.thumb);
  const Item& jpg = (**all)[2];
  EXPECT_TRUE(jpg.display && jpg.thumb && !jpg.video);
}

// The index must not be kept while empty. After a.jpg appears, the very next call sees it without
// any clock advance.
TEST_F(LibraryTest, IndexLifetime) {
  // A missing photos folder: an empty index, and nothing is kept.
  auto all = lib_.Timeline();
  ASSERT_TRUE(all);
  EXPECT_TRUE((*all)->empty());
  ASSERT_TRUE(base::MkdirAll(root_));
  EXPECT_TRUE((*lib_.Timeline())->empty());
  // An empty photos folder lists successfully with no folders and no items, not as
  // ErrPhotoNotFound.
  auto top = lib_.List("");
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->dirs.empty() && top->items.empty());

  Put(root_, "a.jpg", 100);
  auto first = lib_.Timeline();
  ASSERT_TRUE(first);
  EXPECT_EQ(Rels(**first), std::vector<std::string>{"a.jpg"}) << "an empty index is never reused";

  Put(root_, "b.jpg", 200);
  clock_.Advance(std::chrono::seconds(29));
  auto second = lib_.Timeline();
  ASSERT_TRUE(second);
  // first and second point to the list, and comparing those pointers checks that the same list is
  // handed out again within 29 seconds.
  EXPECT_EQ(*second, *first) << "kept for 30 seconds";

  // At 30 seconds in all, the kept index has expired and is rebuilt, now with b.jpg (200) ahead of
  // a.jpg (100).
  clock_.Advance(std::chrono::seconds(1));
  auto third = lib_.Timeline();
  ASSERT_TRUE(third);
  EXPECT_EQ(Rels(**third), (std::vector<std::string>{"b.jpg", "a.jpg"}));
  // The older list is not modified by the rebuild. A caller holding it keeps a fixed snapshot.
  EXPECT_EQ(Rels(**first), std::vector<std::string>{"a.jpg"})
      << "a list handed out stays as it was";
}

// root_ becomes a link to itself, so opening it fails with a loop. That must be an error other
// than ErrPhotoNotFound, and List("") fails too.
TEST_F(LibraryTest, RootErrors) {
  // A photos folder that cannot be opened (a link loop) is an error, not an empty index.
  QB_SYMLINK_OR_SKIP(root_, root_);
  auto all = lib_.Timeline();
  ASSERT_FALSE(all);
  EXPECT_FALSE(base::Is(all.error(), ErrPhotoNotFound()));
  EXPECT_FALSE(lib_.List(""));

  // A file in place of the photos folder holds no photos.
  base::TempDir other;
  Put(other.path(), "photos", 1);
  // This is the constructor without a clock, and its own temporary folder, so the file named
  // "photos" does not touch the fixture's tree.
  Library lib(other.Join("photos"), other.Join("cache"));
  auto none = lib.Timeline();
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->empty());
}

// When the photos folder is itself a link, the walk follows it. Resolve returns a path in the real
// folder, with the link resolved away.
TEST_F(LibraryTest, RootThroughLink) {
  Put(tmp_.path(), "real/a.jpg", 1);
  QB_SYMLINK_OR_SKIP(tmp_.Join("real"), root_);
  auto all = lib_.Timeline();
  ASSERT_TRUE(all);
  EXPECT_EQ(Rels(**all), std::vector<std::string>{"a.jpg"});
  auto p = lib_.Resolve("a.jpg");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, tmp_.Join("real/a.jpg"));
}

// Top-level folders follow FolderLess. Top-level items are oldest first, and equal times go by
// path descending: top2 and top1 share 10, then top0 at 20. The "empty" folder is not among the
// listed folders.
TEST_F(LibraryTest, ListFolders) {
  Put(root_, "2023/2023-12-31/new-year.jpg", 500);
  Put(root_, "2024/2024-05-01/a.jpg", 1000);
  Put(root_, "2024/2024-05-01/b.jpg", 1000);
  Put(root_, "2024/2024-05-03/c.png", 3000);
  Put(root_, "2024/2024-05-03/d.mp4", 4000);  // newest, but a video has no thumbnail
  Put(root_, "Vacances/2024/e.heic", 6000);
  Put(root_, "album/f.jpg", 50);
  Put(root_, "top2.jpg", 10);
  Put(root_, "top1.jpg", 10);
  Put(root_, "top0.jpg", 20);
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(root_, "empty")));

  auto top = lib_.List("");
  ASSERT_TRUE(top) << top.error().text();
  EXPECT_EQ(Names(top->dirs), (std::vector<std::string>{"2024", "2023", "album", "Vacances"}));
  EXPECT_EQ(Rels(top->items), (std::vector<std::string>{"top2.jpg", "top1.jpg", "top0.jpg"}))
      << "oldest first, equal times by path descending";
  const Dir& y2024 = top->dirs[0];
  EXPECT_EQ(y2024.rel, "2024");
  // The count covers all four items below 2024, at any depth. The cover is c.png (3000), the
  // newest item that has a thumbnail, because d.mp4 (4000) has none.
  EXPECT_EQ(y2024.count, 4);
  EXPECT_EQ(y2024.cover, "2024/2024-05-03/c.png");
  const Dir& vacances = top->dirs[3];
  EXPECT_EQ(vacances.count, 1);
  EXPECT_EQ(vacances.cover, "") << "HEIC has no thumbnail";

  // Trailing and doubled slashes name the same folder.
  for (std::string_view dir : {"2024", "2024/", "2024//"}) {
    auto year = lib_.List(dir);
    ASSERT_TRUE(year) << dir;
    EXPECT_EQ(Names(year->dirs), (std::vector<std::string>{"2024-05-03", "2024-05-01"})) << dir;
    EXPECT_EQ(year->dirs[1].rel, "2024/2024-05-01");
    // a.jpg and b.jpg share the time 1000. The cover takes a.jpg, first in path order, while the
    // day listing below puts b.jpg first.
    EXPECT_EQ(year->dirs[1].cover, "2024/2024-05-01/a.jpg")
        << "equal times: the first in path order";
    EXPECT_TRUE(year->items.empty());
  }
  auto day = lib_.List("2024/2024-05-01");
  ASSERT_TRUE(day);
  EXPECT_EQ(Rels(day->items),
            (std::vector<std::string>{"2024/2024-05-01/b.jpg", "2024/2024-05-01/a.jpg"}));

  // A folder without pictures still lists, empty, even though the top listing leaves it out.
  auto empty = lib_.List("empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->dirs.empty() && empty->items.empty());
}

// Every refusal uses ErrPhotoNotFound, whatever its cause: missing, a file, a way out, an absolute
// path, the trash, a dot folder, a ".." that lands back inside, a device name, a colon, or a
// picture given as a folder.
TEST_F(LibraryTest, ListRefusals) {
  Put(root_, "2024/a.jpg", 1);
  Put(root_, kTrash + "/2024/b.jpg", 1);
  Put(root_, ".quillbrook/c.jpg", 1);
  Put(root_, "file.txt", 1);
  for (const std::string& dir : std::vector<std::string>{
           "missing", "2024/missing", "file.txt", "../photos", "/etc", kTrash, kTrash + "/2024",
           ".quillbrook", "2024/../2024", "NUL", "c:", "2024/a.jpg"}) {
    auto r = lib_.List(dir);
    ASSERT_FALSE(r) << dir;
    EXPECT_TRUE(base::Is(r.error(), ErrPhotoNotFound())) << dir;
  }
}

// Links that leave the folder or land in the trash or the dot folder are refused, even though
// their targets exist. A link to a.jpg in the same folder resolves to the same absolute path as
// a.jpg.
TEST_F(LibraryTest, Resolve) {
  Put(root_, "2024/a.jpg", 1);
  Put(root_, kTrash + "/b.jpg", 1);
  Put(root_, ".quillbrook/c.jpg", 1);
  Put(tmp_.path(), "outside.jpg", 1);
  auto link = [&](std::string target, std::string rel) {
    return Link(target, base::JoinPath(root_, rel));
  };
  link(tmp_.Join("outside.jpg"), "2024/out.jpg");
  link("../" + kTrash + "/b.jpg", "2024/into-trash.jpg");
  link("../.quillbrook/c.jpg", "2024/into-work.jpg");
  const bool same_made = link("a.jpg", "2024/same.jpg");
  link(tmp_.path(), "up");

  // The temporary folder may have no drive on Windows, which the resolved path gains.
  const std::string abs_root =
      testutil::kWindows ? base::sys::RealPath(root_.c_str()) : *base::AbsPath(root_);
  auto ok = lib_.Resolve("2024/a.jpg");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, base::JoinPath(abs_root, "2024/a.jpg"));
  // same_made is false where no link could be made, so the case is skipped there.
  if (same_made) {
    auto same = lib_.Resolve("2024/same.jpg");
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, *ok);
  }
  auto folder = lib_.Resolve("2024");
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, base::JoinPath(abs_root, "2024"));

  for (const std::string& rel : std::vector<std::string>{
           "", "2024/missing.jpg", "2024/out.jpg", "2024/into-trash.jpg", "2024/into-work.jpg",
           "up/outside.jpg", kTrash + "/b.jpg", ".quillbrook/c.jpg", "../photos/2024/a.jpg",
           "2024/../2024/a.jpg", "/etc/passwd", "NUL", "2024:a.jpg"}) {
    auto r = lib_.Resolve(rel);
    ASSERT_FALSE(r) << rel;
    EXPECT_TRUE(base::Is(r.error(), ErrPhotoNotFound())) << rel;
  }
}

// Opening in one call and opening by the walk alone, over one table: both refuse what
// Resolve refuses and open what it resolves, links inside the folder included (the
// walk decides those). The same through a photos folder named by a path that holds a
// link (which the one call from the folder's path refuses), twice, as the library
// remembers it.
TEST_F(LibraryTest, OpenRefusesWhatResolveRefuses) {
  Put(root_, "2024/a.jpg", 1);
  Put(root_, "2024/b c/é.jpg", 2);
  Put(root_, kTrash + "/b.jpg", 1);
  Put(root_, ".quillbrook/c.jpg", 1);
  Put(root_, "2024/.d.jpg", 1);
  Put(tmp_.path(), "outside.jpg", 1);
  auto link = [&](std::string target, std::string rel) {
    return Link(target, base::JoinPath(root_, rel));
  };
  link(tmp_.Join("outside.jpg"), "2024/out.jpg");
  link("../../outside.jpg", "2024/up-out.jpg");
  link("../" + kTrash + "/b.jpg", "2024/into-trash.jpg");
  link("../.quillbrook/c.jpg", "2024/into-work.jpg");
  link("a.jpg", "2024/same.jpg");
  link("2024", "linked-year");
  link(tmp_.path(), "up");
  link("/proc/self/root/etc/passwd", "2024/magic.jpg");
  link("missing.jpg", "2024/dangling.jpg");
  link("same.jpg", "2024/chain.jpg");
  link(base::JoinPath(root_, "2024/a.jpg"), "2024/absolute-inside.jpg");
  link("../.quillbrook", "2024/work");
  Fifo(base::JoinPath(root_, "2024/pipe.jpg"));

  // Besides the Resolve refusals, this table adds a dot file, a picture used as a folder, a
  // leading "./" (a hidden part), a dangling link, a magic /proc link, a path through a link to
  // the dot folder, and ".." into the dot folder.
  const std::vector<std::string> refused = {"",
                                            "2024/missing.jpg",
                                            "2024/out.jpg",
                                            "2024/up-out.jpg",
                                            "2024/into-trash.jpg",
                                            "2024/into-work.jpg",
                                            "2024/magic.jpg",
                                            "up/outside.jpg",
                                            kTrash + "/b.jpg",
                                            ".quillbrook/c.jpg",
                                            "2024/.d.jpg",
                                            "../photos/2024/a.jpg",
                                            "2024/../2024/a.jpg",
                                            "/etc/passwd",
                                            "NUL",
                                            "2024:a.jpg",
                                            "2024/a.jpg/x",
                                            "./2024/a.jpg",
                                            "2024/dangling.jpg",
                                            "2024/work/c.jpg",
                                            "2024/../.quillbrook/c.jpg"};
  // These must open: doubled and trailing slashes, links that stay inside (chained, absolute or
  // through a linked folder), a named pipe, and the folder itself.
  const std::vector<std::string> opened = {
      "2024/a.jpg",        "2024/b c/é.jpg", "2024//a.jpg",
      "2024/same.jpg",     "2024/chain.jpg", "2024/absolute-inside.jpg",
      "linked-year/a.jpg", "2024/pipe.jpg",  "2024",
      "2024/a.jpg/"};
  // For each case, Resolve, Open and OpenByWalk must agree. For an opened case, the descriptor
  // must be the same file as the resolved path (by SameFile on stat results), and its name must be
  // the resolved basename. For example, "2024/same.jpg" reports "a.jpg".
  auto check = [&](const Library& lib) {
    for (const std::string& rel : refused) {
      SCOPED_TRACE(rel);
      ASSERT_FALSE(lib.Resolve(rel));
      base::Result<Library::Opened> both[] = {lib.Open(rel), lib.OpenByWalk(rel)};
      for (auto& r : both) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(base::Is(r.error(), ErrPhotoNotFound()));
      }
    }
    for (const std::string& rel : opened) {
      SCOPED_TRACE(rel);
      // Windows made no link, and opens no folder as a file.
      if (testutil::kWindows) {
        auto st = base::Lstat(base::JoinPath(root_, rel));
        if (!st || S_ISDIR(st->st_mode)) continue;
      }
      auto walked = lib.Resolve(rel);
      ASSERT_TRUE(walked);
      struct stat resolved;
      ASSERT_EQ(base::sys::stat(walked->c_str(), &resolved), 0);
      base::Result<Library::Opened> both[] = {lib.Open(rel), lib.OpenByWalk(rel)};
      for (auto& r : both) {
        ASSERT_TRUE(r) << r.error().text();
        struct stat st;
        ASSERT_EQ(base::sys::fstat(r->fd.get(), &st), 0);
        EXPECT_TRUE(base::sys::SameFile(st, resolved)) << "the same file";
        EXPECT_EQ(r->name, base::BaseName(*walked));
      }
    }
  };
  check(lib_);
  // The same checks run for a root named through a link to itself, and through a link to the
  // folder above it.
  if (!testutil::kWindows) {
    // The folder through a link to itself, and through a link to the folder above it.
    ASSERT_TRUE(Link(root_, tmp_.Join("photos-link")));
    ASSERT_TRUE(Link(tmp_.path(), tmp_.Join("up-link")));
    for (const std::string& via : {tmp_.Join("photos-link"), tmp_.Join("up-link/photos")}) {
      SCOPED_TRACE(via);
      // Each library shares the fixture's cache folder. Checking twice makes the second round use
      // what the library kept from the first.
      Library lib(via, tmp_.Join("cache"), clock_);
      for (int round = 0; round < 2; ++round)
        check(lib);
    }
  }

  // The one call itself, where the system has it: a link or a way out is never taken.
  if (testutil::kWindows) GTEST_SKIP() << "openat2 is Linux's";
  auto root = base::OpenFile(root_, O_PATH | O_DIRECTORY);
  ASSERT_TRUE(root);
  auto plain = detail::OpenBeneath(root->get(), "2024/a.jpg");
  // ENOSYS or EPERM from the first plain open skips the rest instead of failing it.
  if (!plain && (base::ErrnoOf(plain.error()) == ENOSYS || base::ErrnoOf(plain.error()) == EPERM)) {
    GTEST_SKIP() << "no openat2 here: " << plain.error().text();
  }
  ASSERT_TRUE(plain) << plain.error().text();
  // With RESOLVE_NO_SYMLINKS, any link on the way gives ELOOP, even one that stays inside, such as
  // same.jpg or linked-year.
  for (std::string_view rel :
       {"2024/same.jpg", "2024/out.jpg", "linked-year/a.jpg", "2024/magic.jpg", "up/outside.jpg",
        "2024/dangling.jpg", "2024/work/c.jpg"}) {
    auto r = detail::OpenBeneath(root->get(), rel);
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(base::ErrnoOf(r.error()), ELOOP) << rel;
  }
  // With RESOLVE_BENEATH, an absolute path or a ".." that climbs above the folder gives EXDEV.
  // "2024/../../photos" is refused even though it comes back.
  for (std::string_view rel : {"../photos/2024/a.jpg", "/etc/passwd", "2024/../../photos"}) {
    auto r = detail::OpenBeneath(root->get(), rel);
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(base::ErrnoOf(r.error()), EXDEV) << rel;
  }
  // From the folder's own path: a link anywhere on it, the leading folders included.
  auto whole = detail::OpenWithoutLinks(root_ + "/2024/a.jpg");
  ASSERT_TRUE(whole) << whole.error().text();
  struct stat a, b;
  ASSERT_EQ(base::sys::fstat(whole->get(), &a), 0);
  ASSERT_EQ(base::sys::fstat(plain->get(), &b), 0);
  EXPECT_TRUE(base::sys::SameFile(a, b));
  for (const std::string& path :
       {root_ + "/2024/same.jpg", root_ + "/linked-year/a.jpg", root_ + "/2024/magic.jpg",
        tmp_.Join("photos-link/2024/a.jpg"), tmp_.Join("up-link/photos/2024/a.jpg")}) {
    auto r = detail::OpenWithoutLinks(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(base::ErrnoOf(r.error()), ELOOP) << path;
  }
}

// Keys come out in a fixed order, and the flags appear only when true. 1715943296 is 10:54:56 UTC.
// With a +2 h offset it prints as 12:54:56.5+02:00, with the fraction trimmed, and offset 0 prints
// Z.
TEST(GalleryJsonTest, ItemAndDir) {
  Item it;
  it.rel = "2024/2024-05-17/IMG_1.jpg";
  it.name = "IMG_1.jpg";
  it.size = 123456;
  it.date = base::Time::Unix(1715943296, 500000000).In(2 * 3600);
  it.mime = "image/jpeg";
  it.display = it.thumb = true;
  EXPECT_EQ(
      base::DumpJSON(base::Json(it)),
      R"({"path":"2024/2024-05-17/IMG_1.jpg","name":"IMG_1.jpg","size":123456,)"
      R"("date":"2024-05-17T12:54:56.5+02:00","mime":"image/jpeg","display":true,"thumb":true})");
  it.display = it.thumb = false;
  it.video = true;
  it.date = base::Time::Unix(1715943296).In(0);
  it.mime = "video/mp4";
  EXPECT_EQ(base::DumpJSON(base::Json(it)),
            R"({"path":"2024/2024-05-17/IMG_1.jpg","name":"IMG_1.jpg","size":123456,)"
            R"("date":"2024-05-17T10:54:56Z","mime":"video/mp4","video":true})");

  // A Dir's cover key is left out when the cover is empty.
  Dir d{"2024", "2024", 3, "2024/a.jpg"};
  EXPECT_EQ(base::DumpJSON(base::Json(d)),
            R"({"path":"2024","name":"2024","count":3,"cover":"2024/a.jpg"})");
  d.cover.clear();
  EXPECT_EQ(base::DumpJSON(base::Json(d)), R"({"path":"2024","name":"2024","count":3})");
}

// The index gives dates in the computer's offset, with the fraction of a second.
TEST_F(LibraryTest, IndexedDate) {
  Put(root_, "a.jpg", 0);
  ASSERT_TRUE(
      base::SetFileTimes(base::JoinPath(root_, "a.jpg"), 0, 1715943296 * kSec + 250'000'000));
  auto all = lib_.Timeline();
  ASSERT_TRUE(all);
  ASSERT_EQ((*all)->size(), 1u);
  const base::Time& d = (**all)[0].date;
  EXPECT_EQ(d.UnixNano(), 1715943296 * kSec + 250'000'000);
  // The offset is the local one at that instant, which need not match the offset in force when the
  // test runs.
  EXPECT_EQ(d.Offset(), base::Time::Unix(1715943296).Local().Offset());
  // Parsing the JSON date back must give the same nanoseconds, so the fraction survives
  // serialisation.
  auto back = base::Time::ParseRFC3339(base::Json((**all)[0])["date"].get<std::string>());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->UnixNano(), d.UnixNano());
}

}  // namespace
}  // namespace gallery
