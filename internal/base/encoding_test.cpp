/*
 * Checks the hex and base64 encoders against fixed texts, including each refusal of the strict
 * decoders, and SHA-256 and HMAC-SHA-256 against fixed expected digests. HmacSha256Key is compared
 * with the one-shot HmacSha256 over empty keys and keys on both sides of the 64-byte block size.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(EncodingTest, Base64Variants) {
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(Base64RawEncode("ab"), "YWI");
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(*Base64Decode("YWI="), "ab");
  EXPECT_EQ(*Base64RawDecode("YWI"), "ab");
  EXPECT_FALSE(Base64RawDecode("YWI=").has_value());  // padding refused
  EXPECT_FALSE(Base64RawDecode("YWJ").has_value());   // non-canonical trailing bits
  // Padded decoding refuses a text that is not whole 4-character groups.
  EXPECT_FALSE(Base64Decode("YWI").has_value());
  // A space is outside the alphabet, so decoding fails.
  EXPECT_FALSE(Base64Decode("Y WI=").has_value());
  EXPECT_EQ(*Base64URLDecode("-_8"), "\xfb\xff");
}

TEST(EncodingTest, HexAndDigests) {
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
  EXPECT_EQ(*HexDecode("01AB"), "\x01\xab");
  EXPECT_FALSE(HexDecode("0g").has_value());
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The message is split across two updates and must hash like the whole.
  Sha256 h;
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(h.FinalHex(), Sha256Hex("abc"));
  // RFC 4231 test case 2.
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 4231 test case 6 (a key longer than the block), and an empty key.
  EXPECT_EQ(HexEncode(HmacSha256(std::string(131, '\xaa'),
                                 "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // An empty key, which HmacSha256 sends down its one-shot fallback.
  EXPECT_EQ(HexEncode(HmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // One key for many messages gives what each computed alone gives.
  const HmacSha256Key jefe("Jefe");
  // Running twice shows that Sum leaves the stored key states unchanged.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(HexEncode(jefe.Sum("what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(jefe.Sum("other"), HmacSha256("Jefe", "other"));
  }
  // An empty key still takes the precomputed path and must agree with the fallback.
  EXPECT_EQ(HmacSha256Key("").Sum(""), HmacSha256("", ""));
  // Keys shorter than the block, of the block's size, and longer (hashed first).
  for (size_t len : {1, 32, 63, 64, 65, 131}) {
    // Lengths 63, 64 and 65 straddle the block size, where the key switches from copied to hashed.
    const std::string key(len, '\xaa');
    EXPECT_EQ(HmacSha256Key(key).Sum("message"), HmacSha256(key, "message")) << len;
  }
  EXPECT_EQ(HexEncode(HmacSha256Key(std::string(131, '\xaa'))
                          .Sum("Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  // 24 random bytes give 48 hex digits.
  EXPECT_EQ(RandomHexToken(24).size(), 48u);
}

}  // namespace
}  // namespace base
