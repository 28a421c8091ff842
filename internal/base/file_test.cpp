#include "base/file.h"

#include <fcntl.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "base/path.h"
#include "base/sys.h"
#include "testutil/testutil.h"

namespace base {
namespace {

TEST(FileTest, AtomicWriteReplacesWholeFileWithMode) {
  TempDir dir;
  std::string p = dir.Join("agent.json");
  ASSERT_TRUE(WriteFileAtomic(p, "one").has_value());
  ASSERT_TRUE(WriteFileAtomic(p, "two", {.mode = 0640}).has_value());
  EXPECT_EQ(*ReadFile(p), "two");
#ifndef _WIN32  // Windows rights are access lists, not mode bits
  EXPECT_EQ(Stat(p)->st_mode & 0777, 0640u);
#endif
  // No temporary sibling is left behind.
  EXPECT_EQ(ReadDir(dir.path())->size(), 1u);
}

TEST(FileTest, AtomicWriteNeverFollowsPlantedLink) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need a privilege on Windows";
#else
  TempDir dir;
  std::string target = dir.Join("stolen");
  std::string p = dir.Join("keys.json");
  // A link planted where a fixed temporary name would be cannot capture the data,
  // because temporaries get a fresh random name and O_NOFOLLOW|O_EXCL.
  ASSERT_EQ(::symlink(target.c_str(), dir.Join(".keys.json.tmp").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(p, "secret").has_value());
  EXPECT_FALSE(Exists(target));
  EXPECT_EQ(Stat(p)->st_mode & 0777, 0600u);
#endif
}

TEST(FileTest, AtomicWriteFailureLeavesOldFile) {
  TempDir dir;
  std::string p = dir.Join("f");
  ASSERT_TRUE(WriteFileAtomic(p, "old").has_value());
  // A folder in the way of the rename: the write fails and the temp is removed.
  std::string d = dir.Join("sub");
  ASSERT_TRUE(MkdirAll(JoinPath(d, "x")).has_value());
  auto r = WriteFileAtomic(d, "new");
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(ReadDir(dir.path())->size(), 2u);
  EXPECT_EQ(*ReadFile(p), "old");
}

// A writer killed mid-write leaves its temporary (a whole copy of the settings or
// secrets); a later write removes it once it is clearly abandoned, never a fresh one
// that another writer may be about to rename, nor another file's.
TEST(FileTest, AtomicWriteRemovesTemporariesLeftByKilledWriters) {
  TempDir dir;
  std::string p = dir.Join("agent.json");
  std::string old_tmp = dir.Join(".agent.json.tmp-0123456789abcdef");
  std::string fresh_tmp = dir.Join(".agent.json.tmp-fedcba9876543210");
  std::string other_tmp = dir.Join(".keys.json.tmp-0123456789abcdef");
  for (const auto& t : {old_tmp, fresh_tmp, other_tmp})
    ASSERT_TRUE(WriteFile(t, "{\"agent_id\"").has_value());
  const int64_t two_hours_ago = (static_cast<int64_t>(::time(nullptr)) - 7200) * 1000000000;
  ASSERT_TRUE(SetFileTimes(old_tmp, two_hours_ago, two_hours_ago).has_value());
  ASSERT_TRUE(SetFileTimes(other_tmp, two_hours_ago, two_hours_ago).has_value());
  ASSERT_TRUE(WriteFileAtomic(p, "new").has_value());
  EXPECT_FALSE(Exists(old_tmp));
  EXPECT_TRUE(Exists(fresh_tmp));
  EXPECT_TRUE(Exists(other_tmp));
  EXPECT_EQ(*ReadFile(p), "new");
}

TEST(FileTest, RenameNoReplaceRefusesExisting) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("a"), "a").has_value());
  ASSERT_TRUE(WriteFile(dir.Join("b"), "b").has_value());
  auto r = RenameNoReplace(dir.Join("a"), dir.Join("b"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsExist(r.error()));
  EXPECT_EQ(*ReadFile(dir.Join("b")), "b");
  ASSERT_TRUE(RenameNoReplace(dir.Join("a"), dir.Join("c")).has_value());
  EXPECT_FALSE(Exists(dir.Join("a")));
  EXPECT_EQ(*ReadFile(dir.Join("c")), "a");
}

