// The hashes kept of uploads in progress: taken up only exactly where they stopped, on
// the file as the last append left it, and bounded in number.
#include "ingest/detail/received_hashes.h"

#include <gtest/gtest.h>

namespace ingest::detail {
namespace {

// A staging file as stat describes it: which file, how long, when last written.
struct stat File(int ino, int64_t size, time_t written = 1000) {
  struct stat st {};
  st.st_dev = 1;
  st.st_ino = static_cast<ino_t>(ino);
  st.st_size = size;
  st.st_mtime = written;
  return st;
}

// Appends bytes as the store does: taken on the file as it is, updated, kept on the
// file as the append leaves it.
void Append(ReceivedHashes& r, const std::string& id, std::string& data, std::string_view bytes,
            int64_t size, time_t written) {
  auto h = r.Take(id, File(1, static_cast<int64_t>(data.size()), written - 1));
  if (h) h->sha.Update(bytes);
  data.append(bytes);
  const int64_t total = static_cast<int64_t>(data.size());
  r.Keep(id, std::move(h), File(1, total, bytes.empty() ? written - 1 : written), total, size);
}

TEST(ReceivedHashesTest, AChainOfAppendsGivesTheFilesHash) {
  ReceivedHashes r;
  std::string data;
  const std::string all = "0123456789abcdef";
  Append(r, "a", data, all.substr(0, 5), 16, 1001);
  EXPECT_EQ(r.Whole("a", File(1, 5, 1001)), "") << "not complete";
  Append(r, "a", data, all.substr(5, 0), 16, 1002);
  Append(r, "a", data, all.substr(5), 16, 1002);
  EXPECT_EQ(r.Whole("a", File(1, 16, 1002)), base::Sha256Hex(all));
  EXPECT_EQ(r.Whole("a", File(2, 16, 1002)), "") << "another file";
  EXPECT_EQ(r.Whole("a", File(1, 16, 1003)), "") << "written since";
  EXPECT_EQ(r.Whole("a", File(1, 17, 1002)), "") << "grown since";
  EXPECT_EQ(r.Whole("b", File(1, 16, 1002)), "");

  // A complete file takes no more bytes; an append that writes none keeps the hash.
  auto h = r.Take("a", File(1, 16, 1002));
  ASSERT_TRUE(h);
  r.Keep("a", std::move(h), File(1, 16, 1002), 16, 16);
  EXPECT_EQ(r.Whole("a", File(1, 16, 1002)), base::Sha256Hex(all));
  r.Forget("a");
  EXPECT_EQ(r.Whole("a", File(1, 16, 1002)), "");
}

TEST(ReceivedHashesTest, NoHashUnlessItCoversEveryByteBefore) {
  struct Case {
    const char* name;
    bool kept;         // a hash of 40 bytes kept on File(1, 40, 1000)
    struct stat file;  // the file at the next append
    bool hashes;       // whether that append gets a hash to go on with
  };
  const Case cases[] = {
      {"first append", false, File(1, 0), true},
      {"a file begun before the store opened", false, File(1, 40), false},
      {"where the hash stopped", true, File(1, 40), true},
      {"bytes written that it did not hash", true, File(1, 50, 1001), false},
      {"bytes cut off since", true, File(1, 30, 1001), false},
      {"changed in place since", true, File(1, 40, 1001), false},
      {"another file of the same size", true, File(2, 40), false},
      {"a file started again from nothing", true, File(3, 0, 1001), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceivedHashes r;
    if (c.kept) {
      auto h = r.Take("a", File(1, 0));
      ASSERT_TRUE(h);
      h->sha.Update(std::string(40, 'x'));
      r.Keep("a", std::move(h), File(1, 40), 40, 100);
    }
    auto h = r.Take("a", c.file);
    EXPECT_EQ(h != nullptr, c.hashes);
    // What was not taken up is gone: a later append cannot take it up either.
    EXPECT_EQ(r.Take("a", File(1, 40)), nullptr);
  }
}

TEST(ReceivedHashesTest, DroppedOrFullKeepsNothing) {
  ReceivedHashes r;
  // An append that failed gives nothing back: the next one has no hash.
  auto h = r.Take("a", File(1, 0));
  ASSERT_TRUE(h);
  h.reset();
  EXPECT_EQ(r.Take("a", File(1, 10)), nullptr);
  // Nor is one kept whose file does not hold what it hashed.
  h = r.Take("a", File(1, 0));
  h->sha.Update("0123456789");
  r.Keep("a", std::move(h), File(1, 12, 1001), 10, 20);
  EXPECT_EQ(r.Take("a", File(1, 12, 1001)), nullptr);

  for (int i = 0; i < static_cast<int>(ReceivedHashes::kMaxKept); ++i) {
    const std::string id = "item" + std::to_string(i);
    r.Keep(id, r.Take(id, File(10 + i, 0)), File(10 + i, 1), 1, 2);
  }
  EXPECT_EQ(r.Take("more", File(5, 0)), nullptr) << "as many as it keeps";
  EXPECT_NE(r.Take("item0", File(10, 1)), nullptr) << "those kept go on";
}

}  // namespace
}  // namespace ingest::detail
