// The age reader and writer: chunk boundaries, lazy authentication, bounded headers,
// key texts, and files exchanged with the age command-line tools both ways.
#include "age/age.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "age/armor.h"
#include "base/file.h"
#include "base/unicode.h"
#include "testutil/testutil.h"

namespace {

using age::kChunkSize;

// Bytes depend on their position, so a chunk out of order or repeated would not compare equal. For
// example i=7 gives (917+1)&0xff = 150.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// The default 1000-byte pieces do not divide 64 KiB, so writes straddle chunk boundaries.
std::string EncryptTo(const age::Recipient& r, std::string_view plain, size_t piece = 1000) {
  base::StringWriter out;
  const age::Recipient* rs[] = {&r};
  auto w = age::Encrypt(out, rs);
  EXPECT_TRUE(w.has_value()) << w.error().text();
  for (size_t i = 0; i < plain.size(); i += piece) {
    EXPECT_TRUE((*w)->Write(plain.substr(i, piece)).has_value());
  }
  EXPECT_TRUE((*w)->Close().has_value());
  return out.str();
}

// Reads the plaintext with reads of `bufsize`; returns what was released and the error.
std::pair<std::string, base::Error> DecryptAll(std::string file, const age::Identity& id,
                                               size_t bufsize = 4096) {
  base::StringReader src(std::move(file));
  const age::Identity* ids[] = {&id};
  auto r = age::Decrypt(src, ids);
  if (!r) return {"", r.error()};
  std::string out;
  std::string buf(bufsize, '\0');
  // Reading stops at the first 0-byte read (end) or the first error, and whatever was released
  // before is returned with the error.
  while (true) {
    auto n = (*r)->Read(buf);
    if (!n) return {out, n.error()};
    if (*n == 0) return {out, nullptr};
    out.append(buf, 0, *n);
  }
}

// Every chunk boundary, written in small pieces and read with small and large buffers.
TEST(Age, RoundTripAcrossChunkBoundaries) {
  auto id = age::X25519Identity::Generate();
  auto rcpt = id.Recipient();
  for (size_t n : {size_t{0}, size_t{1}, kChunkSize - 1, kChunkSize, kChunkSize + 1, 2 * kChunkSize,
                   3 * kChunkSize + 5}) {
    SCOPED_TRACE(n);
    std::string plain = Pattern(n);
    std::string file = EncryptTo(rcpt, plain);
    // Every file has at least one chunk: n=0 gives one empty chunk, n=kChunkSize exactly one full
    // chunk, kChunkSize+1 two.
    size_t chunks = std::max<size_t>(1, (n + kChunkSize - 1) / kChunkSize);
    // What remains after the 16-byte nonce, the plaintext and one 16-byte tag per chunk is the
    // header.
    size_t header = file.size() - 16 - n - 16 * chunks;
    EXPECT_LT(header, 300u);  // one X25519 stanza
    // A 1000-byte buffer goes through the reader's internal buffer; kChunkSize and larger take the
    // direct path.
    for (size_t bufsize : {size_t{1000}, kChunkSize, 3 * kChunkSize}) {
      auto [got, err] = DecryptAll(file, id, bufsize);
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(got, plain);
    }
  }
}

// A damaged third chunk: the first two are released in full, then the reader fails, and
// the damaged chunk's bytes never reach the caller, not even in its buffer.
TEST(Age, DamagedLaterChunkFailsOnlyWhenReached) {
  auto id = age::X25519Identity::Generate();
  std::string plain(4 * kChunkSize, 'A');
  // Pieces of exactly 65536 bytes make each write one chunk.
  std::string file = EncryptTo(id.Recipient(), plain, 65536);
  // Four full sealed chunks end the file, so subtracting them gives the offset where the payload
  // starts.
  size_t payload = file.size() - 4 * (kChunkSize + 16);  // header and nonce
  // Flips one bit 100 bytes into the third chunk.
  file[payload + 2 * (kChunkSize + 16) + 100] ^= 0x01;

  for (size_t bufsize : {size_t{4096}, 2 * kChunkSize}) {
    SCOPED_TRACE(bufsize);
    base::StringReader src(file);
    const age::Identity* ids[] = {&id};
    auto r = age::Decrypt(src, ids);
    ASSERT_TRUE(r.has_value());
    std::string got, buf(bufsize, '\0');
    base::Error err;
    while (true) {
      auto n = (*r)->Read(buf);
      if (!n) {
        err = n.error();
        break;
      }
      ASSERT_GT(*n, 0u);
      got.append(buf, 0, *n);
    }
    EXPECT_EQ(got.size(), 2 * kChunkSize);
    EXPECT_TRUE(base::Is(err, age::ErrInvalidPayload())) << err.text();
    // With 4096 the damaged chunk was opened into the reader's own buffer, so buf still holds the
    // last 'A' bytes of chunk two; with the direct path Open wiped buf, leaving no 'A'.
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 'A'), bufsize == 4096 ? 4096 : 0)
        << "unauthenticated plaintext left in the caller's buffer";
    // The error is sticky: a further read returns the same error.
    auto again = (*r)->Read(buf);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), err);
  }
}

