// Runs the shared age test vectors (testdata/age-vectors) through the reader: each file
// names the one outcome decryption must give and the SHA-256 of every plaintext byte
// the reader may release, even when it fails later.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <map>

#include "age/age.h"
#include "age/armor.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"

namespace {

// Every vector is one file in this directory under the QB_TESTDATA root.
const std::string kDir = std::string(QB_TESTDATA) + "/age-vectors";

// One vector: the header fields parsed by Load, plus the age file bytes that follow them.
struct Vector {
  // The label Outcome must return for this vector.
  std::string expect;
  std::string payload;  // hex; empty when the file gives none
  std::vector<std::string> identities;
  std::vector<std::string> passphrases;
  bool armored = false;
  bool compressed = false;
  // Set by any header key Load does not know; the test then skips the vector.
  bool unknown_key = false;
  std::string file;
};

// The header is "key: value" lines up to the first empty line, and everything after that line is
// the file. The keys "file key" and "comment" are accepted and ignored.
Vector Load(const std::string& name) {
  auto text = base::ReadFile(base::JoinPath(kDir, name));
  EXPECT_TRUE(text.has_value()) << name;
  Vector v;
  size_t pos = 0;
  while (true) {
    size_t nl = text->find('\n', pos);
    std::string line = text->substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) break;
    auto [key, value, ok] = base::Cut(line, ": ");
    EXPECT_TRUE(ok) << name << ": " << line;
    if (key == "expect")
      v.expect = value;
    else if (key == "payload")
      v.payload = value;
    else if (key == "identity")
      v.identities.emplace_back(value);
    else if (key == "passphrase")
      v.passphrases.emplace_back(value);
    else if (key == "armored")
      v.armored = value == "yes";
    else if (key == "compressed")
      v.compressed = value == "zlib";
    else if (key != "file key" && key != "comment")
      v.unknown_key = true;
  }
  v.file = text->substr(pos);
  return v;
}

// Inflates a whole zlib stream into memory 64 KiB at a time. The loop ends on Z_STREAM_END or on
// an error, which the EXPECT inside reports.
std::string Inflate(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    EXPECT_TRUE(rc == Z_OK || rc == Z_STREAM_END) << rc;
    // Appends only what this call wrote: the buffer size minus the space still free.
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  return out;
}

// Maps an error to the vocabulary of the vector files. The checks run in this order, so an error
// that matches more than one sentinel gets the first label. An error that matches none shows its
// text.
std::string Outcome(const base::Error& err) {
  if (!err) return "success";
  if (base::Is(err, age::ErrInvalidArmor())) return "armor failure";
  if (base::Is(err, age::ErrNoIdentityMatch())) return "no match";
  if (base::Is(err, age::ErrBadHeaderMAC())) return "HMAC failure";
  if (base::Is(err, age::ErrInvalidHeader())) return "header failure";
  if (base::Is(err, age::ErrInvalidPayload())) return "payload failure";
  return "unclassified: " + err.text();
}

// Every directory entry except README.md is a vector. An unreadable directory yields no names, and
// DirectoryIsThere then fails.
std::vector<std::string> VectorNames() {
  std::vector<std::string> names;
  auto entries = base::ReadDir(kDir);
  if (!entries) return names;
  for (const auto& e : *entries) {
    if (e.name != "README.md") names.push_back(e.name);
  }
  return names;
}

class AgeVector : public ::testing::TestWithParam<std::tuple<std::string, size_t>> {};

TEST_P(AgeVector, GivesExpectedOutcomeAndReleasedBytes) {
  const auto& [name, step] = GetParam();
  Vector v = Load(name);
  if (v.unknown_key) GTEST_SKIP() << "unknown key in " << name;
  // X25519 identities are Bech32 with hrp "AGE-SECRET-KEY-" and separator '1'. Any other identity
  // string skips the vector.
  for (const auto& id : v.identities) {
    if (!id.starts_with("AGE-SECRET-KEY-1")) GTEST_SKIP() << "post-quantum identity: unsupported";
  }
  // owned keeps the identities alive, because Decrypt receives raw pointers through ids.
  std::vector<std::unique_ptr<age::Identity>> owned;
  for (const auto& id : v.identities) {
    auto parsed = age::X25519Identity::Parse(id);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    owned.push_back(std::make_unique<age::X25519Identity>(std::move(*parsed)));
  }
  for (const auto& p : v.passphrases) {
    auto id = age::ScryptIdentity::New(p);
    ASSERT_TRUE(id.has_value());
    owned.push_back(std::make_unique<age::ScryptIdentity>(std::move(*id)));
  }
  std::vector<const age::Identity*> ids;
  for (const auto& o : owned)
    ids.push_back(o.get());

  // Compressed vectors are inflated before reading. The armor reader is built in every case but
  // read only for armored vectors.
  base::StringReader raw(v.compressed ? Inflate(v.file) : v.file, step);
  age::ArmorReader armor(raw);
  base::Reader& src = v.armored ? static_cast<base::Reader&>(armor) : raw;

  base::Sha256 released;
  base::Error err;
  // A failure can come from Decrypt itself or from a later Read; in the later case the bytes
  // released before it are already hashed.
  auto r = age::Decrypt(src, ids);
  if (!r) {
    err = r.error();
  } else {
    std::string buf(step == 1 ? 1000 : 70000, '\0');
    while (true) {
      // Read returns the count of bytes released, 0 at the end, or an error. Each released chunk
      // is hashed before the next Read, so the digest covers exactly what came out before any
      // failure.
      auto n = (*r)->Read(buf);
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      released.Update(std::string_view(buf.data(), *n));
    }
  }
  EXPECT_EQ(Outcome(err), v.expect) << name << ": " << err.text();
  // Vectors without a payload line check only the outcome.
  if (!v.payload.empty()) {
    EXPECT_EQ(released.FinalHex(), v.payload) << name;
  }
}

std::string Name(const ::testing::TestParamInfo<AgeVector::ParamType>& info) {
  const auto& [name, step] = info.param;
  // gtest parameter names may hold only letters, digits and underscores, so '-' is replaced. The
  // bytewise run gets a suffix so the two names stay distinct.
  return base::ReplaceAll(name, "-", "_") + (step == 1 ? "_bytewise" : "");
}

// Whole reads and byte-at-a-time reads of every vector.
INSTANTIATE_TEST_SUITE_P(Vectors, AgeVector,
                         ::testing::Combine(::testing::ValuesIn(VectorNames()),
                                            ::testing::Values(size_t{1} << 20, size_t{1})),
                         Name);

TEST(AgeVectors, DirectoryIsThere) {
  // An empty or missing directory would instantiate no vector tests at all; this count turns that
  // into a failure.
  EXPECT_GT(VectorNames().size(), 100u);
}

}  // namespace
