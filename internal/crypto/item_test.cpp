// Item decryption: items made here and by the age tool, every failure it names, and
// damage that surfaces only when the content reader reaches it.
#include "crypto/item.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.h"
#include "base/file.h"
#include "crypto/errors.h"
#include "crypto/keys.h"
#include "crypto/testkeys_test.h"
#include "protocol/errors.h"
#include "testutil/testutil.h"

#ifdef _WIN32
#include "base/win.h"
#endif

namespace {

// The identifier every item made here carries, and the one the tests expect by default.
const std::string kItem = "3f2b8c1e-9d4a-4e7b-8a6c-0123456789ab";

// Content bytes that differ from any copy of themselves moved by a whole 65536-byte chunk. The
// i*31 term alone repeats every 256 bytes, and the i >> 9 term stretches the cycle to 131072
// bytes. For example, byte 0 is 0 while byte 65536 is 128, so a chunk handed out in the wrong
// place fails the comparison.
std::string Content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>(i * 31 + (i >> 9));
  return s;
}

// A header that truly describes `content`: its size and SHA-256 match. Tests that want a lying
// header change a field afterwards.
protocol::Header HeaderFor(std::string_view content, std::string id = kItem) {
  protocol::Header h;
  h.item_id = std::move(id);
  h.name = "IMG_0042.HEIC";
  h.size = static_cast<int64_t>(content.size());
  h.sha256 = base::Sha256Hex(content);
  h.mime = "image/heic";
  return h;
}

// Encrypts `plain` to one X25519 recipient and returns the whole age file. Close is what writes
// the final chunk, the one marked last.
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

// A well-formed item: the encoded envelope header followed by the content, sealed to the agent's
// own recipient.
std::string Item(const crypto::AgentKeys& k, std::string_view content) {
  return Seal(k.Recipient(),
              protocol::EncodeEnvelopeHeader(HeaderFor(content)) + std::string(content));
}

// `err` is the content reader's failure. `content` keeps what came out before it, so tests can
// check that a failing item handed out only true bytes.
struct Opened {
  base::Result<crypto::DecryptedItem> item;
  std::string content;
  base::Error err;
};

// Reads the content reader to its end or its first error, the way a caller of DecryptItem would.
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

// Holds the StringReader for the whole read, since DecryptItem's source must outlive the content
// reader.
Opened Open(std::string file, const crypto::AgentKeys& k, std::string_view expect = kItem) {
  base::StringReader src(std::move(file));
  return Open(src, k, expect);
}

using crypto::testing::Keys;

TEST(DecryptItem, OpensItemsOfEverySize) {
  auto k = Keys();
  // Empty content, content within one chunk, and content over several chunks whose last is partial
  // (5 * 65536 + 3).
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
  // Hashes each byte as the background thread pulls it. The comparison below holds only if the
  // source was read to its end before the content reader returned its end.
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
  // Checked while the item still exists. Once the content reader has ended, the background read is
  // stopped, so the hash is final here.
  EXPECT_EQ(src.h.FinalHex(), base::Sha256Hex(file)) << "read while the content reader lives";
}

