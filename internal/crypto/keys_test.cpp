// The key set: generation, stored parts, the device-token key and the pin.
#include "crypto/keys.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/unicode.h"
#include "protocol/ids.h"
#include "testutil/testutil.h"

namespace {

// The identity of the shared age test vectors: fixed, so its token key is too.
constexpr std::string_view kFixedIdentity =
    "AGE-SECRET-KEY-1EGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0";

// Gives a fresh key set; the test is marked failed if generation fails.
std::shared_ptr<const crypto::AgentKeys> Generate() {
  auto k = crypto::GenerateAgentKeys();
  EXPECT_TRUE(k.has_value());
  return *k;
}

// Two independent generations must differ in every part and everything derived from them, and the
// agent ID must be a UUID.
TEST(AgentKeys, GenerateGivesFreshKeys) {
  auto a = Generate(), b = Generate();
  EXPECT_TRUE(protocol::IsValidUUID(a->AgentID()));
  EXPECT_NE(a->AgentID(), b->AgentID());
  EXPECT_NE(a->AgeIdentityText(), b->AgeIdentityText());
  EXPECT_NE(a->Recipient(), b->Recipient());
  EXPECT_NE(a->SPKISHA256(), b->SPKISHA256());
  EXPECT_NE(a->TokenKey(), b->TokenKey());
  EXPECT_TRUE(a->Recipient().starts_with("age1"));
}

// Stores a set as its identity text and PKCS #8 DER, rebuilds it with FromParts, and checks that
// the identifier, recipient, pin and token key all survive. WithAgentID must change only the
// identifier.
TEST(AgentKeys, PartsRoundTripKeepsEverythingDerived) {
  auto a = Generate();
  auto der = a->TLSKeyPKCS8();
  ASSERT_TRUE(der.has_value());
  auto b = crypto::AgentKeys::FromParts(a->AgentID(), a->AgeIdentityText(), *der);
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_EQ((*b)->AgentID(), a->AgentID());
  EXPECT_EQ((*b)->Recipient(), a->Recipient());
  EXPECT_EQ((*b)->SPKISHA256(), a->SPKISHA256());
  EXPECT_EQ((*b)->TokenKey(), a->TokenKey());
  auto moved = a->WithAgentID("3f2b8c1e-9d4a-4e7b-8a6c-0123456789ab");
  EXPECT_EQ(moved->AgentID(), "3f2b8c1e-9d4a-4e7b-8a6c-0123456789ab");
  EXPECT_EQ(moved->SPKISHA256(), a->SPKISHA256());
  EXPECT_EQ(moved->TokenKey(), a->TokenKey());
  EXPECT_EQ(a->AgentID(), (*b)->AgentID()) << "the original is unchanged";
}

// Keys of other kinds, made by openssl, in PKCS #8 DER.
std::string OpenSSLKey(const std::vector<std::string>& genpkey_args) {
  base::TempDir dir;
  std::vector<std::string> argv = {"openssl", "genpkey"};
  argv.insert(argv.end(), genpkey_args.begin(), genpkey_args.end());
  argv.insert(argv.end(), {"-out", dir.Join("k.pem")});
  // genpkey writes the key as PEM; it is then converted to unencrypted PKCS #8 DER, the form
  // FromParts reads. A missing output file gives an empty string.
  auto r = testutil::Run(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = testutil::Run({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", dir.Join("k.pem"), "-outform",
                     "DER", "-out", dir.Join("k.der")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto der = base::ReadFile(dir.Join("k.der"));
  return der ? *der : "";
}

// Each case breaks one part and expects the matching error text: bad identity text, a recipient
// where an identity belongs, DER that does not decode, a valid key with one trailing byte, non-EC
// keys, and an EC key on another curve.
TEST(AgentKeys, FromPartsRefusesOtherKeys) {
  QB_REQUIRE_PROGRAM("openssl");
  auto a = Generate();
  auto der = *a->TLSKeyPKCS8();
  struct Case {
    std::string what, identity, der, error;
  } cases[] = {
      {"identity", "AGE-SECRET-KEY-1XYZ", der, "crypto: clé age illisible"},
      {"recipient as identity", a->Recipient(), der, "crypto: clé age illisible"},
      {"garbage DER", a->AgeIdentityText(), "\x30\x03\x02\x01", "crypto: clé TLS illisible"},
      {"trailing bytes", a->AgeIdentityText(), der + "x", "crypto: clé TLS illisible"},
      {"RSA", a->AgeIdentityText(),
       OpenSSLKey({"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"}),
       "crypto: la clé TLS n'est pas ECDSA"},
      {"Ed25519", a->AgeIdentityText(), OpenSSLKey({"-algorithm", "ED25519"}),
       "crypto: la clé TLS n'est pas ECDSA"},
      {"P-384", a->AgeIdentityText(),
       OpenSSLKey({"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}),
       "crypto: la clé TLS n'est pas sur la courbe P-256"},
  };
  for (const auto& c : cases) {
    auto k = crypto::AgentKeys::FromParts(a->AgentID(), c.identity, c.der);
    ASSERT_FALSE(k.has_value()) << c.what;
    EXPECT_EQ(k.error().text(), c.error) << c.what;
  }
  // A P-256 key written by openssl is accepted.
  auto theirs = OpenSSLKey({"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
  EXPECT_TRUE(crypto::AgentKeys::FromParts(a->AgentID(), a->AgeIdentityText(), theirs).has_value());
}

// The agent ID and TLS key are arbitrary because the token key depends only on the identity, so a
// fixed identity must give the same 32 bytes on every run.
TEST(AgentKeys, TokenKeyIsFixedByTheIdentity) {
  auto der = *Generate()->TLSKeyPKCS8();
  auto k =
      crypto::AgentKeys::FromParts("3f2b8c1e-9d4a-4e7b-8a6c-0123456789ab", kFixedIdentity, der);
  ASSERT_TRUE(k.has_value());
  std::string key = (*k)->TokenKey();
  EXPECT_EQ(key.size(), 32u);
  // Frozen: every device token ever issued depends on this value.
  EXPECT_EQ(base::HexEncode(key),
            "6bff49d0d9b4a38db39ebcfa2dc18d9e087b7074fed3ab19286849131c7fbda4");
}

TEST(AgentKeys, TokenKeyIsTheHMACOpenSSLComputes) {
  QB_REQUIRE_PROGRAM("openssl");
  auto k = Generate();
  // openssl reads the label from standard input and uses the identity text as the HMAC key, the
  // same roles TokenKey gives them.
  auto r = testutil::Run(
      {"openssl", "dgst", "-sha256", "-mac", "HMAC", "-macopt", "key:" + k->AgeIdentityText()},
      std::string(crypto::kTokenKeyLabel));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string out(base::TrimSpace(r.out));
  // openssl prints a label first, then the digest in hex after the last space.
  EXPECT_EQ(out.substr(out.rfind(' ') + 1), base::HexEncode(k->TokenKey()));
}

TEST(AgentKeys, PinIsSHA256OfThePublicKey) {
  auto k = Generate();
  std::string pin = k->SPKISHA256();
  EXPECT_TRUE(protocol::IsSHA256Hex(pin)) << pin;
  // Computing the pin from the private key must give the same digest as SPKISHA256, and a null key
  // must fail rather than crash.
  auto again = crypto::SPKIFingerprint(k->TLS());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, pin);
  EXPECT_FALSE(crypto::SPKIFingerprint(nullptr).has_value());
}

TEST(AgentKeys, RecipientMatchesAgeKeygen) {
  QB_REQUIRE_PROGRAM("age-keygen");
  auto k = Generate();
  base::TempDir dir;
  // age-keygen -y derives the recipient from an identity file; the file is written readable by its
  // owner only.
  ASSERT_TRUE(base::WriteFile(dir.Join("key.txt"), k->AgeIdentityText() + "\n", 0600).has_value());
  auto r = testutil::Run({"age-keygen", "-y", dir.Join("key.txt")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(base::TrimSpace(r.out), k->Recipient());
}

}  // namespace
