// Content sniffing against a table of cases whose answers Go's http.DetectContentType
// gave (testdata/httpserver/sniff.tsv).
#include "httpserver/sniff.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "base/file.h"
#include "base/strings.h"

namespace httpserver {
namespace {

// Reads the reference table row by row, skips blank and "#" lines, and splits each row into a case
// name, the content as hex and the expected type. It then checks DetectContentType on the decoded
// bytes against that type.
TEST(SniffTest, MatchesTheReferenceTable) {
  auto text = base::ReadFile(QB_TESTDATA "/httpserver/sniff.tsv");
  ASSERT_TRUE(text) << text.error().text();
  int cases = 0;
  for (const std::string& line : base::Split(*text, "\n")) {
    if (line.empty() || line.starts_with("#")) continue;
    std::vector<std::string> f = base::Split(line, "\t");
    ASSERT_EQ(f.size(), 3u) << line;
    auto data = base::HexDecode(f[1]);
    ASSERT_TRUE(data) << f[0];
    EXPECT_EQ(DetectContentType(*data), f[2]) << f[0];
    ++cases;
  }
  // Guards against a table that parses but has lost most of its rows, which would otherwise pass
  // with few checks.
  EXPECT_GT(cases, 40);
}

}  // namespace
}  // namespace httpserver
