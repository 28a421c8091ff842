// The key backup file: round trips, the record's checks, the limits on work factor and
// size, and files exchanged with the age tool.
#include "crypto/backup.h"

#include <gtest/gtest.h>

#include "age/age.h"
#include "age/armor.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "crypto/errors.h"
#include "crypto/testkeys_test.h"
#include "testutil/testutil.h"

namespace {

// 19 characters, above the 12-character minimum.
const std::string kPass = "un chat sur le toit";

using crypto::testing::Keys;

// An age file of `plain` for a passphrase, as a test wants it.
std::string Sealed(std::string_view plain, const std::string& pass, int work_factor,
                   bool armored = true) {
  // Built with age directly, not with ExportKeysExtra, so a test can seal any plaintext and use
  // factor 10 to stay fast.
  auto r = age::ScryptRecipient::New(pass);
  EXPECT_TRUE(r->SetWorkFactor(work_factor).has_value());
  base::StringWriter out;
  age::ArmorWriter armor(out);
  // When armored is false, the binary age file goes straight to out.
  base::Writer& dst = armored ? static_cast<base::Writer&>(armor) : out;
  const age::Recipient* rs[] = {&*r};
  auto w = age::Encrypt(dst, rs);
  EXPECT_TRUE((*w)->Write(plain).has_value());
  EXPECT_TRUE((*w)->Close().has_value());
  // The armor is closed after the age writer so that it encodes the whole ciphertext.
  if (armored) {
    EXPECT_TRUE(armor.Close().has_value());
  }
  return out.str();
}

// Decrypts with age alone, without ImportKeysExtra, to see the exact JSON the export wrote, with a
// cap of 1 MiB.
std::string OpenBackup(const std::string& file, const std::string& pass) {
  base::StringReader raw(file);
  age::ArmorReader armor(raw);
  auto id = age::ScryptIdentity::New(pass);
  const age::Identity* ids[] = {&*id};
  auto r = age::Decrypt(armor, ids);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return *base::ReadAll(**r, 1 << 20, base::New("too large"));
}

base::Result<crypto::ImportedKeys> Import(const std::string& file,
                                          const std::string& pass = kPass) {
  base::StringReader src(file);
  return crypto::ImportKeysExtra(src, pass);
}

// A record with the key set's values, with some keys replaced or added.
std::string Record(const crypto::AgentKeys& k, const base::Json& changes = base::Json::object()) {
  // The record goes through base::Json, so every value is validly escaped. A change to null keeps
  // the key with a null value, as the "no version" case needs.
  base::Json j = {{"v", 1},
                  {"agent_id", k.AgentID()},
                  {"age_identity", k.AgeIdentityText()},
                  {"tls_key_pkcs8", base::Base64Encode(*k.TLSKeyPKCS8())},
                  {"created_at", "2024-05-01T10:00:00.5Z"}};
  // An existing key is replaced and a new one is added.
  for (auto& [key, value] : changes.items())
    j[key] = value;
  return base::DumpJSON(j);
}

TEST(Backup, ShortPassphraseWritesNothing) {
  auto k = Keys();
  base::StringWriter out;
  // "onze carac." has 11 characters, one short of the minimum.
  auto r = crypto::ExportKeysExtra(out, *k, "onze carac.", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), crypto::ErrPassphraseTooShort());
  EXPECT_EQ(r.error().text(), "crypto: la phrase de passe doit faire au moins 12 caractères");
  EXPECT_EQ(out.str(), "");
}

