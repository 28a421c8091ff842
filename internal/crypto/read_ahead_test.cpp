// Background read-ahead: order, errors, bounded look-ahead and prompt shutdown.
#include "crypto/detail/read_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "testutil/testutil.h"

namespace {

using crypto::detail::ReadAhead;

// Gives `step` bytes per call from a pattern, then ends (or fails with `fail`).
class Source final : public base::Reader {
 public:
  Source(size_t total, size_t step, base::Error fail = nullptr)
      : total_(total), step_(step), fail_(std::move(fail)) {}
  // Byte i of the stream is i % 251, and 251 divides none of the block sizes used, so a block
  // delivered twice, skipped or out of order changes the bytes.
  base::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ == total_) {
      if (fail_) return base::Fail(fail_);
      return size_t{0};
    }
    size_t n = std::min({buf.size(), step_, total_ - pos_});
    for (size_t i = 0; i < n; ++i)
      buf[i] = static_cast<char>((pos_ + i) % 251);
    pos_ += n;
    produced += n;
    return n;
  }
  // It is atomic because the producer thread writes it while the test thread polls it.
  std::atomic<size_t> produced{0};

 private:
  size_t total_, step_;
  base::Error fail_;
  size_t pos_ = 0;
};

// Reads until the end or an error, returning what arrived and the error, which is null for a clean
// end.
std::pair<std::string, base::Error> Drain(base::Reader& r, size_t bufsize) {
  std::string out, buf(bufsize, '\0');
  while (true) {
    auto n = r.Read(buf);
    if (!n) return {out, n.error()};
    if (*n == 0) return {out, nullptr};
    out.append(buf, 0, *n);
  }
}

// The cases cover an empty source, a single byte, source steps smaller and larger than blocks, and
// a single-slot ring where the producer waits after every block.
TEST(ReadAhead, DeliversEverythingInOrder) {
  struct Case {
    size_t total, step, block, blocks, bufsize;
  } cases[] = {
      {0, 10, 16, 2, 8},
      {1, 1, 16, 2, 8},
      {1000, 7, 16, 3, 5},
      {1000, 100, 7, 1, 1000},
      {300000, 65536, 256 * 1024, 4, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    Source src(c.total, c.step);
    ReadAhead r(src, c.block, c.blocks);
    auto [out, err] = Drain(r, c.bufsize);
    EXPECT_FALSE(err);
    ASSERT_EQ(out.size(), c.total);
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(out[i], static_cast<char>(i % 251)) << i;
    }
    char b;
    EXPECT_EQ(*r.Read(std::span<char>(&b, 1)), 0u) << "the end repeats";
  }
}

// With 256-byte blocks the producer takes 256, 256, 256 and 232 bytes, then the source fails. All
// 1000 bytes must arrive before the error, and the error must repeat.
TEST(ReadAhead, ErrorComesAfterTheBytesBeforeIt) {
  static const base::Error boom = base::New("disk failed");
  Source src(1000, 300, boom);
  ReadAhead r(src, 256, 2);
  auto [out, err] = Drain(r, 100);
  EXPECT_EQ(out.size(), 1000u);
  EXPECT_EQ(err, boom);
  char b;
  auto again = r.Read(std::span<char>(&b, 1));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), boom);
}

// Three 1000-byte blocks hold 3000 bytes, so reading from the endless source must stop there.
// Freeing one block lets exactly 1000 more in.
TEST(ReadAhead, LooksAheadOnlyAsFarAsItsBlocks) {
  Source src(SIZE_MAX, 4096);
  {
    ReadAhead r(src, 1000, 3);
    ASSERT_TRUE(testutil::WaitFor([&] { return src.produced.load() == 3000; }));
    char buf[1000];
    ASSERT_EQ(*r.Read(buf), 1000u);  // frees one block
    ASSERT_TRUE(testutil::WaitFor([&] { return src.produced.load() == 4000; }));
    // Destroyed while the producer waits for room: must not hang.
  }
  EXPECT_EQ(src.produced.load(), 4000u);
}

TEST(ReadAhead, StopEndsReadingAtOnce) {
  Source src(SIZE_MAX, 4096);
  ReadAhead r(src, 1000, 2);
  char buf[600];
  ASSERT_EQ(*r.Read(buf), 600u);
  r.Stop();
  size_t seen = src.produced.load();
  EXPECT_LE(seen, 3000u);
  // What was read is still handed out, then the reader fails rather than ending cleanly.
  size_t got = 0;
  base::Result<size_t> n;
  while ((n = r.Read(buf)) && *n > 0)
    got += *n;
  ASSERT_FALSE(n.has_value());
  // Every byte the source gave before Stop is handed out, and nothing is read from it afterwards.
  EXPECT_EQ(600 + got, seen);
  EXPECT_EQ(src.produced.load(), seen);
}

}  // namespace
