// Item decryption: items made here and by the age tool, every failure it names, and
// damage that surfaces only when the content reader reaches it.
#include "crypto/item.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/file.h"
#include "crypto/errors.h"
#include "crypto/keys.h"
#include "protocol/errors.h"
#include "testutil/testutil.h"

namespace {

const std::string kItem = "3f2b8c1e-9d4a-4e7b-8a6c-0123456789ab";

std::string Content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>(i * 31 + (i >> 9));
  return s;
}

protocol::Header HeaderFor(std::string_view content, std::string id = kItem) {
  protocol::Header h;
  h.item_id = std::move(id);
  h.name = "IMG_0042.HEIC";
  h.size = static_cast<int64_t>(content.size());
  h.sha256 = base::Sha256Hex(content);
  h.mime = "image/heic";
  return h;
}

std::string Seal(const std::string& recipient, std::string_view plain) {
  auto r = age::X25519Recipient::Parse(recipient);
  EXPECT_TRUE(r.has_value());
  base::StringWriter out;
  const age::Recipient* rs[] = {&*r};
  auto w = age::Encrypt(out, rs);
  EXPECT_TRUE((*w)->Write(plain).has_value());
  EXPECT_TRUE((*w)->Close().has_value());
  return out.str();
}

std::string Item(const crypto::AgentKeys& k, std::string_view content) {
  return Seal(k.Recipient(),
              protocol::EncodeEnvelopeHeader(HeaderFor(content)) + std::string(content));
}

struct Opened {
  base::Result<crypto::DecryptedItem> item;
  std::string content;
  base::Error err;
};

Opened Open(base::Reader& src, const crypto::AgentKeys& k, std::string_view expect = kItem) {
  const age::Identity* ids[] = {&k.Age()};
  Opened o{crypto::DecryptItem(src, ids, expect), "", nullptr};
  if (!o.item) return o;
  std::string buf(100000, '\0');
  while (true) {
    auto n = o.item->body->Read(buf);
    if (!n) {
      o.err = n.error();
      break;
    }
    if (*n == 0) break;
    o.content.append(buf, 0, *n);
  }
  return o;
}

Opened Open(std::string file, const crypto::AgentKeys& k, std::string_view expect = kItem) {
  base::StringReader src(std::move(file));
  return Open(src, k, expect);
}

std::shared_ptr<const crypto::AgentKeys> Keys() {
  return *crypto::GenerateAgentKeys();
}

TEST(DecryptItem, OpensItemsOfEverySize) {
  auto k = Keys();
  for (size_t n : {size_t{0}, size_t{1000}, size_t{5 * 65536 + 3}}) {
    SCOPED_TRACE(n);
    std::string content = Content(n);
    auto o = Open(Item(*k, content), *k);
    ASSERT_TRUE(o.item.has_value()) << o.item.error().text();
    EXPECT_EQ(o.item->header.name, "IMG_0042.HEIC");
    EXPECT_FALSE(o.err) << o.err.text();
    EXPECT_EQ(o.content, content);
  }
}

// What the photo store relies on: by the time the content reader ends, every encrypted
// byte has been read through its hashing wrapper.
TEST(DecryptItem, SourceIsFullyReadWhenTheContentEnds) {
  struct Hashing final : base::Reader {
    explicit Hashing(std::string d) : s(std::move(d)) {}
    base::Result<size_t> Read(std::span<char> buf) override {
      auto n = s.Read(buf);
      if (n) h.Update(std::string_view(buf.data(), *n));
      return n;
    }
    base::StringReader s;
    base::Sha256 h;
  };
  auto k = Keys();
  std::string file = Item(*k, Content(700000));
  Hashing src(file);
  auto o = Open(src, *k);
  ASSERT_TRUE(o.item.has_value());
  ASSERT_FALSE(o.err) << o.err.text();
  EXPECT_EQ(src.h.FinalHex(), base::Sha256Hex(file)) << "read while the content reader lives";
}