TEST(Age, TruncatedFilesFail) {
  auto id = age::X25519Identity::Generate();
  std::string file = EncryptTo(id.Recipient(), Pattern(2 * kChunkSize));
  // Two full sealed chunks end the file, so this is the offset where the payload starts.
  size_t payload = file.size() - 2 * (kChunkSize + 16);
  struct Case {
    size_t keep;
    size_t released;
  } cases[] = {
      {payload - 16 + 5, 0},                    // inside the nonce
      {payload, 0},                             // nonce, no chunk
      {payload + 1000, 0},                      // inside the first chunk
      {payload + kChunkSize + 16, kChunkSize},  // first chunk only: not marked last
      {file.size() - 1, kChunkSize},            // last chunk cut by one byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    auto [got, err] = DecryptAll(file.substr(0, c.keep), id);
    EXPECT_TRUE(err) << "a cut file must not read as complete";
    EXPECT_EQ(got.size(), c.released);
  }
}

TEST(Age, HeaderLargerThanLimitIsRefusedAfterBoundedRead) {
  // The grease lines never end the header, so only the size limit can stop the reader.
  std::string file = "age-encryption.org/v1\n";
  while (file.size() < 2 * age::kMaxHeaderSize)
    file += "-> grease\n\n";
  // Counts what the reader pulls from the source.
  struct Counting final : base::Reader {
    explicit Counting(std::string d) : s(std::move(d)) {}
    base::Result<size_t> Read(std::span<char> buf) override {
      auto n = s.Read(buf);
      if (n) total += *n;
      return n;
    }
    base::StringReader s;
    size_t total = 0;
  } src(file);
  auto id = age::X25519Identity::Generate();
  const age::Identity* ids[] = {&id};
  auto r = age::Decrypt(src, ids);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), age::ErrInvalidHeader())) << r.error().text();
  // The test allows the header reader to pull at most 16 KiB past kMaxHeaderSize before refusing.
  EXPECT_LE(src.total, age::kMaxHeaderSize + 16384);
}

TEST(Age, WrongKeyAndNotAgeFile) {
  auto id = age::X25519Identity::Generate();
  auto other = age::X25519Identity::Generate();
  std::string file = EncryptTo(id.Recipient(), "secret");
  auto [got, err] = DecryptAll(file, other);
  EXPECT_TRUE(base::Is(err, age::ErrNoIdentityMatch())) << err.text();
  // Empty input, a text line and random bytes all fail as not an age header.
  for (std::string junk : {std::string(), std::string("hello\n"), Pattern(5000)}) {
    auto [g, e] = DecryptAll(junk, id);
    EXPECT_TRUE(base::Is(e, age::ErrInvalidHeader())) << e.text();
  }
}

