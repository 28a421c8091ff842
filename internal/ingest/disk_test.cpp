// Free space against the system's own count, and a real full disk (/dev/full).
#include "ingest/disk.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "ingest/errors.h"
#include "testutil/testutil.h"

namespace ingest {
namespace {

TEST(DiskTest, FreeSpaceMatchesTheSystemsCount) {
  QB_REQUIRE_PROGRAM("stat");
  base::TempDir dir;
  auto free = FreeSpace(dir.path());
  ASSERT_TRUE(free.has_value()) << free.error().text();
  // Blocks available to an ordinary account, and their size.
  auto r = testutil::Run({"stat", "-f", "-c", "%a %S", dir.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto f = base::Fields(r.out);
  ASSERT_EQ(f.size(), 2u);
  uint64_t blocks = 0, size = 0;
  ASSERT_TRUE(base::ParseUint64(f[0], blocks));
  ASSERT_TRUE(base::ParseUint64(f[1], size));
  // Other programs write to the same disk meanwhile: allow them some room.
  const uint64_t theirs = blocks * size;
  const uint64_t slack = 512ull << 20;
  EXPECT_LE(*free, theirs + slack);
  EXPECT_GE(*free + slack, theirs);
}

TEST(DiskTest, FreeSpaceFailures) {
  base::TempDir dir;
  auto missing = FreeSpace(dir.Join("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  // A NUL byte never silently asks about the shorter path before it.
  auto nul = FreeSpace(dir.path() + std::string("\0x", 2));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(base::ErrnoOf(nul.error()), EINVAL);
}

TEST(DiskTest, AFullDiskIsRecognisedAndWrapped) {
  if (!base::Exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto fd = base::OpenFile("/dev/full", O_WRONLY);
  ASSERT_TRUE(fd.has_value()) << fd.error().text();
  auto w = base::WriteAll(fd->get(), std::string(4096, 'x'), "/dev/full");
  ASSERT_FALSE(w.has_value());
  ASSERT_EQ(base::ErrnoOf(w.error()), ENOSPC);
  EXPECT_TRUE(isDiskFull(w.error()));
  base::Error full = diskFull(w.error());
  EXPECT_TRUE(base::Is(full, ErrDiskFull()));
  EXPECT_TRUE(base::Is(full, w.error()));  // the cause stays findable
  EXPECT_EQ(full.text(), "ingest: espace disque insuffisant: " + w.error().text());

  // Through a further wrapping, and for an exceeded quota.
  EXPECT_TRUE(isDiskFull(base::Errorf("staging: %w", w.error())));
#ifdef EDQUOT  // Windows has no such code
  base::Error quota = base::PathError("write", "/mnt/x", EDQUOT);
  EXPECT_TRUE(isDiskFull(quota));
  EXPECT_TRUE(base::Is(diskFull(quota), ErrDiskFull()));
#endif
}

TEST(DiskTest, OtherFailuresAreLeftAlone) {
  for (int code : {EIO, EACCES, ENOENT, EROFS}) {
    base::Error err = base::PathError("write", "/mnt/x", code);
    EXPECT_FALSE(isDiskFull(err)) << code;
    EXPECT_EQ(diskFull(err), err) << code;
  }
  EXPECT_FALSE(isDiskFull(base::New("no errno")));
  EXPECT_FALSE(diskFull(nullptr));
}

}  // namespace
}  // namespace ingest
