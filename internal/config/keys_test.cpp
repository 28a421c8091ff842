// The stored key set, read back by openssl, age-keygen and jq, and its refusals.
#include "config/keys.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "config/fresh_test.h"
#include "i18n/i18n.h"
#include "protocol/ids.h"
#include "testutil/testutil.h"

namespace config {
namespace {

std::string Trim(const std::string& s) {
  return std::string(base::TrimSpace(s));
}

// Returns the octal permission bits that stat prints, such as 600. It is used only on builds other
// than Windows.
[[maybe_unused]] std::string Mode(const std::string& path) {  // mode bits are Linux's
  return Trim(testutil::Run({"stat", "-c", "%a", path}).out);
}

using testing::Fresh;

// A private key made by openssl, in DER: PKCS #8, or the key type's own form (SEC1 for
// EC keys) when pkcs8 is false.
std::string OpensslKey(const std::string& algorithm, bool pkcs8 = true) {
  // genpkey writes the key type's own DER form. Piping it through pkcs8 -topk8 -nocrypt rewraps
  // the key unencrypted as PKCS #8.
  std::string cmd = "openssl genpkey " + algorithm + " -outform DER";
  if (pkcs8) cmd += " | openssl pkcs8 -topk8 -nocrypt -inform DER -outform DER";
  // A failed command is recorded as a test failure, but its output, possibly empty, is still
  // returned.
  auto r = testutil::Shell(cmd);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// Builds the same compact form that SaveKeys writes. The arguments are inserted without JSON
// escaping.
std::string KeysJSON(std::string_view agent_id, std::string_view identity, std::string_view der) {
  return "{\"agent_id\":\"" + std::string(agent_id) + "\",\"age_identity\":\"" +
         std::string(identity) + "\",\"tls_key_pkcs8\":\"" + base::Base64Encode(der) + "\"}";
}

TEST(KeysTest, FirstStartCreatesThenTheSameKeysComeBack) {
  QB_REQUIRE_PROGRAM("stat");
  base::TempDir dir;
  secrets::File store(dir.Join("conf/keys.json"));
  Config cfg = Fresh();
  // On first start the store is empty, so the keys are generated, saved and mirrored into
  // cfg.public_keys.
  auto first = LoadOrCreateKeys(store, cfg);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_TRUE(first->public_changed);
  EXPECT_EQ(first->keys->AgentID(), cfg.agent_id);  // bound to the configuration's agent
  ASSERT_TRUE(cfg.public_keys.has_value());
  EXPECT_EQ(cfg.public_keys->age_recipient, first->keys->Recipient());
  EXPECT_EQ(cfg.public_keys->spki_sha256, first->keys->SPKISHA256());
#ifndef _WIN32  // Windows rights are access lists, not mode bits
  // The key file and the folder the store created are both restricted to their owner.
  EXPECT_EQ(Mode(store.path()), "600");
  EXPECT_EQ(Mode(dir.Join("conf")), "700");
#endif

  // The second call loads the saved file. cfg already matches, so public_changed is false and the
  // same keys come back, TokenKey included.
  auto again = LoadOrCreateKeys(store, cfg);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_FALSE(again->public_changed);
  EXPECT_EQ(again->keys->Recipient(), first->keys->Recipient());
  EXPECT_EQ(again->keys->SPKISHA256(), first->keys->SPKISHA256());
  EXPECT_EQ(again->keys->TokenKey(), first->keys->TokenKey());
}

TEST(KeysTest, TheKeyFileIsReadByRealTools) {
  QB_REQUIRE_PROGRAM("jq");
  QB_REQUIRE_PROGRAM("openssl");
  QB_REQUIRE_PROGRAM("age-keygen");
  base::TempDir dir;
  secrets::File store(dir.Join("keys.json"));
  Config cfg = Fresh();
  ASSERT_TRUE(LoadOrCreateKeys(store, cfg).has_value());
  const std::string file = store.path();

  std::string raw = *base::ReadFile(file);
  EXPECT_EQ(raw.find_first_of(" \n\t\r"), std::string::npos);  // compact, no final newline
  EXPECT_EQ(testutil::Run({"jq", "-c", "keys_unsorted", file}).out,
            "[\"agent_id\",\"age_identity\",\"tls_key_pkcs8\"]\n");
  EXPECT_EQ(testutil::Run({"jq", "-r", ".agent_id", file}).out, cfg.agent_id + "\n");

  // Standard alphabet with padding: openssl's strict decoder takes it as it stands.
  std::string b64 = Trim(testutil::Run({"jq", "-r", ".tls_key_pkcs8", file}).out);
  EXPECT_EQ(b64.size() % 4, 0u);
  EXPECT_EQ(b64.find_first_of("-_"), std::string::npos);
  std::string der_path = dir.Join("tls.der");
  // -A makes openssl decode the base64 as a single line, which is how the file holds it.
  auto decoded = testutil::Run({"openssl", "base64", "-d", "-A", "-out", der_path}, b64);
  ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
  auto text =
      testutil::Run({"openssl", "pkey", "-inform", "DER", "-in", der_path, "-noout", "-text"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // prime256v1 is openssl's name for the P-256 curve.
  EXPECT_NE(text.out.find("prime256v1"), std::string::npos) << text.out;
  // The pin is the SHA-256 of the DER public key. dgst -r prints the hex digest first, so the
  // first 64 characters are the hash.
  auto pin = testutil::Shell("openssl pkey -inform DER -in '" + der_path +
                             "' -pubout -outform DER | openssl dgst -sha256 -r");
  ASSERT_EQ(pin.exit_code, 0) << pin.err;
  EXPECT_EQ(pin.out.substr(0, 64), cfg.public_keys->spki_sha256);

  std::string id_path = dir.Join("identity.txt");
  ASSERT_TRUE(base::WriteFile(id_path, testutil::Run({"jq", "-r", ".age_identity", file}).out, 0600)
                  .has_value());
  // age-keygen -y derives the recipient from the identity, and that recipient must equal the one
  // mirrored into the configuration.
  auto recipient = testutil::Run({"age-keygen", "-y", id_path});
  ASSERT_EQ(recipient.exit_code, 0) << recipient.err;
  EXPECT_EQ(Trim(recipient.out), cfg.public_keys->age_recipient);
}

TEST(KeysTest, KeysMadeByOtherToolsAreAccepted) {
  QB_REQUIRE_PROGRAM("openssl");
  QB_REQUIRE_PROGRAM("age-keygen");
  base::TempDir dir;
  // age-keygen prints the secret identity line and a comment that carries the public key. The
  // recipient starts after the 14-character comment prefix.
  auto gen = testutil::Run({"age-keygen"});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  std::string identity, recipient;
  for (auto line : base::Split(gen.out, "\n")) {
    if (line.starts_with("AGE-SECRET-KEY-")) identity = std::string(line);
    if (line.starts_with("# public key: ")) recipient = std::string(line.substr(14));
  }
  ASSERT_FALSE(identity.empty());
  std::string der = OpensslKey("-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  ASSERT_TRUE(base::WriteFile(dir.Join("p256.der"), der).has_value());
  auto pin = testutil::Shell("openssl pkey -inform DER -in '" + dir.Join("p256.der") +
                             "' -pubout -outform DER | openssl dgst -sha256 -r");

  std::string id = protocol::NewUUID();
  secrets::File store(dir.Join("keys.json"));
  // Keys this version does not know are ignored.
  std::string text = KeysJSON(id, identity, der);
  // Inserts the unknown field just before the closing brace.
  text.insert(text.size() - 1, ",\"later\":{\"x\":1}");
  ASSERT_TRUE(store.Save(text).has_value());
  auto keys = LoadKeys(store);
  ASSERT_TRUE(keys.has_value()) << keys.error().text();
  EXPECT_EQ((*keys)->AgentID(), id);
  EXPECT_EQ((*keys)->Recipient(), recipient);
  EXPECT_EQ((*keys)->SPKISHA256(), pin.out.substr(0, 64));

  // And what SaveKeys writes loads back to the same keys.
  secrets::File copy(dir.Join("copy.json"));
  ASSERT_TRUE(SaveKeys(copy, **keys).has_value());
  // SaveKeys writes exactly the text that KeysJSON builds, field order and base64 included.
  EXPECT_EQ(*base::ReadFile(copy.path()), KeysJSON(id, identity, *(*keys)->TLSKeyPKCS8()));
  EXPECT_EQ((*LoadKeys(copy))->TokenKey(), (*keys)->TokenKey());
}

TEST(KeysTest, KeysOfAnotherAgentAreRefusedAndLeftAlone) {
  base::TempDir dir;
  secrets::File store(dir.Join("keys.json"));
  Config other = Fresh();
  ASSERT_TRUE(LoadOrCreateKeys(store, other).has_value());
  std::string before = *base::ReadFile(store.path());

  Config cfg = Fresh();
  // A second configuration with another identifier finds the first agent's keys and is refused.
  auto r = LoadOrCreateKeys(store, cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrOtherAgentKeys()));
  EXPECT_EQ(r.error().text(), "config: les clés enregistrées appartiennent à un autre agent (" +
                                  other.agent_id + ", configuration : " + cfg.agent_id + ")");
  EXPECT_EQ(i18n::Localize("en", r.error()), "config: the stored keys belong to another agent (" +
                                                 other.agent_id +
                                                 ", configuration: " + cfg.agent_id + ")");
  // The refused call leaves both the key file and cfg.public_keys untouched.
  EXPECT_EQ(*base::ReadFile(store.path()), before);
  EXPECT_FALSE(cfg.public_keys.has_value());
  // LoadKeys alone does not compare: it gives the identifier as stored.
  EXPECT_EQ((*LoadKeys(store))->AgentID(), other.agent_id);
}

TEST(KeysTest, PublicKeysAreReplacedOnlyWhenTheyDiffer) {
  base::TempDir dir;
  secrets::File store(dir.Join("keys.json"));
  Config cfg = Fresh();
  auto made = LoadOrCreateKeys(store, cfg);
  ASSERT_TRUE(made.has_value());
  const PublicKeys right = *cfg.public_keys;
  struct Case {
    std::string name;
    std::optional<PublicKeys> before;
    bool changed;
  };
  // Each case is (name, public keys held before the call, expected public_changed). Any
  // difference, even an empty PublicKeys, triggers replacement; only an exact match of both halves
  // keeps public_changed false.
  const Case cases[] = {
      {"absent", std::nullopt, true},
      {"equal", right, false},
      {"other recipient (a restored key)", PublicKeys{"age1other", right.spki_sha256}, true},
      {"other pin", PublicKeys{right.age_recipient, std::string(64, '0')}, true},
      {"both empty", PublicKeys{}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from its own prior value, and every call ends with the correct keys in cfg.
    cfg.public_keys = c.before;
    auto r = LoadOrCreateKeys(store, cfg);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->public_changed, c.changed);
    ASSERT_TRUE(cfg.public_keys.has_value());
    EXPECT_EQ(cfg.public_keys->age_recipient, right.age_recipient);
    EXPECT_EQ(cfg.public_keys->spki_sha256, right.spki_sha256);
  }
}

TEST(KeysTest, DamagedOrForeignKeyFilesAreRefused) {
  QB_REQUIRE_PROGRAM("openssl");
  base::TempDir dir;
  auto good = crypto::GenerateAgentKeys();
  ASSERT_TRUE(good.has_value());
  const std::string id = protocol::NewUUID();
  const std::string identity = (*good)->AgeIdentityText();
  const std::string der = *(*good)->TLSKeyPKCS8();
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // exact text, or a prefix when it ends with ": "
  };
  // Errors that wrap a cause are checked by prefix. The ECDSA and curve errors carry no cause and
  // are compared whole.
  const Case cases[] = {
      {"not JSON", "{\"agent_id\":", "config: clés illisibles : "},
      {"not an object", "[]", "config: clés illisibles : "},
      {"identifier of the wrong type",
       "{\"agent_id\":7,\"age_identity\":\"" + identity + "\",\"tls_key_pkcs8\":\"\"}",
       "config: clés illisibles : "},
      {"DER not base64",
       "{\"agent_id\":\"" + id + "\",\"age_identity\":\"" + identity +
           "\",\"tls_key_pkcs8\":\"***\"}",
       "config: clés illisibles : "},
      {"age identity damaged", KeysJSON(id, identity.substr(0, identity.size() - 3) + "QQQ", der),
       "config: clé age illisible : "},
      {"age identity missing",
       "{\"agent_id\":\"" + id + "\",\"tls_key_pkcs8\":\"" + base::Base64Encode(der) + "\"}",
       "config: clé age illisible : "},
      {"TLS key garbage", KeysJSON(id, identity, "not a key"), "config: clé TLS illisible : "},
      {"P-256 key in SEC1 form, not PKCS #8",
       KeysJSON(id, identity, OpensslKey("-algorithm EC -pkeyopt ec_paramgen_curve:P-256", false)),
       "config: clé TLS illisible : "},
      {"TLS key cut short", KeysJSON(id, identity, der.substr(0, der.size() - 5)),
       "config: clé TLS illisible : "},
      {"RSA key",
       KeysJSON(id, identity, OpensslKey("-algorithm RSA -pkeyopt rsa_keygen_bits:1024")),
       "config: la clé TLS n'est pas ECDSA"},
      {"Ed25519 key", KeysJSON(id, identity, OpensslKey("-algorithm ED25519")),
       "config: la clé TLS n'est pas ECDSA"},
      {"P-384 key",
       KeysJSON(id, identity, OpensslKey("-algorithm EC -pkeyopt ec_paramgen_curve:P-384")),
       "config: la clé TLS n'est pas sur la courbe P-256"},
      {"secp256k1 key",
       KeysJSON(id, identity, OpensslKey("-algorithm EC -pkeyopt ec_paramgen_curve:secp256k1")),
       "config: la clé TLS n'est pas sur la courbe P-256"},
  };
  secrets::File store(dir.Join("keys.json"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::WriteFile(store.path(), c.text, 0600).has_value());
    auto r = LoadKeys(store);
    ASSERT_FALSE(r.has_value());
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(r.error().text().starts_with(c.want)) << r.error().text();
      EXPECT_GT(r.error().text().size(), c.want.size());  // the cause follows
    } else {
      EXPECT_EQ(r.error().text(), c.want);
    }
    // Starting on such a file never replaces it with new keys.
    Config cfg;
    cfg.agent_id = id;
    auto start = LoadOrCreateKeys(store, cfg);
    ASSERT_FALSE(start.has_value());
    EXPECT_EQ(start.error().text(), r.error().text());
    EXPECT_EQ(*base::ReadFile(store.path()), c.text);
    EXPECT_FALSE(cfg.public_keys.has_value());
  }
  // The last case left the secp256k1 key in place, so loading again gives the curve error, here in
  // English.
  EXPECT_EQ(i18n::Localize("en", LoadKeys(store).error()),
            "config: the TLS key is not on the P-256 curve");
}

// A store that holds nothing and refuses every write.
class RefusingStore final : public secrets::Store {
 public:
  // The error that every Save returns; the test compares the result against it.
  base::Error refused = base::New("disk full");
  // Counts Save attempts. It is mutable because Save is const.
  mutable int saves = 0;
  base::Result<void> Delete() const override { return {}; }
  // Always reports no stored key, which drives LoadOrCreateKeys to generate keys.
  base::Result<std::string> Load() const override { return base::Fail(secrets::ErrNoStoredKey()); }
  base::Result<void> Save(std::string_view) const override {
    ++saves;
    return base::Fail(refused);
  }
  std::string String() const override { return "refusing"; }
};

TEST(KeysTest, StoreFailuresComeThroughUnchanged) {
  base::TempDir dir;
  // A missing file gives ErrNoStoredKey itself, not a wrapping of it.
  EXPECT_EQ(LoadKeys(secrets::File(dir.Join("none.json"))).error(), secrets::ErrNoStoredKey());
  // A read failure other than a missing file is no reason to make new keys.
  ASSERT_TRUE(base::MkdirAll(dir.Join("keys.json")).has_value());
  Config cfg = Fresh();
  auto unreadable = LoadOrCreateKeys(secrets::File(dir.Join("keys.json")), cfg);
  ASSERT_FALSE(unreadable.has_value());
  // A directory at the key path fails to read with EISDIR. That error is returned rather than
  // treated as a missing key.
  EXPECT_EQ(base::ErrnoOf(unreadable.error()), EISDIR);
  // New keys that cannot be saved are not handed out, and the record keeps its state.
  RefusingStore refusing;
  auto r = LoadOrCreateKeys(refusing, cfg);
  ASSERT_FALSE(r.has_value());
  // Save was tried exactly once and its error came back unchanged. cfg stayed empty because
  // mirroring happens only after a successful save.
  EXPECT_EQ(r.error(), refusing.refused);
  EXPECT_EQ(refusing.saves, 1);
  EXPECT_FALSE(cfg.public_keys.has_value());
}

}  // namespace
}  // namespace config
