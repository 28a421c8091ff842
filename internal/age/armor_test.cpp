// ASCII armor: line layout of what is written, round trips at line boundaries, and
// armored files exchanged with the age tool.
#include "age/armor.h"

#include <gtest/gtest.h>

#include "age/age.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "testutil/testutil.h"

namespace {

// Writes data into an ArmorWriter in slices of at most `piece` bytes and then closes it, so the
// writer's buffering across Write calls is exercised; each call must succeed.
std::string Armor(std::string_view data, size_t piece) {
  base::StringWriter out;
  age::ArmorWriter w(out);
  for (size_t i = 0; i < data.size(); i += piece) {
    EXPECT_TRUE(w.Write(data.substr(i, piece)).has_value());
  }
  EXPECT_TRUE(w.Close().has_value());
  return out.str();
}

TEST(Armor, LayoutAndRoundTrip) {
  // Sizes sit on line boundaries: 47 bytes give one short line, 48 one full 64-column line, 49 a
  // full line plus a 4-column one, and 3072 (48 * 64) reach the writer's flush threshold exactly.
  for (size_t n :
       {size_t{1}, size_t{47}, size_t{48}, size_t{49}, size_t{48 * 64}, size_t{100000}}) {
    SCOPED_TRACE(n);
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i)
      data[i] = static_cast<char>(i * 7);
    std::string text = Armor(data, 1000);
    // The text ends with "\n", so splitting leaves an empty last element and the end marker second
    // to last; the smallest file is begin, one data line, end and that empty element.
    auto lines = base::Split(text, "\n");
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), "-----BEGIN AGE ENCRYPTED FILE-----");
    EXPECT_EQ(lines[lines.size() - 2], "-----END AGE ENCRYPTED FILE-----");
    EXPECT_EQ(lines.back(), "");
    for (size_t i = 1; i + 2 < lines.size(); ++i) {
      EXPECT_LE(lines[i].size(), 64u);
      EXPECT_FALSE(lines[i].empty());
      // Every data line but the last is full; the reader relies on this, taking a short line as
      // the last one.
      if (i + 3 < lines.size()) {
        EXPECT_EQ(lines[i].size(), 64u) << "only the last line is short";
      }
    }
    base::StringReader src(text);
    age::ArmorReader r(src);
    auto back = base::ReadAll(r, 1 << 20, base::New("too large"));
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, data);
  }
}

TEST(Armor, RefusesWhatIsNotArmor) {
  std::string good = Armor("some bytes of an age file", 100);
  // "" fails at end of input; the 2000 spaces share the begin marker's line, so the 1032-byte line
  // limit refuses it; the 100 Q's make a line past 64 columns; the cut file ends in a partial
  // closing line, whose failure comes only after the decoded bytes.
  const std::string cases[] = {
      "",
      "age-encryption.org/v1\n",         // a binary file
      good.substr(0, good.size() - 10),  // end marker cut
      good + "x",                        // trailing garbage
      std::string(2000, ' ') + good,     // too much leading white space
      good.substr(0, 35) + std::string(100, 'Q') + "\n" + good.substr(35),  // long line
  };
  for (const auto& c : cases) {
    base::StringReader src(c);
    age::ArmorReader r(src);
    auto all = base::ReadAll(r, 1 << 20, base::New("too large"));
    ASSERT_FALSE(all.has_value()) << base::Quote(c);
    EXPECT_TRUE(base::Is(all.error(), age::ErrInvalidArmor())) << all.error().text();
  }
}

TEST(Armor, FilesExchangedWithAge) {
  QB_REQUIRE_PROGRAM("age");
  base::TempDir dir;
  auto id = age::X25519Identity::Generate();
  std::string plain(200000, 'z');
  ASSERT_TRUE(base::WriteFile(dir.Join("plain"), plain).has_value());
  auto res = testutil::Run(
      {"age", "-a", "-r", id.Recipient().String(), "-o", dir.Join("a.age"), dir.Join("plain")});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  base::StringReader raw(*base::ReadFile(dir.Join("a.age")));
  age::ArmorReader armor(raw);
  const age::Identity* ids[] = {&id};
  auto r = age::Decrypt(armor, ids);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  auto got = base::ReadAll(**r, 1 << 20, base::New("too large"));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, plain);

  // Armored here, decrypted by age.
  base::StringWriter out;
  age::ArmorWriter aw(out);
  auto rc = id.Recipient();
  const age::Recipient* rs[] = {&rc};
  auto w = age::Encrypt(aw, rs);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Write(plain).has_value());
  ASSERT_TRUE((*w)->Close().has_value());
  // Order matters: closing the encrypting writer flushes its last bytes into aw, and aw refuses
  // writes once closed.
  ASSERT_TRUE(aw.Close().has_value());
  ASSERT_TRUE(base::WriteFile(dir.Join("b.age"), out.str()).has_value());
  ASSERT_TRUE(base::WriteFile(dir.Join("key.txt"), id.String() + "\n", 0600).has_value());
  auto dec = testutil::Run(
      {"age", "-d", "-i", dir.Join("key.txt"), "-o", dir.Join("out"), dir.Join("b.age")});
  ASSERT_EQ(dec.exit_code, 0) << dec.err;
  EXPECT_EQ(*base::ReadFile(dir.Join("out")), plain);
}

}  // namespace