TEST(Backup, RoundTripKeepsKeysAndExtra) {
  auto k = Keys();
  // Passes because the length is counted in characters, not in bytes.
  const std::string pass = "éééééééééééé";  // 12 characters, 24 bytes
  const std::string extra =
      R"({"main_name":"Maison","profiles":[{"id":"x","ratio":1.50,"nom":"Zoé \u00e9"}],"devices":{}})";
  base::StringWriter out;
  auto w = crypto::ExportKeysExtra(out, *k, pass, extra);
  ASSERT_TRUE(w.has_value()) << w.error().text();
  EXPECT_TRUE(out.str().starts_with("-----BEGIN AGE ENCRYPTED FILE-----\n"));

  std::string json = OpenBackup(out.str(), pass);
  auto parsed = base::ParseJSON(json);
  ASSERT_TRUE(parsed.has_value());
  std::vector<std::string> keys;
  for (auto& [key, value] : parsed->items())
    keys.push_back(key);
  // The export builds its text by hand, so the keys always come in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "agent_id", "age_identity", "tls_key_pkcs8",
                                            "created_at", "extra"}));
  std::string created = (*parsed)["created_at"].get<std::string>();
  EXPECT_TRUE(created.ends_with("Z")) << created;
  EXPECT_TRUE(base::Time::ParseRFC3339(created).has_value());
  EXPECT_NE(json.find(",\"extra\":" + extra + "}"), std::string::npos) << json;

  auto back = Import(out.str(), pass);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  const auto& b = *back->keys;
  EXPECT_EQ(b.AgentID(), k->AgentID());
  EXPECT_EQ(b.AgeIdentityText(), k->AgeIdentityText());
  EXPECT_EQ(*b.TLSKeyPKCS8(), *k->TLSKeyPKCS8());
  EXPECT_EQ(b.Recipient(), k->Recipient());
  EXPECT_EQ(b.SPKISHA256(), k->SPKISHA256());
  EXPECT_EQ(b.TokenKey(), k->TokenKey());
  EXPECT_EQ(back->extra, extra);

  // A passphrase that does not open the file maps to ErrWrongPassphrase, not to ErrBadBackup.
  auto wrong = Import(out.str(), "une autre phrase");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), crypto::ErrWrongPassphrase());
}

TEST(Backup, EmptyExtraIsLeftOut) {
  auto k = Keys();
  base::StringWriter out;
  ASSERT_TRUE(crypto::ExportKeysExtra(out, *k, kPass, "").has_value());
  std::string json = OpenBackup(out.str(), kPass);
  EXPECT_EQ(json.find("extra"), std::string::npos) << json;
  auto back = Import(out.str());
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->extra, "");

  base::StringWriter bad;
  // Invalid extra fails during compaction, before anything reaches the writer.
  EXPECT_FALSE(crypto::ExportKeysExtra(bad, *k, kPass, "{not json").has_value());
  EXPECT_EQ(bad.str(), "");
}

TEST(Backup, ExtraWithWhiteSpaceIsStoredCompact) {
  auto k = Keys();
  base::StringWriter out;
  ASSERT_TRUE(crypto::ExportKeysExtra(out, *k, kPass, "{ \"a\" : [ 1 , \"b c\" ] }\n").has_value());
  auto back = Import(out.str());
  ASSERT_TRUE(back.has_value());
  // The spaces between tokens go, but the one inside "b c" stays.
  EXPECT_EQ(back->extra, "{\"a\":[1,\"b c\"]}");
}

TEST(Backup, WorkFactorLimit) {
  auto k = Keys();
  // Factor 21 is refused before any work: the stanza is rewritten, never computed.
  std::string raw = Sealed(Record(*k), kPass, 10, false);
  // In the unarmored file the scrypt stanza line ends with the work factor. Replacing " 10\n" with
  // " 21\n" keeps the same length, and the armor is then added by hand.
  size_t at = raw.find(" 10\n");
  ASSERT_NE(at, std::string::npos);
  raw.replace(at, 4, " 21\n");
  base::StringWriter out;
  age::ArmorWriter armor(out);
  ASSERT_TRUE(armor.Write(raw).has_value());
  ASSERT_TRUE(armor.Close().has_value());
  auto too_costly = Import(out.str());
  ASSERT_FALSE(too_costly.has_value());
  EXPECT_TRUE(base::Is(too_costly.error(), crypto::ErrBadBackup())) << too_costly.error().text();
  EXPECT_TRUE(too_costly.error().text().starts_with("crypto: fichier de sauvegarde invalide: "));
  // The error names the factor, so the file was refused at the factor and not at anything else the
  // edit broke.
  EXPECT_NE(too_costly.error().text().find("work factor 21"), std::string::npos)
      << too_costly.error().text();
  // The largest accepted factor needs 1 GiB of scrypt memory: OpenSSL's cap is raised.
  // The file was made once with throwaway keys (writing it costs as much as reading it).
  const std::string dir = std::string(QB_TESTDATA) + "/crypto/";
  // A file at exactly the cap of 20 still imports.
  auto largest = Import(*base::ReadFile(dir + "backup-work-factor-20.age"));
  ASSERT_TRUE(largest.has_value()) << largest.error().text();
  EXPECT_EQ(largest->keys->AgentID(), *base::ReadFile(dir + "backup-work-factor-20.id"));
}

