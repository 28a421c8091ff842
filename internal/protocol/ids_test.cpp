// Identifiers and pair codes.
#include "protocol/ids.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(UUID, NewIsValidAndUnique) {
  std::set<std::string> seen;
  // 1000 identifiers must all pass IsValidUUID and all differ; with 122 random bits each, a repeat
  // would point to a broken source rather than chance.
  for (int i = 0; i < 1000; ++i) {
    std::string id = protocol::NewUUID();
    ASSERT_TRUE(protocol::IsValidUUID(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(UUID, Validity) {
  const std::string good = "3f2b8c1e-9d4a-4e7b-8a6c-0123456789ab";
  ASSERT_TRUE(protocol::IsValidUUID(good));
  // Each case changes one thing about the good identifier: letter case, version digit, variant
  // digit, length, a dash's place or a non-hex letter; variants 9, a and b must pass like 8.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"3F2B8C1E-9D4A-4E7B-8A6C-0123456789AB", false},  // upper case
      {"3f2b8c1e-9d4a-1e7b-8a6c-0123456789ab", false},  // version 1
      {"3f2b8c1e-9d4a-4e7b-ca6c-0123456789ab", false},  // variant c
      {"3f2b8c1e-9d4a-4e7b-9a6c-0123456789ab", true},
      {"3f2b8c1e-9d4a-4e7b-aa6c-0123456789ab", true},
      {"3f2b8c1e-9d4a-4e7b-ba6c-0123456789ab", true},
      {good.substr(0, 35), false},
      {good + "0", false},
      {"3f2b8c1e9-d4a-4e7b-8a6c-0123456789ab", false},  // dash moved
      {"3f2b8c1e-9d4a-4e7b-8a6c-0123456789ag", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(protocol::IsValidUUID(c.text), c.valid) << c.text;
}

TEST(PairCode, NewAndValidity) {
  // Every code NewPairCode makes must be ten symbols that IsValidPairCode accepts.
  for (int i = 0; i < 200; ++i) {
    std::string code = protocol::NewPairCode();
    ASSERT_EQ(code.size(), 10u);
    ASSERT_TRUE(protocol::IsValidPairCode(code)) << code;
  }
  // Lengths 8 and 32 are the accepted bounds; I, L, O and U, lower case and a space are each
  // refused.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"0123456", false},           {"01234567", true},
      {std::string(32, 'Z'), true}, {std::string(33, 'Z'), false},
      {"ABCDEFGI", false},          {"ABCDEFGL", false},
      {"ABCDEFGO", false},          {"ABCDEFGU", false},
      {"abcdefgh", false},          {"ABCD EFGH", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(protocol::IsValidPairCode(c.text), c.valid) << c.text;
}

}  // namespace
