// The background writer: buffers in order at the file's start, and write failures
// reported by the next hand-over or the flush.
#include "ingest/detail/write_behind.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>

#include "base/encoding.h"
#include "base/file.h"

namespace ingest::detail {
namespace {

TEST(WriteBehindTest, WritesEveryBufferInOrder) {
  base::TempDir dir;
  const std::string path = dir.Join("out");
  auto fd = base::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(fd.has_value());
  // More than the writer lets run ahead of the disk, in odd-sized buffers.
  const std::string data = base::RandomString((70 << 20) + 123);
  {
    WriteBehind w(fd->get(), path, 1000 * 1000);
    size_t at = 0;
    while (at < data.size()) {
      std::span<char> buf = w.buffer();
      ASSERT_EQ(buf.size(), 1000u * 1000);
      size_t n = std::min(buf.size(), data.size() - at);
      std::memcpy(buf.data(), data.data() + at, n);
      ASSERT_TRUE(w.Push(n).has_value());
      at += n;
    }
    ASSERT_TRUE(w.Flush().has_value());
  }
  EXPECT_EQ(base::Sha256Hex(*base::ReadFile(path)), base::Sha256Hex(data));
}

TEST(WriteBehindTest, AFailedWriteIsReported) {
  auto fd = base::OpenFile("/dev/full", O_WRONLY);
  if (!fd) GTEST_SKIP() << "no /dev/full";
  WriteBehind w(fd->get(), "/dev/full", 100);
  std::memset(w.buffer().data(), 'x', 100);
  ASSERT_TRUE(w.Push(100).has_value()) << "the write runs behind";
  auto f = w.Flush();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(base::ErrnoOf(f.error()), ENOSPC);
  EXPECT_FALSE(w.Push(10).has_value()) << "and every later hand-over fails";
}

}  // namespace
}  // namespace ingest::detail
