// Bytes that fail on their way to the disk after they were written: on a small file
// system of its own (ext4 on a loop device over a tmpfs file, in a mount namespace),
// whose disk runs out of room for a moment, then has room again. The kernel reports
// such a failure once per open file, to the first call that waits for the disk; the
// final flush then succeeds although the disk lacks the bytes.
//
// The test binary runs this test again under `unshare -m`: that child makes the file
// system and runs the checks.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "ingest/detail/write_behind.h"
#include "ingest/store.h"
#include "ingest/testfixture.h"
#include "testutil/testutil.h"

namespace ingest {
namespace {

constexpr const char* kChildEnv = "QB_INGEST_WRITEBACK_DIR";
// More than the settler lets run ahead of the disk, so that it waits for the disk.
constexpr size_t kSize = 72 << 20;
// Where the disk fails: it has room for a few MiB of data only, until the filler goes.
constexpr size_t kFailAt = 16 << 20;

// The disk, once made, fails every write beyond a few MiB until Unfill.
struct FailingDisk {
  std::string dir;
  std::string mnt = dir + "/m";

  // "" when made; otherwise why not.
  std::string Make() const {
    auto r = testutil::Shell("set -e; cd '" + dir +
                             "'; mkdir -p t m; mount -t tmpfs -o size=256m tmpfs t; "
                             "truncate -s 512M t/disk; "
                             "mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 t/disk; "
                             "mount -o loop,discard t/disk m; sync");
    return r.exit_code == 0 ? "" : r.out + r.err;
  }
  // Takes the backing store's room but for 4 MiB.
  bool Fill() const {
    return testutil::Shell("cd '" + dir +
                           "' && sync && avail=$(df -k --output=avail t | tail -1) && "
                           "head -c $(( (avail - 4096) * 1024 )) /dev/zero > t/filler")
               .exit_code == 0;
  }
  void Unfill() const { (void)base::Remove(dir + "/t/filler"); }
};

// Waits, through a descriptor of its own, for every byte of path written so far to
// reach the disk; the failure is then reported to that descriptor alone.
bool DiskFailsFor(const std::string& path) {
  auto fd = base::OpenFile(path, O_RDONLY);
  return fd && ::fsync(fd->get()) != 0;
}

// A body that lets the disk fail once part of it is written, then gives the disk room.
class FailingOnceBody final : public base::Reader {
 public:
  FailingOnceBody(std::string data, const FailingDisk& disk, std::string path)
      : data_(std::move(data)), disk_(disk), path_(std::move(path)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ == kFailAt && !failed_) {
      failed_ = true;
      saw_failure_ = DiskFailsFor(path_);
      disk_.Unfill();
    }
    size_t n = std::min({buf.size(), data_.size() - pos_, size_t{65536}});
    if (pos_ < kFailAt) n = std::min(n, kFailAt - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  bool saw_failure() const { return saw_failure_; }

 private:
  std::string data_;
  const FailingDisk& disk_;
  std::string path_;
  size_t pos_ = 0;
  bool failed_ = false;
  bool saw_failure_ = false;
};

// What the disk itself holds, not the page cache.
std::string OnDisk(const std::string& path) {
  auto fd = base::OpenFile(path, O_RDONLY);
  if (!fd) return "";
  (void)::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_DONTNEED);
  auto data = base::ReadFile(path);
  return data ? *data : "";
}

void ChildChecks(const FailingDisk& disk) {
  if (std::string why = disk.Make(); !why.empty()) GTEST_SKIP() << "no loop device: " << why;
  const std::string data = testing_::Content(kSize);

  {
    SCOPED_TRACE("settler");
    ASSERT_TRUE(disk.Fill());
    const std::string path = disk.mnt + "/settled";
    auto fd = base::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(fd.has_value());
    detail::Settler settle(fd->get());
    for (size_t at = 0; at < kSize; at += 1 << 18) {
      if (at == kFailAt) {
        ASSERT_TRUE(DiskFailsFor(path)) << "the disk did not fail";
        disk.Unfill();
      }
      ASSERT_TRUE(base::WriteAll(fd->get(), std::string_view(data).substr(at, 1 << 18)));
      settle.Written(1 << 18);
    }
    (void)::fsync(fd->get());  // succeeds on the kernels that report a failure only once
    auto err = settle.Err(path);
    ASSERT_FALSE(err.has_value()) << "a failed write-back passed unseen";
    EXPECT_EQ(base::ErrnoOf(err.error()), ENOSPC) << err.error().text();
  }

  {
    SCOPED_TRACE("append");
    ASSERT_TRUE(disk.Fill());
    testing_::Env e(disk.mnt);
    const std::string id = protocol::NewUUID();
    ASSERT_TRUE(e.store->Begin(id, kSize, base::Sha256Hex(data), "lan").has_value());
    const std::string path = e.dest->stagingPath(id);
    FailingOnceBody body(data, disk, path);
    AppendResult a = e.store->Append(id, 0, body);
    ASSERT_TRUE(body.saw_failure()) << "the disk did not fail";
    ASSERT_TRUE(a.Err) << "bytes the disk lacks reported as staged";
    EXPECT_TRUE(base::Is(a.Err, ErrDiskFull())) << a.Err.text();
    EXPECT_EQ(a.Staged, 0);
    // Nothing the disk lacks counts as staged: the phone resumes from the start.
    EXPECT_EQ(e.store->Status(id)->Offset, 0);

    base::StringReader again(data, 65536);
    AppendResult r = e.store->Append(id, 0, again);
    ASSERT_FALSE(r.Err) << r.Err.text();
    EXPECT_TRUE(e.store->Status(id)->Complete());
    EXPECT_TRUE(OnDisk(path) == data) << "the disk holds other bytes than were sent";
  }
}

TEST(WriteBackTest, AFailureOnTheWayToTheDiskIsAnError) {
  if (const char* dir = std::getenv(kChildEnv)) return ChildChecks(FailingDisk{dir});
  QB_REQUIRE_PROGRAM("unshare");
  QB_REQUIRE_PROGRAM("mkfs.ext4");
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (testutil::Run({"unshare", "-m", "true"}).exit_code != 0) {
    GTEST_SKIP() << "no mount namespace here";
  }
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  base::TempDir dir;
  auto res = testutil::Run({"unshare", "-m", self}, "",
                           {std::string(kChildEnv) + "=" + dir.path(),
                            "GTEST_FILTER=WriteBackTest.AFailureOnTheWayToTheDiskIsAnError"});
  if (res.out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << res.out;
  EXPECT_EQ(res.exit_code, 0) << res.out << res.err;
  EXPECT_NE(res.out.find("[  PASSED  ] 1 test"), std::string::npos) << res.out;
}

}  // namespace
}  // namespace ingest
