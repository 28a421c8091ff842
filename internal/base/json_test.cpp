/*
 * Tests the JSON wrapper's field rules, first-value decoding and dumping, each against one literal
 * input.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(JsonTest, FieldsTreatNullAsAbsentAndRefuseFractions) {
  auto j =
      ParseJSON(R"({"a":"x","n":null,"i":3,"f":1.5,"g":1.0,"b":true,"t":"2024-01-02T03:04:05Z"})");
  ASSERT_TRUE(j.has_value());
  JsonFields f(*j);
  std::string s = "keep";
  // Both the null key n and an absent key succeed without touching s.
  ASSERT_TRUE(f.Str("n", s).has_value());
  EXPECT_EQ(s, "keep");
  ASSERT_TRUE(f.Str("missing", s).has_value());
  ASSERT_TRUE(f.Str("a", s).has_value());
  EXPECT_EQ(s, "x");
  int64_t i = 0;
  ASSERT_TRUE(f.Int("i", i).has_value());
  EXPECT_EQ(i, 3);
  EXPECT_FALSE(f.Int("f", i).has_value());
  // 1.0 is refused like 1.5 because the parser keeps it as a floating-point number.
  EXPECT_FALSE(f.Int("g", i).has_value());
  EXPECT_FALSE(f.Str("i", s).has_value());
  bool b = false;
  ASSERT_TRUE(f.Bool("b", b).has_value());
  EXPECT_TRUE(b);
  Time t;
  ASSERT_TRUE(f.Time("t", t).has_value());
  EXPECT_EQ(t.Unix(), 1704164645);
}

TEST(JsonTest, FirstValueOnly) {
  size_t used = 0;
  auto j = DecodeFirstJSON(R"(  {"a":"}"} trailing garbage)", &used);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["a"], "}");
  // Two leading spaces plus the nine-byte object give 11, because consumed counts from the start
  // of the text and the brace inside the string does not end the value.
  EXPECT_EQ(used, 11u);
  EXPECT_FALSE(ParseJSON(R"({"a":1} x)").has_value());
  EXPECT_FALSE(DecodeFirstJSON("   ").has_value());
  EXPECT_TRUE(Is(ParseJSON("{").error(), ErrJSONSyntax()));
}

TEST(JsonTest, DumpKeepsOrderAndReplacesInvalidUTF8) {
  Json j;
  j["z"] = 1;
  j["a"] = std::string("bad\xff");
  // Keys stay in insertion order, z before a, and the invalid byte comes out as the three UTF-8
  // bytes of U+FFFD.
  EXPECT_EQ(DumpJSON(j), "{\"z\":1,\"a\":\"bad\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace base
