/*
 * Table-driven tests of the lexical path helpers: each row feeds one input to CleanPath, BaseName,
 * DirName, Ext, JoinPath, RelPath or IsLocalPath and compares with a fixed expected string,
 * streaming the input into the failure message so a failing row names itself.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Expected values from Go's path/filepath on Linux.
TEST(PathTest, CleanLikeGo) {
  // A relative path keeps any '..' it cannot climb past ("a/../.." gives ".."), while '..'
  // directly under the root is dropped ("/.." gives "/").
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"/", "/"},
      {"//", "/"},
      {"a/b/../c", "a/c"},
      {"/../a", "/a"},
      {"../../a/b", "../../a/b"},
      {"a/./b/", "a/b"},
      {"a//b", "a/b"},
      {"/a/b/..", "/a"},
      {"./a", "a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"/..", "/"},
      {"abc/def/../../..", ".."},
      {"x/../../y", "../y"},
      // Already clean, and one step from it.
      {"a", "a"},
      {"/a/b", "/a/b"},
      {".a/..b/...", ".a/..b/..."},
      {"a/b/", "a/b"},
      {"/a/./b", "/a/b"},
      {"/a/b/.", "/a/b"},
      {"a/b/..", "a"},
      {"//a", "/a"},
      {"./", "."},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(PathTest, BaseDirExtLikeGo) {
  const struct {
    const char *in, *base, *dir, *ext;
  } cases[] = {
      {"", ".", ".", ""},
      {"/", "/", "/", ""},
      {"a", "a", ".", ""},
      {"/a/b", "b", "/a", ""},
      {"a/b/", "b", "a/b", ""},
      {"a/b.tar.gz", "b.tar.gz", "a", ".gz"},
      {".hidden", ".hidden", ".", ".hidden"},
      {"a/.b", ".b", "a", ".b"},
      {"//a//", "a", "/a", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BaseName(c.in), c.base) << c.in;
    EXPECT_EQ(DirName(c.in), c.dir) << c.in;
    EXPECT_EQ(Ext(c.in), c.ext) << c.in;
  }
  // Empty elements are dropped before the join and the result is cleaned, so "a", "", "b/../c"
  // gives "a/b/../c" and then "a/c".
  EXPECT_EQ(JoinPath("a", "", "b/../c"), "a/c");
  // Every element empty gives "", not the "." that cleaning an empty path would give.
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("/x", "../y"), "/y");
}

TEST(PathTest, RelLikeGo) {
  const struct {
    const char *base, *targ, *want;
    bool ok;
  } cases[] = {
      {"/a/b", "/a/b/c", "c", true},
      {"/a/b", "/a", "..", true},
      {"/a/b", "/c/d", "../../c/d", true},
      {"a", "b", "../b", true},
      {".", "a/b", "a/b", true},
      {"a/b", "a/b", ".", true},
      {"/a", "b", "", false},
      {"..", "a", "", false},
      {"a/b/c", "a/x", "../../x", true},
  };
  // Rows with ok false pair an absolute path with a relative one, or a base beginning with ".."
  // that the target cannot climb back out of.
  for (const auto& c : cases) {
    auto r = RelPath(c.base, c.targ);
    EXPECT_EQ(r.has_value(), c.ok) << c.base << " " << c.targ;
    // The value is compared only when RelPath succeeds, so the empty want of a failing row is
    // never read.
    if (r) {
      EXPECT_EQ(*r, c.want) << c.base << " " << c.targ;
    }
  }
  EXPECT_TRUE(IsLocalPath("a/b"));
  EXPECT_FALSE(IsLocalPath("../a"));
  // This cleans to "../b", which escapes the starting folder.
  EXPECT_FALSE(IsLocalPath("a/../../b"));
  EXPECT_FALSE(IsLocalPath("/a"));
  EXPECT_FALSE(IsLocalPath(""));
}

}  // namespace
}  // namespace base