// Keys of other kinds, in PKCS #8 DER, made by openssl.
std::string OtherKey(const std::string& genpkey) {
  // base64 -w0 gives one line with no line breaks, the form Record puts in tls_key_pkcs8.
  auto r = testutil::Shell("openssl genpkey " + genpkey +
                           " | openssl pkcs8 -topk8 -nocrypt -outform DER | base64 -w0");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

TEST(Backup, RecordChecks) {
  QB_REQUIRE_PROGRAM("openssl");
  auto k = Keys();
  const std::string bad = "crypto: fichier de sauvegarde invalide: ";
  struct Case {
    std::string what;
    std::string plain;
    // Cases whose text is exactly bad get only a prefix check, because their cause is the JSON
    // library's wording.
    std::string text;  // exact text, or a prefix ending in ": " for wrapped causes
  } cases[] = {
      {"version 2", Record(*k, {{"v", 2}}), bad + "version 2 inconnue"},
      {"no version", Record(*k, {{"v", nullptr}}), bad + "version 0 inconnue"},
      {"agent id", Record(*k, {{"agent_id", "AGENT"}}), bad + "agent_id invalide"},
      {"identity", Record(*k, {{"age_identity", k->Recipient()}}), bad + "clé age illisible"},
      {"DER", Record(*k, {{"tls_key_pkcs8", base::Base64Encode("not a key")}}),
       bad + "clé TLS illisible"},
      {"RSA",
       Record(*k, {{"tls_key_pkcs8", OtherKey("-algorithm RSA -pkeyopt rsa_keygen_bits:1024")}}),
       bad + "la clé TLS n'est pas ECDSA"},
      {"P-384",
       Record(*k, {{"tls_key_pkcs8", OtherKey("-algorithm EC -pkeyopt ec_paramgen_curve:P-384")}}),
       bad + "la clé TLS n'est pas sur la courbe P-256"},
      {"unknown key", Record(*k, {{"profiles", 3}}), bad + "json: unknown field \"profiles\""},
      {"wrong type", Record(*k, {{"agent_id", 7}}), bad},
      {"fractional version", Record(*k, {{"v", 1.5}}), bad},
      {"not base64", Record(*k, {{"tls_key_pkcs8", "***"}}), bad},
      {"not an object", "[1,2,3]", bad},
      {"not JSON", "v=1", bad},
  };
  for (const auto& c : cases) {
    // Each case is sealed at factor 10 with the right passphrase, so only the record's content can
    // fail.
    auto r = Import(Sealed(c.plain, kPass, 10));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(base::Is(r.error(), crypto::ErrBadBackup())) << c.what;
    if (c.text == bad) {
      EXPECT_TRUE(r.error().text().starts_with(bad)) << c.what << ": " << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.text) << c.what;
    }
  }
  // The extra value comes back as the file writes it, whatever it is.
  std::string rec = Record(*k);
  // Dropping the closing "}" lets a member be appended by hand, with spacing that DumpJSON would
  // not produce.
  rec.pop_back();
  auto null_extra = Import(Sealed(rec + ",\"extra\":null}", kPass, 10));
  ASSERT_TRUE(null_extra.has_value()) << null_extra.error().text();
  // A null extra comes back as the text "null", unlike a null string field, which reads as empty.
  EXPECT_EQ(null_extra->extra, "null");
  auto spaced = Import(Sealed(rec + ",\"extra\": { \"a\" : 1 } }", kPass, 10));
  ASSERT_TRUE(spaced.has_value());
  // Only the white space around the value is dropped, because raw spans the value alone.
  EXPECT_EQ(spaced->extra, "{ \"a\" : 1 }");
}