TEST(Age, KeyTexts) {
  auto id = age::X25519Identity::Generate();
  auto text = id.String();
  EXPECT_TRUE(text.starts_with("AGE-SECRET-KEY-1"));
  auto back = age::X25519Identity::Parse(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->String(), text);
  EXPECT_EQ(back->Recipient().String(), id.Recipient().String());
  std::string r = id.Recipient().String();
  EXPECT_TRUE(r.starts_with("age1"));
  // A recipient text is 62 characters long.
  EXPECT_EQ(r.size(), 62u);
  ASSERT_TRUE(age::X25519Recipient::Parse(r).has_value());

  std::string flipped = r;
  // Changing one Bech32 character must break the checksum.
  flipped[10] = flipped[10] == 'q' ? 'p' : 'q';
  std::string lower_secret = text;
  std::transform(lower_secret.begin(), lower_secret.end(), lower_secret.begin(), ::tolower);
  const std::string bad_recipients[] = {
      "",
      flipped,                    // checksum
      "AGE" + r.substr(3),        // mixed case
      text,                       // a secret key is no recipient
      r.substr(0, r.size() - 1),  // cut
      "age1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq",  // wrong length
  };
  for (const auto& b : bad_recipients) {
    auto p = age::X25519Recipient::Parse(b);
    EXPECT_FALSE(p.has_value()) << b;
    if (!p) {
      EXPECT_TRUE(base::Is(p.error(), age::ErrInvalidKey())) << p.error().text();
    }
  }
  EXPECT_FALSE(age::X25519Identity::Parse(r).has_value());
  EXPECT_FALSE(age::X25519Identity::Parse(lower_secret).has_value());
  auto err = age::X25519Identity::Parse(text.substr(0, text.size() - 1));
  ASSERT_FALSE(err.has_value());
  // The error for a cut secret key must not contain 20 of its characters.
  EXPECT_EQ(err.error().text().find(text.substr(20, 20)), std::string::npos)
      << "the error repeats the secret key";
}

TEST(Age, PassphraseRecipientRules) {
  EXPECT_FALSE(age::ScryptRecipient::New("").has_value());
  EXPECT_FALSE(age::ScryptIdentity::New("").has_value());
  auto s = age::ScryptRecipient::New("a passphrase");
  ASSERT_TRUE(s.has_value());
  // Work factor 10 keeps the test fast; the stanza then carries " 10\n".
  ASSERT_TRUE(s->SetWorkFactor(10).has_value());
  auto x = age::X25519Identity::Generate().Recipient();
  base::StringWriter out;
  const age::Recipient* both[] = {&*s, &x};
  // A passphrase recipient is exclusive, so pairing it with an X25519 recipient must fail.
  EXPECT_FALSE(age::Encrypt(out, both).has_value());

  std::string file = EncryptTo(*s, "payload");
  EXPECT_NE(file.find("-> scrypt "), std::string::npos);
  EXPECT_NE(file.find(" 10\n"), std::string::npos);
  auto right = age::ScryptIdentity::New("a passphrase");
  auto wrong = age::ScryptIdentity::New("another one");
  EXPECT_EQ(DecryptAll(file, *right).first, "payload");
  EXPECT_TRUE(base::Is(DecryptAll(file, *wrong).second, age::ErrNoIdentityMatch()));
  // A limit of 9 is below the file's 10, so the stanza is refused as an invalid header.
  right->SetMaxWorkFactor(9);
  EXPECT_TRUE(base::Is(DecryptAll(file, *right).second, age::ErrInvalidHeader()));
}

// ---- the age command-line tools --------------------------------------------------

// A file's contents; age creates its output only once it has a byte to write, so a
// missing file reads as empty.
std::string Slurp(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) {
    EXPECT_TRUE(base::IsNotExist(data.error())) << data.error().text();
    return "";
  }
  return *data;
}

class AgeCli : public ::testing::Test {
 protected:
  // Both age programs are required before each test.
  void SetUp() override {
    QB_REQUIRE_PROGRAM("age");
    QB_REQUIRE_PROGRAM("age-keygen");
  }
  std::string Path(std::string_view name) { return dir_.Join(name); }
  base::TempDir dir_;
};

TEST_F(AgeCli, FilesFromAgeDecryptHere) {
  auto id = age::X25519Identity::Generate();
  for (size_t n : {size_t{0}, kChunkSize, 3 * kChunkSize + 7}) {
    SCOPED_TRACE(n);
    std::string plain = Pattern(n);
    ASSERT_TRUE(base::WriteFile(Path("plain"), plain).has_value());
    auto res = testutil::Run(
        {"age", "-r", id.Recipient().String(), "-o", Path("file.age"), Path("plain")});
    ASSERT_EQ(res.exit_code, 0) << res.err;
    auto [got, err] = DecryptAll(*base::ReadFile(Path("file.age")), id);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(got, plain);
  }
}

