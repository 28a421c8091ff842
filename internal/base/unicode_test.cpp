/*
 * Checks the UTF-8 helpers against expected tables: rune counting, validation and repair of byte
 * strings, decoding the last rune, case folding and case mapping, character classes, trimming
 * spaces and truncating to a byte limit.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// An invalid sequence counts as one rune per byte and is repaired to one U+FFFD per byte, so the
// two-byte invalid case gives 2 runes and two replacement characters, not one.
TEST(UnicodeTest, EachInvalidByteIsOneRune) {
  // Counts and validity from Go's utf8 package; replacement is per byte.
  struct {
    std::string in;
    size_t runes;
    bool valid;
    std::string fixed;
  } cases[] = {
      {"abc", 3, true, "abc"},
      {"été", 3, true, "été"},
      {"\xff", 1, false, "\uFFFD"},
      {"\xe2\x82", 2, false, "\uFFFD\uFFFD"},
      {"\xed\xa0\x80", 3, false, "\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xf4\x90\x80\x80", 4, false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xc0\x80", 2, false, "\uFFFD\uFFFD"},                      // overlong
      {"a\xff"
       "b\xe2\x82"
       "c",
       6, false,
       "a\uFFFD"
       "b\uFFFD\uFFFD"
       "c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuneCount(c.in), c.runes) << c.in;
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << c.in;
    EXPECT_EQ(ToValidUTF8(c.in), c.fixed) << c.in;
  }
  // From the end, a whole multi-byte character decodes to its rune; when the same final byte
  // stands without its lead, it is taken alone, with size 1.
  EXPECT_EQ(DecodeLastRune("a\xc3\xa9").rune, U'é');
  EXPECT_EQ(DecodeLastRune("a\xa9").size, 1u);
}

TEST(UnicodeTest, CaseLikeGo) {
  struct {
    const char* a;
    const char* b;
    bool eq;
  } folds[] = {
      {"Été", "éTÉ", true}, {"K", "\u212a", true}, {"ß", "ẞ", true},  {"straße", "STRASSE", false},
      {"Σ", "ς", true},     {"a", "b", false},     {"İ", "i", false}, {"ab", "a", false},
  };
  for (const auto& f : folds)
    EXPECT_EQ(EqualFold(f.a, f.b), f.eq) << f.a << " " << f.b;
  EXPECT_EQ(ToLower("ÉTÉ"), "été");
  EXPECT_EQ(ToLower("İSTANBUL"), "istanbul");
  EXPECT_EQ(ToLower("ǅ"), "ǆ");
  EXPECT_EQ(ToUpper("ǅ"), "Ǆ");
  EXPECT_EQ(ToLower("ΣΑΣ"), "σασ");
}

// IsPrint rejects the no-break space and format characters that IsGraphic or IsSpace accept;
// TruncateUTF8 cuts only on a character boundary, so a limit of 2 keeps the two-byte é and a limit
// of 1 keeps nothing.
TEST(UnicodeTest, PropertiesAndTrim) {
  EXPECT_TRUE(IsPrint(U' '));
  EXPECT_FALSE(IsPrint(0xA0));    // no-break space is not printable in Go's sense
  EXPECT_FALSE(IsPrint(0x200B));  // format character
  EXPECT_TRUE(IsPrint(0x1F600));
  EXPECT_TRUE(IsGraphic(0xA0));
  EXPECT_TRUE(IsSpace(0x3000));
  EXPECT_EQ(TrimSpace("\u00a0\u2003 a b \t\u3000\u0085"), "a b");
  EXPECT_EQ(TruncateUTF8("été", 2), "é");
  EXPECT_EQ(TruncateUTF8("été", 1), "");
  EXPECT_EQ(TruncateUTF8("abc", 5), "abc");
}

}  // namespace
}  // namespace base