TEST(FileTest, MkdirAllAndReadDir) {
  TempDir dir;
  std::string deep = dir.Join("a/b/c");
  ASSERT_TRUE(MkdirAll(deep, 0700).has_value());
  ASSERT_TRUE(MkdirAll(deep, 0700).has_value());
#ifndef _WIN32
  EXPECT_EQ(Stat(deep)->st_mode & 0777, 0700u);
#endif
  ASSERT_TRUE(WriteFile(dir.Join("a/file"), "").has_value());
  auto r = MkdirAll(dir.Join("a/file/x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ErrnoOf(r.error()), ENOTDIR);
  auto entries = ReadDir(dir.Join("a"));
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "b");
  EXPECT_TRUE((*entries)[0].is_dir());
  EXPECT_TRUE((*entries)[1].is_regular());
  EXPECT_TRUE(IsNotExist(ReadDir(dir.Join("none")).error()));
}

TEST(FileTest, ReadFileLimitAndErrors) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("f"), std::string(100, 'x')).has_value());
  EXPECT_EQ(ReadFile(dir.Join("f"), 100)->size(), 100u);
  EXPECT_TRUE(Is(ReadFile(dir.Join("f"), 99).error(), ErrTooLarge()));
  EXPECT_TRUE(IsNotExist(ReadFile(dir.Join("missing")).error()));
}

TEST(FileTest, WriteToFullDeviceFails) {
  auto fd = OpenFile("/dev/full", O_WRONLY);
  if (!fd) GTEST_SKIP() << "no /dev/full";
  auto r = WriteAll(fd->get(), "data", "/dev/full");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ErrnoOf(r.error()), ENOSPC);
}

TEST(FileTest, TempDirCleansUnreadableFolders) {
#ifdef _WIN32
  GTEST_SKIP() << "a folder's mode bits have no Windows form";
#endif
  std::string p;
  {
    TempDir dir;
    p = dir.path();
    ASSERT_TRUE(MkdirAll(dir.Join("locked/inner")).has_value());
    ASSERT_EQ(::chmod(dir.Join("locked").c_str(), 0), 0);
  }
  EXPECT_FALSE(Exists(p));
}

// Names beyond ASCII reach the system intact: the same bytes come back from ReadDir
// and open the same file.
TEST(FileTest, NamesWithAccentsAndEmojiRoundTrip) {
  TempDir dir;
  const std::string folder = dir.Join("Photos d\u2019\u00e9t\u00e9 \u00c5sa");
  const std::string name = "f\u00eate \U0001F389.jpg";
  ASSERT_TRUE(MkdirAll(folder).has_value());
  ASSERT_TRUE(WriteFileAtomic(JoinPath(folder, name), "data").has_value());
  auto top = ReadDir(dir.path());
  ASSERT_TRUE(top.has_value());
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].name, BaseName(folder));
  auto inner = ReadDir(folder);
  ASSERT_TRUE(inner.has_value());
  ASSERT_EQ(inner->size(), 1u);
  EXPECT_EQ((*inner)[0].name, name);
  EXPECT_EQ(*ReadFile(JoinPath(folder, name)), "data");
  ASSERT_TRUE(RenameNoReplace(JoinPath(folder, name), JoinPath(folder, "\u00e9.jpg")).has_value());
  EXPECT_EQ(*ReadFile(JoinPath(folder, "\u00e9.jpg")), "data");
}

