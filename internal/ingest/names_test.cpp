// Name rules: tables of names phones send and what the store makes of them.
#include "ingest/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ingest {
namespace {

std::string Rep(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

struct Case {
  std::string in;
  std::string want;
};

TEST(NamesTest, SanitizeName) {
  const std::vector<Case> cases = {
      {"IMG_0001.JPG", "IMG_0001.JPG"},
      {"a:b?.jpg", "a_b_.jpg"},
      {"<>|*\"/\\.png", "_______.png"},
      {"con.jpg", "_con.jpg"},
      {"COM1", "_COM1"},
      {"Lpt9.JPG", "_Lpt9.JPG"},
      {"nul.tar.gz", "_nul.tar.gz"},  // judged before the first dot
      {"con .jpg", "_con .jpg"},      // trailing spaces of that part do not count
      {"aux", "_aux"},
      {"COM10.jpg", "COM10.jpg"},
      {"console.jpg", "console.jpg"},
      {"COM0.jpg", "COM0.jpg"},
      {".hidden.jpg", "_hidden.jpg"},
      {"..jpg", "_.jpg"},
      {"", "photo"},
      {". . .", "photo"},
      {"..", "photo"},
      {"   ", "photo"},
      {"  name.jpg. . ", "name.jpg"},
      {std::string("a\0b\x1f\x7f.jpg", 9), "a_b__.jpg"},
      {"c1\xc2\x85\xc2\x9f.jpg", "c1__.jpg"},        // U+0085, U+009F
      {"\xc2\xa0nbsp.jpg", "\xc2\xa0nbsp.jpg"},      // U+00A0 is not a control
      {"\xff\xfe.jpg", "__.jpg"},                    // each invalid byte
      {"\xc3\xa9\xe9t\xc3.jpg", "\xc3\xa9_t_.jpg"},  // é, bad byte, t, cut é
      {"\xef\xbf\xbd.jpg", "_.jpg"},                 // U+FFFD itself
      {"\xe2\x82.jpg", "__.jpg"},                    // truncated sequence
      {"photo.", "photo"},
      {"Été à Noël.heic", "Été à Noël.heic"},
      // A cut on a character boundary: 1 + 2*150 bytes of stem, room for 176.
      {"a" + Rep("é", 150) + ".jpg", "a" + Rep("é", 87) + ".jpg"},
      // A cut that ends in spaces drops them.
      {Rep("x", 170) + Rep(" ", 10) + Rep("y", 120) + ".jpg", Rep("x", 170) + ".jpg"},
      // An extension over 16 bytes stays in the stem and is cut with it.
      {Rep("a", 230) + "." + Rep("b", 19), Rep("a", 180)},
      {"short." + Rep("e", 19), "short." + Rep("e", 19)},
      // 16 bytes of extension are kept.
      {Rep("a", 300) + "." + Rep("b", 15), Rep("a", 164) + "." + Rep("b", 15)},
      // A cut that leaves only a device name is caught too.
      {"CON" + Rep(" ", 200) + "x.jpg", "_CON.jpg"},
      // A device name at the front of a long name, cut to make room for the "_".
      {"con." + Rep("a", 300) + ".jpg", "_con." + Rep("a", 171) + ".jpg"},
  };
  for (const auto& c : cases) {
    std::string got = SanitizeName(c.in);
    EXPECT_EQ(got, c.want) << "in: " << c.in;
    EXPECT_LE(got.size(), 180u) << "in: " << c.in;
  }
}

TEST(NamesTest, SanitizeDirName) {
  const std::vector<Case> cases = {
      {"Vacances", "Vacances"},
      {"nul.txt", "_nul.txt"},
      {"aux", "_aux"},
      {"Con .d", "_Con .d"},
      {"nul.tar.gz", "_nul.tar.gz"},
      {"CONSOLE", "CONSOLE"},
      {"", "_"},
      {".", "_"},
      {"..", "_"},
      {". .", "_"},
      {".config", "_config"},
      {"a<b>", "a_b_"},
      {"  trim me . ", "trim me"},
      {Rep("é", 100), Rep("é", 90)},
      {Rep("x", 179) + ". " + Rep("y", 5), Rep("x", 179)},
      {"\xff", "_"},
  };
  for (const auto& c : cases) {
    std::string got = sanitizeDirName(c.in);
    EXPECT_EQ(got, c.want) << "in: " << c.in;
    EXPECT_LE(got.size(), 181u);
  }
}

TEST(NamesTest, AlbumDirs) {
  struct AlbumCase {
    std::string in;
    std::vector<std::string> want;
  };
  const std::vector<AlbumCase> cases = {
      {"", {}},
      {"Vacances/Été 2024", {"Vacances", "Été 2024"}},
      {"a/../b", {"a", "_", "b"}},
      {"/x/", {"_", "x", "_"}},
      {"a//b", {"a", "_", "b"}},
      {"..", {"_"}},
      {"a\\..\\b", {"a_.._b"}},
      {"con/Noël", {"_con", "Noël"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(albumDirs(c.in), c.want) << "in: " << c.in;
}

TEST(NamesTest, FolderName) {
  const std::vector<Case> cases = {
      {"Pixel 8", "Pixel 8"},
      {"  Pixel 8\t ", "Pixel 8"},
      {"\xc2\xa0Pixel\xe3\x80\x80", "Pixel"},  // no-break and ideographic spaces
      {"supprimées du téléphone", "supprimées du téléphone (téléphone)"},
      {"SUPPRIMÉES DU TÉLÉPHONE", "SUPPRIMÉES DU TÉLÉPHONE (téléphone)"},
      {"Supprimées du téléphone.", "Supprimées du téléphone (téléphone)"},
      {"Supprimées du téléphone 2", "Supprimées du téléphone 2"},
      {"iPhone de Zoé: perso", "iPhone de Zoé_ perso"},
      {"   ", "_"},
      {"COM3", "_COM3"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FolderName(c.in), c.want) << "in: " << c.in;
}

TEST(NamesTest, TruncateUTF8) {
  struct TruncCase {
    std::string in;
    int n;
    std::string want;
  };
  const std::vector<TruncCase> cases = {
      {"abc", 0, ""},      {"abc", -1, ""},
      {"abc", 3, "abc"},   {"ab. ", 10, "ab. "},  // fits: unchanged, nothing trimmed
      {"ab. cd", 4, "ab"}, {"été", 2, "é"},
      {"été", 1, ""},  // inside the first é: moves back to the start
      {"été", 4, "ét"},    {"été", 5, "été"},
      {"a€b", 3, "a"},  // the cut falls inside the three bytes of €
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncateUTF8(c.in, c.n), c.want) << c.in << " " << c.n;
  }
}

TEST(NamesTest, WithSuffix) {
  struct SuffixCase {
    std::string in;
    int n;
    std::string want;
  };
  const std::vector<SuffixCase> cases = {
      {"IMG.jpg", 2, "IMG (2).jpg"}, {"archive.tar.gz", 3, "archive.tar (3).gz"},
      {"README", 2, "README (2)"},   {"IMG_0001.jpg", 99999, "IMG_0001 (99999).jpg"},
      {".hidden", 2, " (2).hidden"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(withSuffix(c.in, c.n), c.want);
}

TEST(NamesTest, ReservedNames) {
  for (const char* yes : {"CON", "prn", "Aux", "nul", "COM1", "com9", "LPT1", "lpt9", "nul.txt",
                          "NUL.tar.gz", "con .jpg", "con  ", "CON."}) {
    EXPECT_TRUE(isReservedName(yes)) << yes;
  }
  for (const char* no :
       {"", "CONS", "COM", "COM0", "COM10", "LPT", " CON", "xnul.txt", "CON_", "_CON"}) {
    EXPECT_FALSE(isReservedName(no)) << no;
  }
}

}  // namespace
}  // namespace ingest
