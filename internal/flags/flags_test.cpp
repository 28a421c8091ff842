/*
 * Checks FlagSet against a table of argument lists. Each row states the final value of every flag,
 * the arguments left over, the error text and everything written to the output. Every row builds a
 * fresh set with the same eight definitions and a custom usage that prints "USAGE" followed by the
 * defaults. So the expected output for an error is the message line followed by that block, and
 * for a help request just the block. A second test parses twice on one set to check IsSet and help
 * detection with the default usage.
 */
#include "flags/flags.h"

#include <gtest/gtest.h>

namespace flags {
namespace {

using namespace std::chrono_literals;

// Field order must match the positional brace initializers in the cases table, since each row is
// filled by aggregate initialization.
struct ParseCase {
  std::vector<std::string> args;
  // profile's default "main" appears in every row that does not set it.
  std::string state_dir, profile;
  bool force, v;
  int64_t n;
  // u starts at 7, but a failed conversion stores what it produced, so the "-u -1" row expects 0.
  uint64_t u;
  // Compared with the duration's count(), so "1m30s" is expected as 90000000000.
  int64_t d_ns;
  // The "-f x" row expects 0 because the failed conversion stores 0 over the default 2.5.
  double f;
  // The leftover arguments from Args(). Rows with a bad-syntax error keep the offending argument
  // here because it is never consumed.
  std::vector<std::string> rest;
  // The text of the returned error, compared for the rows that fail.
  std::string err;     // "" when parsing succeeded
  // The exact text written to the set's output, compared in full.
  std::string output;  // what the set printed (message, then usage)
};

// Every expected value was produced by Go's flag package with the same definitions.
TEST(FlagSetTest, BehavesLikeGo) {
  // Notable rows: "-force false" leaves "false" positional, "-state-dir -profile" takes "-profile"
  // as the value, and "-", "x" or "--" end the flags with only "--" removed. The "-h", "-help" and
  // "--help" rows print the usage without a message line. The row with "--" after other flags
  // shows that flags before it still apply.
  const ParseCase cases[] = {
      {{}, "", "main", false, false, 0, 7ULL, 0LL, 2.5, {}, "", ""},
      {{"a", "b"}, "", "main", false, false, 0, 7ULL, 0LL, 2.5, {"a", "b"}, "", ""},
      {{"-force", "x"}, "", "main", true, false, 0, 7ULL, 0LL, 2.5, {"x"}, "", ""},
      {{"--force", "x"}, "", "main", true, false, 0, 7ULL, 0LL, 2.5, {"x"}, "", ""},
      {{"-force=false", "x"}, "", "main", false, false, 0, 7ULL, 0LL, 2.5, {"x"}, "", ""},
      {{"-force=T"}, "", "main", true, false, 0, 7ULL, 0LL, 2.5, {}, "", ""},
      {{"-force=yes"},
       "",
       "main",
       false,
       false,
       0,
       7ULL,
       0LL,
       2.5,
       {},
       "invalid boolean value \"yes\" for -force: parse error",
       "invalid boolean value \"yes\" for -force: parse error\nUSAGE\n  -d duration\n    \tdelay\n "
       " -f float\n    \tfactor (default 2.5)\n  -force\n    \tforce it\n  -n int\n    \tcount\n  "
       "-profile string\n    \tprofile name (default \"main\")\n  -state-dir DIR\n    \tfolder "
       "DIR\n  -u uint\n    \tunsigned\n    \tsecond line (default 7)\n  -v\tverbose\n"},
      {{"-force", "false"}, "", "main", true, false, 0, 7ULL, 0LL, 2.5, {"false"}, "", ""},
      {{"-state-dir", "/tmp/s", "rest"},
       "/tmp/s",
       "main",
       false,
       false,
       0,
       7ULL,
       0LL,
       2.5,
       {"rest"},
       "",
       ""},
      {{"--state-dir=/tmp/s"}, "/tmp/s", "main", false, false, 0, 7ULL, 0LL, 2.5, {}, "", ""},
      {{"-state-dir", "-profile"}, "-profile", "main", false, false, 0, 7ULL, 0LL, 2.5, {}, "", ""},
      {{"-state-dir"},
       "",
       "main",
       false,
       false,
       0,
       7ULL,
       0LL,
       2.5,
       {},
       "flag needs an argument: -state-dir",
       "flag needs an argument: -state-dir\nUSAGE\n  -d duration\n    \tdelay\n  -f float\n    "
       "\tfactor (default 2.5)\n  -force\n    \tforce it\n  -n int\n    \tcount\n  -profile "
       "string\n    \tprofile name (default \"main\")\n  -state-dir DIR\n    \tfolder DIR\n  -u "
       "uint\n    \tunsigned\n    \tsecond line (default 7)\n  -v\tverbose\n"},
      {{"-n", "0x1F"}, "", "main", false, false, 31, 7ULL, 0LL, 2.5, {}, "", ""},
      {{"-n", "010"}, "", "main", false, false, 8, 7ULL, 0LL, 2.5, {}, "", ""},
      {{"-n", "1_000"}, "", "main", false, false, 1000, 7ULL, 0LL, 2.5, {}, "", ""},
      {{"-n", "_1"},
       "",
       "main",
       false,
       false,
       0,
       7ULL,
       0LL,
       2.5,
       {},
       "invalid value \"_1\" for flag -n: parse error",
       "invalid value \"_1\" for flag -n: parse error\nUSAGE\n  -d duration\n    \tdelay\n  -f "
       "float\n    \tfactor (default 2.5)\n  -force\n    \tforce it\n  -n int\n    \tcount\n  "
       "-profile string\n    \tprofile name (default \"main\")\n  -state-dir DIR\n    \tfolder "
       "DIR\n  -u uint\n    \tunsigned\n    \tsecond line (default 7)\n  -v\tverbose\n"},
      {{"-n", "-9223372036854775808"},
       "",
       "main",
       false,
       false,
       INT64_MIN,
       7ULL,
       0LL,
       2.5,
       {},
       "",
       ""},
      {{"-n", "9223372036854775808"},
       "",
       "main",
       false,
       false,
       9223372036854775807LL,
       7ULL,
       0LL,
       2.5,
       {},
       "invalid value \"9223372036854775808\" for flag -n: value out of range",
       "invalid value \"9223372036854775808\" for flag -n: value out of range\nUSAGE\n  -d "
       "duration\n    \tdelay\n  -f float\n    \tfactor (default 2.5)\n  -force\n    \tforce it\n  "
       "-n int\n    \tcount\n  -profile string\n    \tprofile name (default \"main\")\n  "
       "-state-dir DIR\n    \tfolder DIR\n  -u uint\n    \tunsigned\n    \tsecond line (default "
       "7)\n  -v\tverbose\n"},
      {{"-n", "abc"},
       "",
       "main",
       false,
       false,
       0,
       7ULL,
       0LL,
       2.5,
       {},
       "invalid value \"abc\" for flag -n: parse error",
       "invalid value \"abc\" for flag -n: parse error\nUSAGE\n  -d duration\n    \tdelay\n  -f "
       "float\n    \tfactor (default 2.5)\n  -force\n    \tforce it\n  -n int\n    \tcount\n  "
       "-profile string\n    \tprofile name (default \"main\")\n  -state-dir DIR\n    \tfolder "
       "DIR\n  -u uint\n    \tunsigned\n    \tsecond line (default 7)\n  -v\tverbose\n"},
      {{"-u", "-1"},
       "",
       "main",
       false,
       false,
       0,
       0ULL,
       0LL,
       2.5,
       {},
       "invalid value \"-1\" for flag -u: parse error",
       "invalid value \"-1\" for flag -u: parse error\nUSAGE\n  -d duration\n    \tdelay\n  -f "
       "float\n    \tfactor (default 2.5)\n  -force\n    \tforce it\n  -n int\n    \tcount\n  "
       "-profile string\n    \tprofile name (default \"main\")\n  -state-dir DIR\n    \tfolder "
       "DIR\n  -u uint\n    \tunsigned\n    \tsecond line (default 7)\n  -v\tverbose\n"},
      {{"-u", "0b101"}, "", "main", false, false, 0, 5ULL, 0LL, 2.5, {}, "", ""},
      {{"-d", "1m30s"}, "", "main", false, false, 0, 7ULL, 90000000000LL, 2.5, {}, "", ""},
      {{"-d", "90"},
       "",
       "main",
       false,
       false,
       0,
       7ULL,
       0LL,
       2.5,
       {},
       "invalid value \"90\" for flag -d: parse error",
       "invalid value \"90\" for flag -d: parse error\nUSAGE\n  -d duration\n    \tdelay\n  -f "
       "float\n    \tfactor (default 2.5)\n  -force\n    \tforce it\n  -n int\n    \tcount\n  "
       "-profile string\n    \tprofile name (default \"main\")\n  -state-dir DIR\n    \tfolder "
       "DIR\n  -u uint\n    \tunsigned\n    \tsecond line (default 7)\n  -v\tverbose\n"},
      {{"-f", "1.5e3"}, "", "main", false, false, 0, 7ULL, 0LL, 1500, {}, "", ""},
      {{"-f", "x"},
       "",
       "main",
       false,
       false,
       0,
       7ULL,
       0LL,
       0,
       {},
       "invalid value \"x\" for flag -f: parse error",
       "invalid value \"x\" for flag -f: parse error\nUSAGE\n  -d duration\n    \tdelay\n  -f "
       "float\n    \tfactor (default 2.5)\n  -force\n    \tforce it\n  -n int\n    \tcount\n  "
       "-profile string\n    \tprofile name (default \"main\")\n  -state-dir DIR\n    \tfolder "
       "DIR\n  -u uint\n    \tunsigned\n    \tsecond line (default 7)\n  -v\tverbose\n"},
      {{"-x"},
       "",
       "main",
       false,
       false,
       0,
       7ULL,
       0LL,
       2.5,
       {},
       "flag provided but not defined: -x",
       "flag provided but not defined: -x\nUSAGE\n  -d duration\n    \tdelay\n  -f float\n    "
       "\tfactor (default 2.5)\n  -force\n    \tforce it\n  -n int\n    \tcount\n  -profile "
       "string\n    \tprofile name (default \"main\")\n  -state-dir DIR\n    \tfolder DIR\n  -u "
       "uint\n    \tunsigned\n    \tsecond line (default 7)\n  -v\tverbose\n"},
      {{"-h"},
       "",
       "main",
       false,
       false,
       0,
       7ULL,
       0LL,
       2.5,
       {},
       "flag: help requested",
       "USAGE\n  -d duration\n    \tdelay\n  -f float\n    \tfactor (default 2.5)\n  -force\n    "
       "\tforce it\n  -n int\n    \tcount\n  -profile string\n    \tprofile name (default "
       "\"main\")\n  -state-dir DIR\n    \tfolder DIR\n  -u uint\n    \tunsigned\n    \tsecond "
       "line (default 7)\n  -v\tverbose\n"},
      {{"-help"},
       "",
       "main",
       false,
       false,
       0,
       7ULL,
       0LL,
       2.5,
       {},
       "flag: help requested",
       "USAGE\n  -d duration\n    \tdelay\n  -f float\n    \tfactor (default 2.5)\n  -force\n    "
       "\tforce it\n  -n int\n    \tcount\n  -profile string\n    \tprofile name (default "
       "\"main\")\n  -state-dir DIR\n    \tfolder DIR\n  -u uint\n    \tunsigned\n    \tsecond "
       "line (default 7)\n  -v\tverbose\n"},
      {{"--help"},
       "",
       "main",
       false,
       false,
       0,
       7ULL,
       0LL,
       2.5,
       {},
       "flag: help requested",
       "USAGE\n  -d duration\n    \tdelay\n  -f float\n    \tfactor (default 2.5)\n  -force\n    "
       "\tforce it\n  -n int\n    \tcount\n  -profile string\n    \tprofile name (default "
       "\"main\")\n  -state-dir DIR\n    \tfolder DIR\n  -u uint\n    \tunsigned\n    \tsecond "
       "line (default 7)\n  -v\tverbose\n"},
      {{"---force"},
       "",
       "main",
       false,
       false,
       0,
       7ULL,
       0LL,
       2.5,
       {"---force"},
       "bad flag syntax: ---force",
       "bad flag syntax: ---force\nUSAGE\n  -d duration\n    \tdelay\n  -f float\n    \tfactor "
       "(default 2.5)\n  -force\n    \tforce it\n  -n int\n    \tcount\n  -profile string\n    "
       "\tprofile name (default \"main\")\n  -state-dir DIR\n    \tfolder DIR\n  -u uint\n    "
       "\tunsigned\n    \tsecond line (default 7)\n  -v\tverbose\n"},
      {{"-=x"},
       "",
       "main",
       false,
       false,
       0,
       7ULL,
       0LL,
       2.5,
       {"-=x"},
       "bad flag syntax: -=x",
       "bad flag syntax: -=x\nUSAGE\n  -d duration\n    \tdelay\n  -f float\n    \tfactor (default "
       "2.5)\n  -force\n    \tforce it\n  -n int\n    \tcount\n  -profile string\n    \tprofile "
       "name (default \"main\")\n  -state-dir DIR\n    \tfolder DIR\n  -u uint\n    \tunsigned\n   "
       " \tsecond line (default 7)\n  -v\tverbose\n"},
      {{"--", "-force"}, "", "main", false, false, 0, 7ULL, 0LL, 2.5, {"-force"}, "", ""},
      {{"-", "-force"}, "", "main", false, false, 0, 7ULL, 0LL, 2.5, {"-", "-force"}, "", ""},
      {{"x", "-force"}, "", "main", false, false, 0, 7ULL, 0LL, 2.5, {"x", "-force"}, "", ""},
      {{"-profile", "Léa", "--force", "--", "a"},
       "",
       "Léa",
       true,
       false,
       0,
       7ULL,
       0LL,
       2.5,
       {"a"},
       "",
       ""},
      {{"-v"}, "", "main", false, true, 0, 7ULL, 0LL, 2.5, {}, "", ""},
  };
  for (const auto& c : cases) {
    // Brackets around each argument make empty strings and spaces visible in the trace of a
    // failing row.
    std::string joined;
    for (const auto& a : c.args)
      joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    // The set's name "cmd" never shows up in the expected output because the custom usage below
    // replaces the default header.
    FlagSet fs("cmd");
    base::StringWriter out;
    fs.SetOutput(&out);
    // The usages cover the layout rules: "folder `DIR`" sets the value name, "unsigned\nsecond
    // line" needs a continuation indent, and "v" is a one-letter bool printed on a single line.
    auto* sd = fs.String("state-dir", "", "folder `DIR`");
    auto* pr = fs.String("profile", "main", "profile name");
    auto* fo = fs.Bool("force", false, "force it");
    auto* v = fs.Bool("v", false, "verbose");
    auto* n = fs.Int("n", 0, "count");
    auto* u = fs.Uint("u", 7, "unsigned\nsecond line");
    auto* d = fs.Duration("d", 0s, "delay");
    auto* f = fs.Float64("f", 2.5, "factor");
    // The lambda writes through fs.Output(), so the usage lands in the same StringWriter after the
    // error message.
    fs.SetUsage([&] {
      (void)fs.Output().Write("USAGE\n");
      fs.PrintDefaults();
    });
    auto r = fs.Parse(c.args);
    // Success maps to an empty string, so one expectation covers failing and succeeding rows
    // alike.
    EXPECT_EQ(r ? std::string() : r.error().text(), c.err);
    EXPECT_EQ(*sd, c.state_dir);
    EXPECT_EQ(*pr, c.profile);
    EXPECT_EQ(*fo, c.force);
    EXPECT_EQ(*v, c.v);
    EXPECT_EQ(*n, c.n);
    EXPECT_EQ(*u, c.u);
    EXPECT_EQ(d->count(), c.d_ns);
    // An exact comparison is fine here, since 2.5, 1500 and 0 are all exactly representable as
    // doubles.
    EXPECT_EQ(*f, c.f);
    EXPECT_EQ(fs.Args(), c.rest);
    // Compared whole, so any change to the message text or the defaults layout fails every error
    // row.
    EXPECT_EQ(out.str(), c.output);
  }
}

// Both Parse calls run on the same set, so the second one sees the state left by the first.
TEST(FlagSetTest, HelpIsIdentifiableAndIsSetTracksGivenFlags) {
  FlagSet fs("x");
  base::StringWriter out;
  fs.SetOutput(&out);
  fs.Bool("force", false, "");
  fs.String("s", "", "");
  // Only "s" is given, so IsSet must report it and not report "force", which was defined but never
  // given.
  ASSERT_TRUE(fs.Parse({"-s", "v"}).has_value());
  EXPECT_TRUE(fs.IsSet("s"));
  EXPECT_FALSE(fs.IsSet("force"));
  // help is not defined here, so "-help" is taken as a help request rather than an unknown flag.
  auto r = fs.Parse({"-help"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrHelp()));
  // The default usage names the set "x". Empty usage strings still produce the "\n    \t" lines,
  // and the zero defaults add no "(default ...)".
  EXPECT_EQ(out.str(), "Usage of x:\n  -force\n    \t\n  -s string\n    \t\n");
}

}  // namespace
}  // namespace flags
