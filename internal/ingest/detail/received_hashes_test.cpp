// The hashes kept of uploads in progress: taken up only exactly where they stopped,
// for the same file, and bounded in number.
#include "ingest/detail/received_hashes.h"

#include <gtest/gtest.h>

namespace ingest::detail {
namespace {

// Appends bytes as the store does: taken at the file's size, updated, kept.
void Append(ReceivedHashes& r, const std::string& id, const std::string& path, std::string& file,
            std::string_view bytes, int64_t size) {
  auto h = r.Take(id, path, static_cast<int64_t>(file.size()));
  if (h) h->sha.Update(bytes);
  file.append(bytes);
  r.Keep(id, std::move(h), static_cast<int64_t>(file.size()), size);
}

TEST(ReceivedHashesTest, AChainOfAppendsGivesTheFilesHash) {
  ReceivedHashes r;
  std::string file;
  const std::string data = "0123456789abcdef";
  Append(r, "a", "/s/a", file, data.substr(0, 5), 16);
  EXPECT_EQ(r.Whole("a", "/s/a", 16), "") << "not complete";
  Append(r, "a", "/s/a", file, data.substr(5, 0), 16);
  Append(r, "a", "/s/a", file, data.substr(5), 16);
  EXPECT_EQ(r.Whole("a", "/s/a", 16), base::Sha256Hex(data));
  EXPECT_EQ(r.Whole("a", "/s/other", 16), "") << "another file";
  EXPECT_EQ(r.Whole("a", "/s/a", 17), "") << "another size";
  EXPECT_EQ(r.Whole("b", "/s/a", 16), "");

  // A complete file takes no more bytes; an append that writes none keeps the hash.
  auto h = r.Take("a", "/s/a", 16);
  ASSERT_TRUE(h);
  r.Keep("a", std::move(h), 16, 16);
  EXPECT_EQ(r.Whole("a", "/s/a", 16), base::Sha256Hex(data));
  r.Forget("a");
  EXPECT_EQ(r.Whole("a", "/s/a", 16), "");
}

TEST(ReceivedHashesTest, NoHashUnlessItCoversEveryByteBefore) {
  struct Case {
    const char* name;
    int64_t kept;      // bytes hashed before, -1 for none kept
    const char* path;  // where the append writes
    int64_t staged;    // the file's size at the append
    bool hashes;       // whether the append gets a hash to go on with
  };
  const Case cases[] = {
      {"first append", -1, "/s/a", 0, true},
      {"a file begun before the store opened", -1, "/s/a", 40, false},
      {"where the hash stopped", 40, "/s/a", 40, true},
      {"bytes written that it did not hash", 40, "/s/a", 50, false},
      {"bytes cut off since", 40, "/s/a", 30, false},
      {"another file at the same size", 40, "/t/a", 40, false},
      {"a file started again from nothing", 40, "/s/a", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceivedHashes r;
    if (c.kept >= 0) {
      auto h = r.Take("a", "/s/a", 0);
      ASSERT_TRUE(h);
      h->sha.Update(std::string(static_cast<size_t>(c.kept), 'x'));
      r.Keep("a", std::move(h), c.kept, 100);
    }
    auto h = r.Take("a", c.path, c.staged);
    EXPECT_EQ(h != nullptr, c.hashes);
    if (h) {
      EXPECT_EQ(h->hashed, c.staged);
      EXPECT_EQ(h->path, c.path);
    }
    // What was not taken up is gone: a later append cannot take it up either.
    EXPECT_EQ(r.Take("a", "/s/a", c.kept), nullptr);
  }
}

TEST(ReceivedHashesTest, DroppedOrFullKeepsNothing) {
  ReceivedHashes r;
  // An append that failed gives nothing back: the next one has no hash.
  auto h = r.Take("a", "/s/a", 0);
  ASSERT_TRUE(h);
  h.reset();
  EXPECT_EQ(r.Take("a", "/s/a", 10), nullptr);

  for (size_t i = 0; i < ReceivedHashes::kMaxKept; ++i) {
    const std::string id = "item" + std::to_string(i);
    r.Keep(id, r.Take(id, "/s/" + id, 0), 1, 2);
  }
  EXPECT_EQ(r.Take("more", "/s/more", 0), nullptr) << "as many as it keeps";
  EXPECT_NE(r.Take("item0", "/s/item0", 1), nullptr) << "those kept go on";
}

}  // namespace
}  // namespace ingest::detail