// A file where a folder of the path should be: not a missing name (which a caller
// could take as free) but ENOTDIR, on Windows too.
TEST(FileTest, AFileInThePathIsNotAFolder) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("file"), "x").has_value());
  for (const std::string& p : {dir.Join("file/x.jpg"), dir.Join("file/a/b.jpg")}) {
    auto st = Lstat(p);
    ASSERT_FALSE(st.has_value()) << p;
    EXPECT_EQ(ErrnoOf(st.error()), ENOTDIR) << p;
  }
  auto missing = Lstat(dir.Join("none/x.jpg"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
}

// A file another handle holds open can still be replaced by a rename and removed,
// as on POSIX: readers never block the atomic writes of the settings or of a
// thumbnail another request is sending.
TEST(FileTest, OpenFileDoesNotBlockReplaceOrRemove) {
  if (testutil::UnderWine()) {
    GTEST_SKIP() << "Wine has no POSIX rename (FileRenameInfoEx fails with "
                    "ERROR_INVALID_PARAMETER) and MoveFileExW refuses to replace an open file";
  }
  TempDir dir;
  const std::string p = dir.Join("agent.json");
  ASSERT_TRUE(WriteFile(p, "old").has_value());
  auto reader = OpenFile(p, O_RDONLY);
  ASSERT_TRUE(reader.has_value());
  auto w = WriteFileAtomic(p, "new");
  ASSERT_TRUE(w.has_value()) << w.error().text();
  EXPECT_EQ(*ReadFile(p), "new");
  // The open handle still reads the file it opened.
  char buf[8];
  auto n = ReadSome(reader->get(), buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "old");

  // A plain rename over a file that is open, and again while that one is open.
  const std::string next = dir.Join("next");
  ASSERT_TRUE(WriteFile(next, "newer").has_value());
  auto second = OpenFile(p, O_RDONLY);
  ASSERT_TRUE(second.has_value());
  auto r = Rename(next, p);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*ReadFile(p), "newer");
  EXPECT_FALSE(Exists(next));
  n = ReadSome(second->get(), buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "new");

  auto other = OpenFile(p, O_RDONLY);
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(Remove(p).has_value());
}

// The rename replaces, and fails without harm where it must: a missing source, a
// folder in the way, a missing folder on the way. The failures leave both sides as
// they were.
TEST(FileTest, RenameReplacesAndReportsFailures) {
  TempDir dir;
  const std::string a = dir.Join("a"), b = dir.Join("b");
  ASSERT_TRUE(WriteFile(a, "one").has_value());
  ASSERT_TRUE(WriteFile(b, "two").has_value());
  ASSERT_TRUE(Rename(a, b).has_value());
  EXPECT_EQ(*ReadFile(b), "one");
  EXPECT_FALSE(Exists(a));

  auto missing = Rename(a, b);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().text();
  EXPECT_EQ(*ReadFile(b), "one");

  ASSERT_TRUE(MkdirAll(dir.Join("d")).has_value());
  ASSERT_TRUE(WriteFile(dir.Join("d/x"), "x").has_value());
  EXPECT_FALSE(Rename(b, dir.Join("d")).has_value());
  EXPECT_EQ(*ReadFile(b), "one");
  EXPECT_EQ(*ReadFile(dir.Join("d/x")), "x");

  auto nowhere = Rename(b, dir.Join("none/b"));
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_TRUE(IsNotExist(nowhere.error())) << nowhere.error().text();
  EXPECT_EQ(*ReadFile(b), "one");

  // A folder is renamed with what it holds.
  ASSERT_TRUE(Rename(dir.Join("d"), dir.Join("e")).has_value());
  EXPECT_EQ(*ReadFile(dir.Join("e/x")), "x");
}

// flock-style locks exclude other lockers only: the locked file stays readable and
// writable through other handles.
TEST(FileTest, LockExcludesLockersOnly) {
  TempDir dir;
  const std::string p = dir.Join("lock");
  ASSERT_TRUE(WriteFile(p, "x").has_value());
  auto a = OpenFile(p, O_RDWR);
  auto b = OpenFile(p, O_RDWR);
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_EQ(sys::flock(a->get(), LOCK_EX), 0);
  EXPECT_NE(sys::flock(b->get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(*ReadFile(p), "x");
  ASSERT_TRUE(PwriteAll(b->get(), "y", 0, p).has_value());
  EXPECT_EQ(*ReadFile(p), "y");
  ASSERT_EQ(sys::flock(a->get(), LOCK_UN), 0);
  EXPECT_EQ(sys::flock(b->get(), LOCK_EX | LOCK_NB), 0);
}

}  // namespace
}  // namespace base
