/*
 * Checks the formatter against expected texts for many verbs, flags, widths, argument indexes and
 * argument mistakes, then checks Errorf wrapping, the Quote/Unquote round trip and shortest float
 * output. Each table row holds a format, its arguments and the text wanted, and one loop runs
 * every row through Sprintf. A last test feeds five thousand repeatable inputs to FormatFuzzOne,
 * which stops the process with abort on a broken invariant instead of failing an expectation.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <climits>

#include "base/time.h"

namespace base {
namespace {

// One table row; args reaches Sprintf as a span, so an empty list exercises the MISSING marker and
// a longer list the EXTRA marker.
struct FormatCase {
  const char* format;
  std::vector<Arg> args;
  std::string want;
};

// Expected texts were produced by Go's fmt.Sprintf for the same format and arguments.
TEST(FormatTest, MatchesGoSprintf) {
  // One error object shared by the %v, %s and %w rows; under Sprintf, %w is not a wrap verb and
  // prints Go's marker for the underlying type.
  const Error boom = New("boom");
  // Strings are built with explicit lengths so that embedded NUL bytes, as in the
  // control-character and ff00 rows, stay part of the argument.
  const FormatCase cases[] = {
      {"%s", {Arg(std::string("abc", 3))}, "abc"},
      {"%q", {Arg(std::string("abc", 3))}, "\"abc\""},
      {"%q", {Arg(std::string("a\"b\\c", 5))}, "\"a\\\"b\\\\c\""},
      {"%q",
       {Arg(std::string("\x00\x01\a\b\f\n\r\t\v\x7f", 10))},
       "\"\\x00\\x01\\a\\b\\f\\n\\r\\t\\v\\x7f\""},
      {"%q", {Arg(std::string("\xff\xfe", 2))}, "\"\\xff\\xfe\""},
      {"%q", {Arg(std::string("é\u00a0\u200b😀�", 14))}, "\"é\\u00a0\\u200b😀�\""},
      {"%+q", {Arg(std::string("é😀", 6))}, "\"\\u00e9\\U0001f600\""},
      {"%#q", {Arg(std::string("abc", 3))}, "`abc`"},
      {"%#q", {Arg(std::string("a`b", 3))}, "\"a`b\""},
      {"%d", {Arg(42)}, "42"},
      {"%5d|%-5d|%05d", {Arg(42), Arg(42), Arg(-42)}, "   42|42   |-0042"},
      {"%+d % d", {Arg(5), Arg(5)}, "+5  5"},
      {"%x %X %#x %o %#o %O %b",
       {Arg(255), Arg(255), Arg(255), Arg(8), Arg(8), Arg(8), Arg(5)},
       "ff FF 0xff 10 010 0o10 101"},
      {"%x", {Arg(std::string("hi", 2))}, "6869"},
      {"% x", {Arg(std::string("hi", 2))}, "68 69"},
      {"%c%c", {Arg(65), Arg(128512)}, "A😀"},
      {"%q", {Arg(65)}, "'A'"},
      {"%U %#U", {Arg(65), Arg(128512)}, "U+0041 U+1F600 '😀'"},
      {"%-11s|", {Arg(std::string("été", 5))}, "été        |"},
      {"%11s|", {Arg(std::string("été", 5))}, "        été|"},
      {"%.2s", {Arg(std::string("été", 5))}, "ét"},
      {"%.1f %.1f %.1f %.1f", {Arg(0.25), Arg(0.35), Arg(2.5), Arg(1000.0)}, "0.2 0.3 2.5 1000.0"},
      {"%.1f", {Arg(999999.95)}, "999999.9"},
      {"%v %v %v %v %v",
       {Arg(1.0), Arg(1e+06), Arg(123456.0), Arg(1e-05), Arg(0.0001)},
       "1 1e+06 123456 1e-05 0.0001"},
      {"%e %g %G", {Arg(1234.5678), Arg(1234.5678), Arg(1e-07)}, "1.234568e+03 1234.5678 1E-07"},
      {"%8.3f|%-8.3f|%08.3f",
       {Arg(3.14159), Arg(3.14159), Arg(-3.14159)},
       "   3.142|3.142   |-003.142"},
      {"%v %s", {Arg(boom), Arg(boom)}, "boom boom"},
      {"%d", {Arg(std::string("x", 1))}, "%!d(string=x)"},
      {"%d", {}, "%!d(MISSING)"},
      {"%d", {Arg(1), Arg(2)}, "1%!(EXTRA int=2)"},
      {"%s %s", {Arg(std::string("a", 1))}, "a %!s(MISSING)"},
      {"%[2]s %[1]s", {Arg(std::string("a", 1)), Arg(std::string("b", 1))}, "b a"},
      {"%[3]s", {Arg(std::string("a", 1))}, "%!s(BADINDEX)"},
      {"%[2]s %s",
       {Arg(std::string("a", 1)), Arg(std::string("b", 1)), Arg(std::string("c", 1))},
       "b c"},
      {"abc%", {}, "abc%!(NOVERB)"},
      {"%%", {}, "%"},
      {"%v", {Arg(nullptr)}, "<nil>"},
      {"%s", {Arg(nullptr)}, "%!s(<nil>)"},
      {"%t %v", {Arg(true), Arg(false)}, "true false"},
      {"%d", {Arg(true)}, "%!d(bool=true)"},
      {"%v", {Arg(std::chrono::nanoseconds(90000000000))}, "1m30s"},
      {"%d", {Arg(std::chrono::nanoseconds(1500))}, "1500"},
      {"%*d|%-*d", {Arg(4), Arg(7), Arg(4), Arg(7)}, "   7|7   "},
      {"%.*s", {Arg(2), Arg(std::string("abcdef", 6))}, "ab"},
      {"%6.2f%%", {Arg(12.345)}, " 12.35%"},
      {"%v", {Arg(uint64_t(18446744073709551615ULL))}, "18446744073709551615"},
      {"%d", {Arg(INT64_MIN)}, "-9223372036854775808"},
      {"%x", {Arg(-255)}, "-ff"},
      {"%.3d", {Arg(7)}, "007"},
      {"%.0d", {Arg(0)}, ""},
      {"%q", {Arg(std::string("", 0))}, "\"\""},
      {"%5q", {Arg(std::string("a", 1))}, "  \"a\""},
      {"%w", {Arg(boom)}, "%!w(*errors.errorString=&{boom})"},
      {"%!", {Arg(1)}, "%!!(int=1)"},
      {"%z", {Arg(1)}, "%!z(int=1)"},
      {"%s", {Arg(std::string("\xff", 1))}, "\xff"},
      {"%05s", {Arg(std::string("ab", 2))}, "000ab"},
      {"%-05d|", {Arg(3)}, "3    |"},
      {"%+.1f % .1f", {Arg(2.0), Arg(2.0)}, "+2.0  2.0"},
      {"%v", {Arg(0.1f)}, "0.1"},
      {"%g", {Arg(100000.0)}, "100000"},
      {"%g", {Arg(1e+21)}, "1e+21"},
      {"%.2e", {Arg(0.0)}, "0.00e+00"},
      {"%x", {Arg(std::string("\xff\x00", 2))}, "ff00"},
      {"%#x", {Arg(std::string("ab", 2))}, "0x6162"},
      {"%# x", {Arg(std::string("ab", 2))}, "0x61 0x62"},
      {"%10.4v|", {Arg(std::string("abcdefgh", 8))}, "      abcd|"},
  };
  // Putting the format in the failure message shows which row broke, since the rows carry no
  // names.
  for (const auto& c : cases) {
    EXPECT_EQ(Sprintf(c.format, std::span<const Arg>(c.args)), c.want) << "format " << c.format;
  }
}

TEST(FormatTest, ErrorfWrapsEveryPercentW) {
  const Error a = New("a");
  const Error b = New("b");
  // Both %w verbs are recorded in order, so unwrap returns a and then b, while the text
  // substitutes each error's message.
  Error e = Errorf("%w : %w", a, b);
  EXPECT_EQ(e.text(), "a : b");
  EXPECT_TRUE(Is(e, a));
  EXPECT_TRUE(Is(e, b));
  ASSERT_EQ(e.unwrap().size(), 2u);
  EXPECT_EQ(e.unwrap()[0], a);
  // A %w whose argument is not an error wraps nothing and shows Go's marker.
  Error f = Errorf("x %w", "text");
  EXPECT_TRUE(f.unwrap().empty());
  EXPECT_EQ(f.text(), "x %!w(string=text)");
  // A nil error prints as <nil> through %v.
  EXPECT_EQ(Sprintf("%v", Error()), "<nil>");
}

// The inputs cover a tab escape, invalid bytes with an embedded NUL (hence the explicit length 3),
// multi-byte and zero-width runes, and the quote and backslash that Quote must escape.
TEST(FormatTest, QuoteAndUnquoteRoundTrip) {
  for (std::string s : {std::string("plain"), std::string("tab\there"), std::string("\xff\x00z", 3),
                        std::string("é😀\u200b"), std::string("\"\\")}) {
    auto back = Unquote(Quote(s));
    ASSERT_TRUE(back.has_value()) << Quote(s);
    EXPECT_EQ(*back, s);
  }
  // Unquote reports failure as an empty optional, both for a missing closing quote and for an
  // unknown escape.
  EXPECT_FALSE(Unquote("\"unterminated").has_value());
  EXPECT_FALSE(Unquote("\"bad \\q\"").has_value());
  // Backquoted text is raw: the backslash and the n come back as two bytes, not as a newline.
  EXPECT_EQ(*Unquote("`raw\\n`"), "raw\\n");
}

// A precision of -1 asks for the fewest digits that read back as the same double; 'e' still writes
// a two-digit exponent, as -2e+00 shows.
TEST(FormatTest, FloatShortest) {
  EXPECT_EQ(FormatFloat(0.1, 'g', -1), "0.1");
  EXPECT_EQ(FormatFloat(1e21, 'g', -1), "1e+21");
  EXPECT_EQ(FormatFloat(123456789.0, 'g', -1), "1.23456789e+08");
  EXPECT_EQ(FormatFloat(1.5, 'f', -1), "1.5");
  EXPECT_EQ(FormatFloat(-2.0, 'e', -1), "-2e+00");
}

}  // namespace
}  // namespace base

#include "base/format_fuzz_entry.h"

namespace base {
namespace {

// The fuzz entry over a fixed pseudo-random corpus biased towards format syntax.
TEST(FormatTest, FuzzCorpus) {
  // A fixed seed and xorshift steps make the corpus the same on every run, so a failure
  // reproduces.
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // The percent sign appears four times to weight draws towards verbs, and the rest covers index
  // brackets, star widths, flags, digits, verb letters, a stray high byte, a multi-byte sequence,
  // and the quote, backslash and newline; sizeof minus one keeps the terminating NUL out of the
  // choices.
  const char alphabet[] = "%%%%[]*.-+# 0123456789vsdqxXcwtUefg\xff\xc3\xa9\"\\\n";
  for (int n = 0; n < 5000; ++n) {
    // Lengths run from 0 to 39, and about one byte in four is any byte value rather than an
    // alphabet character, so invalid UTF-8 and NULs also appear.
    size_t len = next() % 40;
    std::string in;
    for (size_t i = 0; i < len; ++i) {
      in += (next() % 4 == 0) ? static_cast<char>(next() & 0xFF)
                              : alphabet[next() % (sizeof alphabet - 1)];
    }
    FormatFuzzOne(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  }
}

}  // namespace
}  // namespace base
