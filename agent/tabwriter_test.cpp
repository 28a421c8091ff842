// Column layout by elastic tab stops: widths per block of lines, the last cell left as
// it is, widths counted in characters.
#include "agent/tabwriter.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(TabWriterTest, ColumnsFollowGoTabwriterBlocks) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"every column as wide as its widest cell plus two", "a\tbb\tc\nccc\td\te\n",
       "a    bb  c\nccc  d   e\n"},
      {"the last cell is never padded", "a\tb\nccc\tdddddd\n", "a    b\nccc  dddddd\n"},
      {"a line without tab takes no part", "aaaa\tb\nx\n", "aaaa  b\nx\n"},
      // The second line has no cell in the second column, so it ends that column's
      // block: the third line's second column is sized on its own.
      {"a shorter line ends the blocks to its right", "a\tlongcell\tc\nlonger\tx\nq\tw\te\n",
       "a       longcell  c\nlonger  x\nq       w  e\n"},
      {"characters, not bytes", "é\tx\nab\ty\n", "é   x\nab  y\n"},
      {"empty cells are padded too", "\tb\nxx\tc\n", "    b\nxx  c\n"},
      {"text without final line end", "a\tb\nxyz\tc", "a    b\nxyz  c"},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(alignColumns(c.in, 2), c.want) << c.name;
  }
}

}  // namespace
}  // namespace agent