TEST_F(AgeCli, FilesFromHereDecryptWithAge) {
  auto gen = testutil::Run({"age-keygen", "-o", Path("key.txt")});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  auto pub = testutil::Run({"age-keygen", "-y", Path("key.txt")});
  ASSERT_EQ(pub.exit_code, 0) << pub.err;
  // age-keygen -y ends its output with a newline, trimmed before parsing.
  auto rcpt = age::X25519Recipient::Parse(std::string(base::TrimSpace(pub.out)));
  ASSERT_TRUE(rcpt.has_value()) << pub.out;
  for (size_t n : {size_t{0}, kChunkSize, 2 * kChunkSize + 1}) {
    SCOPED_TRACE(n);
    std::string plain = Pattern(n);
    ASSERT_TRUE(base::WriteFile(Path("file.age"), EncryptTo(*rcpt, plain)).has_value());
    auto res =
        testutil::Run({"age", "-d", "-i", Path("key.txt"), "-o", Path("out"), Path("file.age")});
    ASSERT_EQ(res.exit_code, 0) << res.err;
    EXPECT_EQ(Slurp(Path("out")), plain);
  }
}

TEST_F(AgeCli, IdentityTextMatchesAgeKeygen) {
  auto id = age::X25519Identity::Generate();
  // Written with mode 0600 so the key file is readable only by its owner.
  ASSERT_TRUE(base::WriteFile(Path("key.txt"), id.String() + "\n", 0600).has_value());
  auto pub = testutil::Run({"age-keygen", "-y", Path("key.txt")});
  ASSERT_EQ(pub.exit_code, 0) << pub.err;
  EXPECT_EQ(base::TrimSpace(pub.out), id.Recipient().String());

  auto gen = testutil::Run({"age-keygen", "-o", Path("theirs.txt")});
  ASSERT_EQ(gen.exit_code, 0);
  auto theirs = *base::ReadFile(Path("theirs.txt"));
  // age-keygen writes comment lines before the key, so parsing starts at its prefix.
  size_t at = theirs.find("AGE-SECRET-KEY-1");
  ASSERT_NE(at, std::string::npos);
  auto parsed = age::X25519Identity::Parse(base::TrimSpace(theirs.substr(at)));
  ASSERT_TRUE(parsed.has_value());
  auto their_pub = testutil::Run({"age-keygen", "-y", Path("theirs.txt")});
  EXPECT_EQ(base::TrimSpace(their_pub.out), parsed->Recipient().String());
}

// age asks for passphrases on a terminal only; `script` gives it one.
testutil::RunResult AgeOnTerminal(const std::string& args, const std::string& typed) {
  // script runs age under a pseudo-terminal, feeds `typed` as keystrokes and discards the
  // typescript.
  return testutil::Run({"script", "-qec", "age " + args, "/dev/null"}, typed);
}

TEST_F(AgeCli, PassphraseFilesBothWays) {
  QB_REQUIRE_PROGRAM("script");
  const std::string pass = "correct horse battery staple";
  // Armored, from age (work factor 18), read here.
  ASSERT_TRUE(base::WriteFile(Path("plain"), "from age\n").has_value());
  auto enc =
      AgeOnTerminal("-p -a -o " + Path("p.age") + " " + Path("plain"), pass + "\n" + pass + "\n");
  ASSERT_EQ(enc.exit_code, 0) << enc.out << enc.err;
  {
    base::StringReader raw(*base::ReadFile(Path("p.age")));
    // The ArmorReader strips the armor before Decrypt sees the bytes.
    age::ArmorReader armor(raw);
    auto id = age::ScryptIdentity::New(pass);
    const age::Identity* ids[] = {&*id};
    auto r = age::Decrypt(armor, ids);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    auto all = base::ReadAll(**r, 1 << 20, base::New("too large"));
    ASSERT_TRUE(all.has_value()) << all.error().text();
    EXPECT_EQ(*all, "from age\n");
  }
  // Written here (binary), read by age.
  auto s = age::ScryptRecipient::New(pass);
  // Work factor 12 for speed; age still reads it.
  ASSERT_TRUE(s->SetWorkFactor(12).has_value());
  ASSERT_TRUE(base::WriteFile(Path("q.age"), EncryptTo(*s, "from here\n")).has_value());
  auto dec = AgeOnTerminal("-d -o " + Path("out") + " " + Path("q.age"), pass + "\n");
  ASSERT_EQ(dec.exit_code, 0) << dec.out << dec.err;
  EXPECT_EQ(Slurp(Path("out")), "from here\n");
}

}  // namespace
