// Windows argument quoting against Python's subprocess.list2cmdline, which follows the
// same parser rules.
#include "platform/cmdline.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "testutil/testutil.h"

namespace platform {
namespace {

// Each argument is quoted alone and the whole list joined, by python3's list2cmdline and by
// EscapeArg and JoinArgs, and the two results must agree.
TEST(CmdlineTest, MatchesList2cmdline) {
  QB_REQUIRE_PROGRAM("python3");
  const std::vector<std::string> args = {
      "",
      "service",
      "--state-dir",
      "C:\\QuillBrook-essai",
      "C:\\Program Files\\QuillBrook\\quillbrook.exe",
      "D:\\Photos de Léa\\",
      "ends\\",
      "a\\\\b",
      "say \"hi\"",
      "\"",
      "\\\"",
      "tab\there",
      "trail \\\\",
      "x\\\"y z",
      "é ü 照片",
  };
  // The arguments reach python3 as JSON on standard input, so quotes, backslashes, the tab and
  // non-ASCII text arrive intact without going through a command line.
  base::Json in = base::Json::array();
  for (const auto& a : args)
    in.push_back(a);
  // The script prints one JSON object: "one" holds each argument quoted alone, in input order, and
  // "all" holds the whole list joined.
  auto r = testutil::Run({"python3", "-c",
                          "import json,subprocess,sys\n"
                          "a=json.load(sys.stdin)\n"
                          "print(json.dumps({'one':[subprocess.list2cmdline([x]) for x in a],"
                          "'all':subprocess.list2cmdline(a)}))"},
                         base::DumpJSON(in));
  // A nonzero exit prints the child's error output.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto want = base::ParseJSON(r.out);
  ASSERT_TRUE(want) << r.out;
  for (size_t i = 0; i < args.size(); ++i)
    EXPECT_EQ(EscapeArg(args[i]), (*want)["one"][i].get<std::string>()) << args[i];
  EXPECT_EQ(JoinArgs(args), (*want)["all"].get<std::string>());
}

TEST(CmdlineTest, FixedCases) {
  // The rules as written, for the cases that matter to service command lines.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"C:\\dir\\", "C:\\dir\\"},  // backslashes alone are literal
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\"b", "a\\\"b"},
      {"a\\\"b", "a\\\\\\\"b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EscapeArg(c.in), c.want) << c.in;
  EXPECT_EQ(JoinArgs(std::vector<std::string>{}), "");
  // The separator depends on out.empty(), and an empty argument still adds "", so the second
  // argument gets its space.
  EXPECT_EQ(JoinArgs(std::vector<std::string>{"", ""}), "\"\" \"\"");
}

}  // namespace
}  // namespace platform
