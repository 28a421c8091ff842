// Checks the catalogue files themselves: complete rows, no duplicate key, and
// translations that keep every verb of the French format.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "i18n/i18n.h"

namespace i18n {
namespace {

// One conversion reduced to what a translation must keep: the 0-based argument it reads and its
// flags, precision and verb letter. The ordering and equality let two lists be compared as sorted
// multisets, so a translation may move its verbs.
struct Verb {
  int index;          // argument position the verb shows
  std::string shape;  // flags, precision and verb letter (widths may differ)
  bool operator<(const Verb& o) const {
    return std::tie(index, shape) < std::tie(o.index, o.shape);
  }
  bool operator==(const Verb& o) const { return index == o.index && shape == o.shape; }
};

// Each verb takes the next implicit position unless a [n] index resets it to n-1, and later verbs
// count on from there. For example, "%[2]d %[1]s" gives {1,"d"} and {0,"s"}, which after sorting
// equals "%s %d".
std::vector<Verb> Verbs(std::string_view f) {
  std::vector<Verb> out;
  int next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    if (i + 1 < f.size() && f[i + 1] == '%') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    std::string flags;
    while (j < f.size() && std::string_view("+-# 0").find(f[j]) != std::string_view::npos)
      flags += f[j++];
    // Called both before the width and after the precision, because an [n] index may stand in
    // either place.
    auto index = [&] {
      if (j < f.size() && f[j] == '[') {
        size_t k = f.find(']', j);
        next = std::stoi(std::string(f.substr(j + 1, k - j - 1))) - 1;
        j = k + 1;
      }
    };
    index();
    while (j < f.size() && (std::isdigit(static_cast<unsigned char>(f[j])) || f[j] == '*'))
      ++j;
    std::string prec;
    if (j < f.size() && f[j] == '.') {
      prec += f[j++];
      while (j < f.size() && std::isdigit(static_cast<unsigned char>(f[j])))
        prec += f[j++];
    }
    index();
    // A '%' whose flags, width or precision run to the end of the text has no verb letter and ends
    // the scan.
    if (j >= f.size()) break;
    out.push_back({next++, flags + prec + f[j]});
    i = j;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The French text is the lookup key, so every row needs it and it must be unique. English alone
// may be empty, and lookups then fall back to the French.
TEST(CatalogTest, RowsAreCompleteAndUnique) {
  std::set<std::string_view> keys;
  ASSERT_FALSE(CatalogRows().empty());
  for (const auto& r : CatalogRows()) {
    SCOPED_TRACE(std::string(r.file) + ": " + std::string(r.fr));
    EXPECT_FALSE(r.fr.empty());
    EXPECT_FALSE(r.de.empty());
    EXPECT_FALSE(r.es.empty());
    EXPECT_FALSE(r.it.empty());
    EXPECT_TRUE(keys.insert(r.fr).second) << "duplicate key";
  }
}

TEST(CatalogTest, TranslationsKeepTheVerbs) {
  for (const auto& r : CatalogRows()) {
    auto want = Verbs(r.fr);
    for (auto [lang, text] : {std::pair{"en", r.en}, {"de", r.de}, {"es", r.es}, {"it", r.it}}) {
      // An empty English text is simply absent from the English table, so there is nothing to
      // compare.
      if (text.empty()) continue;
      EXPECT_EQ(Verbs(text), want) << r.file << " " << lang << ": " << r.fr << " -> " << text;
    }
  }
}

TEST(CatalogTest, VerbParserSeesIndexes) {
  // A translation that reorders its arguments must name them by index.
  EXPECT_EQ(Verbs("%s %d"), Verbs("%[2]d %[1]s"));
  EXPECT_NE(Verbs("%d %s"), Verbs("%[2]d %[1]s"));
  // Same verbs in a different order without indexes would feed the arguments to the wrong verbs.
  EXPECT_NE(Verbs("%s %d"), Verbs("%d %s"));
  EXPECT_EQ(Verbs("100%% %q"), Verbs("%q"));
}

}  // namespace
}  // namespace i18n