// A file made by the external age command opens the same way as one made by Seal.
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

  // Keys from another Keys() call: the age header has no stanza for this agent.
  auto wrong_key = Open(Item(*other, content), *k);
  ASSERT_FALSE(wrong_key.item.has_value());
  EXPECT_EQ(wrong_key.item.error(), crypto::ErrNotForThisKey());

  // An empty file, random bytes, and a real item cut inside its age header all fail in DecryptItem
  // itself. The age error stays reachable through the wrapping.
  for (std::string junk : {std::string(), base::RandomString(5000), item.substr(0, 60)}) {
    auto o = Open(junk, *k);
    ASSERT_FALSE(o.item.has_value());
    EXPECT_TRUE(base::Is(o.item.error(), crypto::ErrCorruptCiphertext()));
    EXPECT_TRUE(base::Is(o.item.error(), age::ErrInvalidHeader())) << "the cause is kept";
    EXPECT_TRUE(o.item.error().text().starts_with("crypto: fichier chiffré corrompu: "));
  }
  std::string bad_mac = item;
  // Flips a bit in the header MAC that follows "--- ". age checks the MAC before any payload, so
  // DecryptItem fails instead of the content reader.
  bad_mac[bad_mac.find("--- ") + 6] ^= 1;
  auto mac = Open(bad_mac, *k);
  ASSERT_FALSE(mac.item.has_value());
  EXPECT_TRUE(base::Is(mac.item.error(), crypto::ErrCorruptCiphertext()));

  // The message names the identifier found first, then the one expected.
  auto other_id = Open(item, *k, "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  ASSERT_FALSE(other_id.item.has_value());
  EXPECT_TRUE(base::Is(other_id.item.error(), crypto::ErrItemIDMismatch()));
  EXPECT_EQ(other_id.item.error().text(), "crypto: item_id différent de celui annoncé: " + kItem +
                                              " au lieu de aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  // An empty expectation skips the check; the content still comes out whole.
  auto no_check = Open(item, *k, "");
  ASSERT_TRUE(no_check.item.has_value());
  EXPECT_EQ(no_check.content, content);

  // The payload decrypts but does not begin with the envelope magic, so the envelope header read
  // fails.
  auto not_envelope = Open(Seal(k->Recipient(), "JPEG data, no envelope"), *k);
  ASSERT_FALSE(not_envelope.item.has_value());
  EXPECT_EQ(not_envelope.item.error(), protocol::ErrBadMagic());

  protocol::Header lying = HeaderFor(content);
  lying.sha256 = base::Sha256Hex("something else");
  // Every content byte is handed out, and only the end reports the mismatch: the content is good
  // only once the reader ends without error.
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
  // Each plaintext chunk gains a 16-byte tag, so subtracting the plaintext and its tags from the
  // file size leaves the payload's start.
  const size_t payload = file.size() - plain - 16 * chunks;  // after the header and nonce
  // Damage the fourth chunk: the first three decrypt and are handed out.
  file[payload + 3 * (65536 + 16) + 10] ^= 0x40;
  auto o = Open(file, *k);
  ASSERT_TRUE(o.item.has_value()) << o.item.error().text();
  EXPECT_TRUE(base::Is(o.err, age::ErrInvalidPayload())) << o.err.text();
  // Three decrypted chunks minus the envelope header bytes at their front.
  EXPECT_EQ(o.content.size(), 3 * 65536 - envelope);
  EXPECT_EQ(o.content, content.substr(0, o.content.size()));
}

// The source fails after a fixed number of bytes, past the headers, so the failure can surface
// only from the content reader.
TEST(DecryptItem, ReadFailureOfTheSourcePassesThrough) {
  static const base::Error boom = base::New("staging file unreadable");
  struct Failing final : base::Reader {
    explicit Failing(std::string d, size_t at) : s(std::move(d)), left(at) {}
    base::Result<size_t> Read(std::span<char> buf) override {
      if (left == 0) return base::Fail(boom);
      // Shortens the read so exactly `left` bytes are given before the failure.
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
  // 200000 bytes is inside a 300000-byte item, past both headers.
  Failing src(file, 200000);
  auto o = Open(src, *k);
  ASSERT_TRUE(o.item.has_value());
  // Compared by equality: the source's own error comes through unwrapped.
  EXPECT_EQ(o.err, boom);
}

}  // namespace

// ---- Opening from the file, every step on its own thread ---------------------------

struct FromFile {
  base::Error start;  // Start's failure
  std::string content;
  base::Error err;  // Next's failure
  // Taken from ReadError after Start or Next has already stopped the steps.
  base::Error read_err;
  std::string enc_sha256;  // once the content ended
};

// The ItemFile counterpart of Open, recording the same outcomes so the two paths can be compared.
FromFile OpenFromFile(const std::string& path, const crypto::AgentKeys& k,
                      std::string_view expect = kItem) {
  auto fd = base::OpenFile(path, O_RDONLY);
  EXPECT_TRUE(fd.has_value());
  // Declared after the file handle, so it is destroyed first. Its destructor stops the threads
  // while the descriptor is still open.
  crypto::ItemFile item(fd->get(), path);
  const age::Identity* ids[] = {&k.Age()};
  FromFile f;
  if (auto st = item.Start(ids, expect); !st) {
    f.start = st.error();
  } else {
    for (;;) {
      auto piece = item.Next();
      if (!piece) {
        f.err = piece.error();
        break;
      }
      // An empty piece is the end, and only then is EncryptedSha256 complete.
      if (piece->empty()) {
        f.enc_sha256 = item.EncryptedSha256();
        break;
      }
      f.content.append(piece->data(), piece->size());
    }
  }
  f.read_err = item.ReadError();
  return f;
}

// Absent errors become empty text, so comparisons treat "no failure" like any other message.
std::string Text(const base::Error& e) {
  return e ? e.text() : "";
}

// The file opened through the buffer ring gives what the reader gives, byte for byte
// and failure for failure, at every boundary of chunks and buffers and wherever the
// damage lies; what it hands out before a failure is always true content.
TEST(ItemFile, GivesWhatTheReaderGives) {
  auto k = Keys();
  base::TempDir dir;
  // The encoded envelope header's length, which chunkAt and chunks add to the content size.
  const size_t envelope = protocol::EncodeEnvelopeHeader(HeaderFor("")).size();
  // kEnc is an encrypted chunk: 65536 bytes plus its 16-byte tag. kSlot is the plaintext of the
  // eight chunks one buffer holds.
  constexpr size_t kChunk = 65536, kEnc = 65536 + 16, kSlot = 8 * kChunk;
  // The file's offset of chunk i of a file made by Item.
  auto chunkAt = [&](const std::string& file, size_t content, size_t i) {
    const size_t plain = envelope + content;
    // Empty plaintext still makes one chunk, the empty last one.
    const size_t chunks = plain == 0 ? 1 : (plain + kChunk - 1) / kChunk;
    // With two chunks, for example, chunk 1 starts one kEnc past the first payload byte.
    return file.size() - plain - 16 * chunks + i * kEnc;
  };
  auto chunks = [&](size_t content) { return (envelope + content + kChunk - 1) / kChunk; };
  struct Case {
    std::string name;
    size_t content;
    std::function<void(std::string&, size_t)> spoil;  // of the file, given the content size
    std::string expect = kItem;
  };
  // Flips a bit ten bytes into chunk which(n), inside its ciphertext, so that chunk fails
  // authentication.
  auto flip = [&](auto which) {
    return [=](std::string& f, size_t n) { f[chunkAt(f, n, which(n)) + 10] ^= 0x40; };
  };
  // The sizes land on chunk and buffer boundaries. "exactly one buffer" fills eight chunks, and
  // one more byte spills into a ninth in the second buffer, where chunk 8 is the first.
  std::vector<Case> cases = {
      {"empty content", 0, nullptr},
      {"one byte", 1, nullptr},
      {"exactly one chunk", kChunk - envelope, nullptr},
      {"exactly one buffer", kSlot - envelope, nullptr},
      {"one buffer and a byte", kSlot - envelope + 1, nullptr},
      {"three buffers and some", 3 * kSlot + 12345, nullptr},
      {"another item's header", 1000, nullptr, "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"},
      {"first chunk damaged", 3 * kSlot, flip([](size_t) { return 0; })},
      {"middle chunk damaged", 3 * kSlot, flip([&](size_t n) { return chunks(n) / 2; })},
      {"last chunk damaged", 3 * kSlot, flip([&](size_t n) { return chunks(n) - 1; })},
      {"first chunk of the second buffer damaged", 3 * kSlot, flip([](size_t) { return 8; })},
      {"last tag damaged", 2 * kSlot + 99, [](std::string& f, size_t) { f.back() ^= 1; }},
      {"last chunk missing", 2 * kSlot + 99,
       [&](std::string& f, size_t n) { f.resize(chunkAt(f, n, chunks(n) - 1)); }},
      {"cut at a buffer's end", 2 * kSlot,
       [&](std::string& f, size_t n) { f.resize(chunkAt(f, n, 8)); }},
      {"cut within a chunk", 2 * kSlot,
       [&](std::string& f, size_t n) { f.resize(chunkAt(f, n, 5) + 999); }},
      {"a byte after the end", 5000, [](std::string& f, size_t) { f.push_back('x'); }},
      {"a chunk after the end", kSlot - envelope,
       [&](std::string& f, size_t) { f += std::string(f.end() - kEnc, f.end()); }},
      {"the header cut short", 0,
       [&](std::string& f, size_t) {
         // Only 30 bytes of an envelope header: the header never completes.
         f = Seal(k->Recipient(), protocol::EncodeEnvelopeHeader(HeaderFor("")).substr(0, 30));
       }},
      {"no envelope", 0,
       [&](std::string& f, size_t) { f = Seal(k->Recipient(), "JPEG data, no envelope"); }},
      {"content shorter than its header says", 70000,
       [&](std::string& f, size_t) {
         std::string c = Content(70000);
         protocol::Header h = HeaderFor(c);
         // One byte more is announced than the content has, so the end finds bytes missing.
         h.size += 1;
         f = Seal(k->Recipient(), protocol::EncodeEnvelopeHeader(h) + c);
       }},
      {"content longer than its header says", 70000,
       [&](std::string& f, size_t) {
         std::string c = Content(70000);
         // The header announces one byte less than the content, so the last byte is too many.
         protocol::Header h = HeaderFor(c.substr(0, 69999));
         f = Seal(k->Recipient(), protocol::EncodeEnvelopeHeader(h) + c);
       }},
      {"content with another hash", 70000,
       [&](std::string& f, size_t) {
         std::string c = Content(70000);
         protocol::Header h = HeaderFor(c);
         h.sha256 = base::Sha256Hex("else");
         f = Seal(k->Recipient(), protocol::EncodeEnvelopeHeader(h) + c);
       }},
      {"sealed for another agent", 100,
       [&](std::string& f, size_t) { f = Item(*Keys(), Content(100)); }},
      {"not an age file", 0, [](std::string& f, size_t) { f = base::RandomString(5000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = Content(c.content);
    std::string file = Item(*k, content);
    // Some spoilers replace the whole file; they still receive the content size.
    if (c.spoil) c.spoil(file, c.content);
    const std::string path = dir.Join("item.age");
    ASSERT_TRUE(base::WriteFile(path, file).has_value());

    // DecryptItem's reader is the reference for every case.
    auto want = Open(file, *k, c.expect);
    FromFile got = OpenFromFile(path, *k, c.expect);
    // Start must fail exactly when DecryptItem fails, with the same text.
    EXPECT_EQ(Text(got.start), want.item ? "" : Text(want.item.error()));
    EXPECT_EQ(Text(got.err), Text(want.err));
    // The file itself always reads; every failure here comes from its contents.
    EXPECT_FALSE(got.read_err);
    // Whatever came out before a failure is a prefix of the true content.
    EXPECT_EQ(got.content, content.substr(0, got.content.size())) << "only true content";
    if (want.item && !want.err) {
      EXPECT_EQ(got.content, want.content);
      // The encrypted hash covers every byte of the file, including those read along with the age
      // header.
      EXPECT_EQ(got.enc_sha256, base::Sha256Hex(file));
    }
    // Apart from size and hash checks at the end, a failure can only come from a chunk that did
    // not authenticate or from the chunk sequence.
    if (got.err && !base::Is(got.err, protocol::ErrSizeMismatch()) &&
        !base::Is(got.err, protocol::ErrHashMismatch())) {
      // Damage stops the content before the chunk it lies in.
      EXPECT_TRUE(base::Is(got.err, age::ErrInvalidPayload())) << got.err.text();
    }
  }
}

// A path that opens for reading but whose reads fail: a folder on Linux; on Windows,
// where a folder does not open as a file, a file another handle holds locked whole.
class Unreadable {
 public:
  explicit Unreadable(const base::TempDir& dir) : path_(dir.Join("unreadable")) {
#ifdef _WIN32
    EXPECT_TRUE(base::WriteFile(path_, std::string(4096, 'x')).has_value());
    // Opened with full sharing, so that ItemFile's own open still succeeds.
    lock_ = base::WinHandle(CreateFileW(base::WidePath(path_).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
    OVERLAPPED ov{};
    // MAXDWORD in both halves locks the whole byte range, so reads through other handles fail.
    EXPECT_TRUE(LockFileEx(lock_.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &ov));
#else
    // A directory opens read-only, but reading it fails with EISDIR.
    EXPECT_TRUE(base::MkdirAll(path_, 0700).has_value());
#endif
  }
  const std::string& path() const {
    return path_;
  }

 private:
  std::string path_;
#ifdef _WIN32
  base::WinHandle lock_;
#endif
};

TEST(ItemFile, AReadFailureIsKept) {
  if (testutil::UnderWine())
    GTEST_SKIP() << "Wine's ReadFile ignores the byte ranges LockFileEx locks: no file that "
                    "opens fails its reads there";
  auto k = Keys();
  base::TempDir dir;
  Unreadable unreadable(dir);
  FromFile f = OpenFromFile(unreadable.path(), *k);
  // The read failure is recorded even though Start has already failed.
  ASSERT_TRUE(f.read_err);
  EXPECT_EQ(f.read_err.text().find("read"), 0u) << f.read_err.text();
  // Start fails as a consequence: the age header could not be read.
  EXPECT_TRUE(f.start);
}