TEST(DecryptItem, FromTheAgeTool) {
  QB_REQUIRE_PROGRAM("age");
  auto k = Keys();
  base::TempDir dir;
  std::string content = Content(200000);
  ASSERT_TRUE(
      base::WriteFile(dir.Join("env"), protocol::EncodeEnvelopeHeader(HeaderFor(content)) + content)
          .has_value());
  auto r =
      testutil::Run({"age", "-r", k->Recipient(), "-o", dir.Join("item.age"), dir.Join("env")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto o = Open(*base::ReadFile(dir.Join("item.age")), *k);
  ASSERT_TRUE(o.item.has_value()) << o.item.error().text();
  EXPECT_FALSE(o.err);
  EXPECT_EQ(o.content, content);
}

TEST(DecryptItem, Failures) {
  auto k = Keys();
  auto other = Keys();
  std::string content = Content(100);
  std::string item = Item(*k, content);

  auto wrong_key = Open(Item(*other, content), *k);
  ASSERT_FALSE(wrong_key.item.has_value());
  EXPECT_EQ(wrong_key.item.error(), crypto::ErrNotForThisKey());

  for (std::string junk : {std::string(), base::RandomString(5000), item.substr(0, 60)}) {
    auto o = Open(junk, *k);
    ASSERT_FALSE(o.item.has_value());
    EXPECT_TRUE(base::Is(o.item.error(), crypto::ErrCorruptCiphertext()));
    EXPECT_TRUE(base::Is(o.item.error(), age::ErrInvalidHeader())) << "the cause is kept";
    EXPECT_TRUE(o.item.error().text().starts_with("crypto: fichier chiffré corrompu: "));
  }
  std::string bad_mac = item;
  bad_mac[bad_mac.find("--- ") + 6] ^= 1;
  auto mac = Open(bad_mac, *k);
  ASSERT_FALSE(mac.item.has_value());
  EXPECT_TRUE(base::Is(mac.item.error(), crypto::ErrCorruptCiphertext()));

  auto other_id = Open(item, *k, "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  ASSERT_FALSE(other_id.item.has_value());
  EXPECT_TRUE(base::Is(other_id.item.error(), crypto::ErrItemIDMismatch()));
  EXPECT_EQ(other_id.item.error().text(), "crypto: item_id différent de celui annoncé: " + kItem +
                                              " au lieu de aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  auto no_check = Open(item, *k, "");
  ASSERT_TRUE(no_check.item.has_value());
  EXPECT_EQ(no_check.content, content);

  auto not_envelope = Open(Seal(k->Recipient(), "JPEG data, no envelope"), *k);
  ASSERT_FALSE(not_envelope.item.has_value());
  EXPECT_EQ(not_envelope.item.error(), protocol::ErrBadMagic());

  protocol::Header lying = HeaderFor(content);
  lying.sha256 = base::Sha256Hex("something else");
  auto hash = Open(Seal(k->Recipient(), protocol::EncodeEnvelopeHeader(lying) + content), *k);
  ASSERT_TRUE(hash.item.has_value());
  EXPECT_EQ(hash.content, content);
  EXPECT_EQ(hash.err, protocol::ErrHashMismatch());
}

TEST(DecryptItem, DamagedLaterChunkFailsInTheContentReader) {
  auto k = Keys();
  std::string content = Content(6 * 65536);
  std::string file = Item(*k, content);
  const size_t envelope = protocol::EncodeEnvelopeHeader(HeaderFor(content)).size();
  const size_t plain = envelope + content.size();
  const size_t chunks = (plain + 65535) / 65536;
  const size_t payload = file.size() - plain - 16 * chunks;  // after the header and nonce
  // Damage the fourth chunk: the first three decrypt and are handed out.
  file[payload + 3 * (65536 + 16) + 10] ^= 0x40;
  auto o = Open(file, *k);
  ASSERT_TRUE(o.item.has_value()) << o.item.error().text();
  EXPECT_TRUE(base::Is(o.err, age::ErrInvalidPayload())) << o.err.text();
  EXPECT_EQ(o.content.size(), 3 * 65536 - envelope);
  EXPECT_EQ(o.content, content.substr(0, o.content.size()));
}

TEST(DecryptItem, ReadFailureOfTheSourcePassesThrough) {
  static const base::Error boom = base::New("staging file unreadable");
  struct Failing final : base::Reader {
    explicit Failing(std::string d, size_t at) : s(std::move(d)), left(at) {}
    base::Result<size_t> Read(std::span<char> buf) override {
      if (left == 0) return base::Fail(boom);
      if (buf.size() > left) buf = buf.first(left);
      auto n = s.Read(buf);
      left -= *n;
      return n;
    }
    base::StringReader s;
    size_t left;
  };
  auto k = Keys();
  std::string file = Item(*k, Content(300000));
  Failing src(file, 200000);
  auto o = Open(src, *k);
  ASSERT_TRUE(o.item.has_value());
  EXPECT_EQ(o.err, boom);
}

}  // namespace
