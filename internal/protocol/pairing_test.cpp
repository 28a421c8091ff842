// The pairing payload: its rules, in order, and its JSON text.
#include "protocol/pairing.h"

#include <gtest/gtest.h>

#include <functional>

#include "age/age.h"
#include "base/encoding.h"
#include "protocol/errors.h"
#include "protocol/ids.h"

namespace {

using protocol::Pairing;

// A payload that passes Validate: one IPv4 and one bracketed IPv6 address, a freshly generated key
// and a ten-symbol pair code.
Pairing ValidPairing() {
  Pairing p;
  p.agent_id = "3f2b8c1e-9d4a-4e7b-8a6c-0123456789ab";
  p.name = "Bureau";
  p.addrs = {"192.168.1.20:47820", "[fe80::1]:47820"};
  p.spki_sha256 = base::Sha256Hex("key");
  p.agent_pubkeys = {age::X25519Identity::Generate().Recipient().String()};
  p.pair_code = "ABCDE12345";
  return p;
}

TEST(Pairing, EncodesCompactJSONInOrder) {
  Pairing p = ValidPairing();
  p.name = "Marie & Paul <PC>";
  p.addrs = {"10.0.0.2:47820"};
  // A fixed key string so the whole text can be compared byte for byte.
  p.agent_pubkeys = {"age1xfpflzvuxnf5s6e48t9j029ghrn5llfgmh0p9cn4egc8dr76k3nqhm5q0x"};
  auto text = p.Encode();
  ASSERT_TRUE(text.has_value()) << text.error().text();
  // No spaces, keys in the struct's order, and the name escaped as above.
  EXPECT_EQ(*text,
            "{\"v\":1,\"agent_id\":\"3f2b8c1e-9d4a-4e7b-8a6c-0123456789ab\","
            "\"name\":\"Marie \\u0026 Paul \\u003cPC\\u003e\",\"addrs\":[\"10.0.0.2:47820\"],"
            "\"spki_sha256\":\"" +
                base::Sha256Hex("key") +
                "\",\"agent_pubkeys\":["
                "\"age1xfpflzvuxnf5s6e48t9j029ghrn5llfgmh0p9cn4egc8dr76k3nqhm5q0x\"],"
                "\"pair_code\":\"ABCDE12345\"}");
}

TEST(Pairing, Rules) {
  std::string key = age::X25519Identity::Generate().Recipient().String();
  struct Case {
    // Each edit breaks or stretches one rule of a valid payload; a non-empty detail means Validate
    // must fail with ErrBadPairing and the prefix followed by exactly that detail.
    std::string what;
    std::function<void(Pairing&)> edit;
    std::string detail;  // empty: valid
  } cases[] = {
      {"eight of each",
       [&](Pairing& p) {
         // Eight addresses and eight keys, the upper bounds, must pass; repeated entries are not
         // refused.
         p.addrs = std::vector<std::string>(8, "127.0.0.1:1");
         p.agent_pubkeys = std::vector<std::string>(8, key);
       },
       ""},
      {"version", [](Pairing& p) { p.v = 2; }, "version 2 inconnue"},
      {"agent id", [](Pairing& p) { p.agent_id = "AGENT"; }, "agent_id invalide"},
      {"64 characters",
       [](Pairing& p) {
         // 64 copies of 'é' (C3 A9): 128 bytes but 64 characters, so the name passes the character
         // limit.
         p.name = std::string(64 * 2, '\0');
         for (size_t i = 0; i < 128; i += 2) {
           p.name[i] = '\xc3';
           p.name[i + 1] = '\xa9';
         }
       },
       ""},
      {"65 characters", [](Pairing& p) { p.name = std::string(65, 'n'); },
       "nom vide, trop long ou non UTF-8"},
      {"empty name", [](Pairing& p) { p.name = ""; }, "nom vide, trop long ou non UTF-8"},
      {"not UTF-8", [](Pairing& p) { p.name = "PC\xff"; }, "nom vide, trop long ou non UTF-8"},
      {"tab", [](Pairing& p) { p.name = "PC\tde Marie"; }, "nom avec caractère de contrôle"},
      {"C1 control", [](Pairing& p) { p.name = "PC\xc2\x85"; }, "nom avec caractère de contrôle"},
      {"no address", [](Pairing& p) { p.addrs.clear(); }, "il faut entre 1 et 8 adresses"},
      {"nine addresses", [](Pairing& p) { p.addrs = std::vector<std::string>(9, "127.0.0.1:1"); },
       "il faut entre 1 et 8 adresses"},
      {"host name",
       [](Pairing& p) {
         // Only the second address is bad and the error names it, so every address is checked, not
         // just the first.
         p.addrs = {"192.168.1.2:80", "nas.local:47820"};
       },
       "adresse \"nas.local:47820\" : \"nas.local\" n'est pas une adresse IP"},
      {"port 0", [](Pairing& p) { p.addrs = {"10.0.0.1:0"}; },
       "adresse \"10.0.0.1:0\" : port \"0\" invalide"},
      {"port 65535", [](Pairing& p) { p.addrs = {"10.0.0.1:65535"}; }, ""},
      {"port 65536", [](Pairing& p) { p.addrs = {"10.0.0.1:65536"}; },
       "adresse \"10.0.0.1:65536\" : port \"65536\" invalide"},
      {"no port", [](Pairing& p) { p.addrs = {"10.0.0.1"}; },
       "adresse \"10.0.0.1\" : address 10.0.0.1: missing port in address"},
      {"IPv6 without brackets", [](Pairing& p) { p.addrs = {"fe80::1:80"}; },
       "adresse \"fe80::1:80\" : address fe80::1:80: too many colons in address"},
      {"unbalanced bracket", [](Pairing& p) { p.addrs = {"[fe80::1:80"}; },
       "adresse \"[fe80::1:80\" : address [fe80::1:80: missing ']' in address"},
      {"zone", [](Pairing& p) { p.addrs = {"[fe80::1%eth0]:80"}; },
       "adresse \"[fe80::1%eth0]:80\" : \"fe80::1%eth0\" n'est pas une adresse IP"},
      {"pin", [](Pairing& p) { p.spki_sha256 = std::string(64, 'A'); }, "spki_sha256 invalide"},
      {"no key", [](Pairing& p) { p.agent_pubkeys.clear(); },
       "il faut entre 1 et 8 clés publiques"},
      {"nine keys", [&](Pairing& p) { p.agent_pubkeys = std::vector<std::string>(9, key); },
       "il faut entre 1 et 8 clés publiques"},
      {"bad key", [](Pairing& p) { p.agent_pubkeys.push_back("age1nope"); },
       "clé publique \"age1nope\" invalide"},
      {"pair code", [](Pairing& p) { p.pair_code = "abcdefgh"; }, "pair_code invalide"},
  };
  for (const auto& c : cases) {
    Pairing p = ValidPairing();
    c.edit(p);
    auto v = p.Validate();
    if (c.detail.empty()) {
      EXPECT_TRUE(v.has_value()) << c.what << ": " << v.error().text();
      continue;
    }
    ASSERT_FALSE(v.has_value()) << c.what;
    EXPECT_TRUE(base::Is(v.error(), protocol::ErrBadPairing())) << c.what;
    EXPECT_EQ(v.error().text(), "protocol: QR d'appairage invalide: " + c.detail) << c.what;
    // Encode must fail with the same text, since it runs Validate before building anything.
    auto e = p.Encode();
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().text(), v.error().text()) << "Encode validates first";
  }
}

// The largest payload the rules allow still fits the QR code limit, escapes included.
TEST(Pairing, LargestValidPayloadFitsQRCode) {
  // Every field at its largest: eight addresses of 53 characters, eight keys, a 32-symbol pair
  // code and a name of 64 U+2028, which escaping turns from 192 into 384 bytes.
  Pairing p = ValidPairing();
  p.addrs = std::vector<std::string>(8, "[ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255]:65535");
  p.agent_pubkeys.clear();
  for (int i = 0; i < 8; ++i)
    p.agent_pubkeys.push_back(age::X25519Identity::Generate().Recipient().String());
  p.pair_code = std::string(32, 'Z');
  p.name.clear();
  for (int i = 0; i < 64; ++i)
    p.name += "\xe2\x80\xa8";  // U+2028: six bytes once escaped
  auto e = p.Encode();
  ASSERT_TRUE(e.has_value()) << e.error().text();
  // The escape must really have been applied, or the measured size would be too small.
  EXPECT_NE(e->find("\\u2028"), std::string::npos);
  EXPECT_LE(e->size(), protocol::kMaxPairingText);
  // The lower bound shows the payload really is large, so staying under the 2048-byte limit means
  // something.
  EXPECT_GT(e->size(), 1500u);
}

}  // namespace