TEST(Backup, FilesThatAreNotBackups) {
  auto k = Keys();
  // 60000 bytes of plaintext grow by about 4/3 in the armor's base64, to roughly 80000 bytes, past
  // the 65536-byte cap.
  std::string big = Record(*k, {{"extra", std::string(60000, 'x')}});
  const std::pair<std::string, std::string> cases[] = {
      {"not armored", Sealed(Record(*k), kPass, 10, false)},
      {"armored block past 64 KiB", Sealed(big, kPass, 10)},
      {"text", "hello\n"},
      {"empty", ""},
      {"X25519 file",
       [&] {
         base::StringWriter out;
         age::ArmorWriter armor(out);
         auto r = k->Age().Recipient();
         const age::Recipient* rs[] = {&r};
         auto w = age::Encrypt(armor, rs);
         EXPECT_TRUE((*w)->Write(Record(*k)).has_value());
         EXPECT_TRUE((*w)->Close().has_value());
         EXPECT_TRUE(armor.Close().has_value());
         return out.str();
       }()},
  };
  for (const auto& [what, file] : cases) {
    auto r = Import(file);
    ASSERT_FALSE(r.has_value()) << what;
    // The passphrase identity cannot open an X25519 stanza, so the failure is a wrong passphrase
    // rather than a bad file.
    if (what == "X25519 file") {
      EXPECT_EQ(r.error(), crypto::ErrWrongPassphrase()) << r.error().text();
    } else {
      EXPECT_TRUE(base::Is(r.error(), crypto::ErrBadBackup())) << what << ": " << r.error().text();
    }
  }
  // The empty passphrase is rejected when the identity is created; that error is returned
  // unwrapped, so it is not ErrBadBackup.
  auto empty_pass = Import(Sealed(Record(*k), kPass, 10), "");
  ASSERT_FALSE(empty_pass.has_value());
  EXPECT_TRUE(base::Is(empty_pass.error(), age::ErrInvalidKey()));
  EXPECT_FALSE(base::Is(empty_pass.error(), crypto::ErrBadBackup()));
}

// age asks for passphrases on a terminal only; `script` gives it one.
testutil::RunResult AgeOnTerminal(const std::string& args, const std::string& typed) {
  // script runs the command under a pseudo-terminal. -q keeps it quiet, -e returns age's exit
  // code, and /dev/null receives the transcript.
  return testutil::Run({"script", "-qec", "age " + args, "/dev/null"}, typed);
}

TEST(Backup, ExchangedWithTheAgeTool) {
  QB_REQUIRE_PROGRAM("age");
  QB_REQUIRE_PROGRAM("script");
  auto k = Keys();
  base::TempDir dir;
  base::StringWriter out;
  ASSERT_TRUE(crypto::ExportKeysExtra(out, *k, kPass, "{\"devices\":{}}").has_value());
  ASSERT_TRUE(base::WriteFile(dir.Join("cle-quillbrook.age"), out.str()).has_value());
  auto dec = AgeOnTerminal("-d -o " + dir.Join("plain.json") + " " + dir.Join("cle-quillbrook.age"),
                           kPass + "\n");
  ASSERT_EQ(dec.exit_code, 0) << dec.out << dec.err;
  auto plain = base::ParseJSON(*base::ReadFile(dir.Join("plain.json")));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)["agent_id"], k->AgentID());
  // Compared as parsed JSON, since the comparison is with age's output and not with
  // ImportKeysExtra's exact text.
  EXPECT_EQ((*plain)["extra"], base::Json::parse("{\"devices\":{}}"));

  ASSERT_TRUE(base::WriteFile(dir.Join("record.json"), Record(*k)).has_value());
  // The passphrase is typed twice because age asks for confirmation when encrypting; -a makes the
  // armored form that ImportKeysExtra reads.
  auto enc = AgeOnTerminal("-p -a -o " + dir.Join("theirs.age") + " " + dir.Join("record.json"),
                           kPass + "\n" + kPass + "\n");
  ASSERT_EQ(enc.exit_code, 0) << enc.out << enc.err;
  auto back = Import(*base::ReadFile(dir.Join("theirs.age")));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->keys->SPKISHA256(), k->SPKISHA256());
  // Record writes no extra key, so the import returns an empty extra.
  EXPECT_EQ(back->extra, "");
}

}  // namespace
