// The badge painter's pixels, its PNG and ICO read back by real tools, and the
// dsm-icons command run as the built program.
#include "agent/badge.h"

#include <gtest/gtest.h>

#include "agent/testprog_test.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace agent {
namespace {

using testing::runProgram;

// Reads pixel (x, y) from an n-wide buffer laid out as badgePixels lays it out: row by row, four
// bytes per pixel.
rgba pixel(const std::vector<uint8_t>& px, int n, int x, int y) {
  const uint8_t* p = &px[(static_cast<size_t>(y) * n + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

constexpr rgba kWhite{255, 255, 255, 255};
// Pixels outside the rounded square keep this value, because badgePixels starts from an all-zero
// buffer.
constexpr rgba kClear{0, 0, 0, 0};

TEST(BadgeTest, CornersBarRingAndLensAtThirtyTwoPixels) {
  const auto px = badgePixels(colorWarning, 32);
  // Transparent pixels at each end of a row: three, two, one, then none.
  for (int y = 0; y < 32; ++y) {
    // edge counts rows from the nearer top or bottom. At n=32 the radius is 5.76, so row 0 (centre
    // y 0.5) lies 5.26 beyond the inner square. Only x offsets up to about 2.35 then fit, so x 0
    // to 2 stay clear. Rows 1 and 2 leave two pixels and one pixel clear, and row 3 leaves none.
    const int edge = std::min(y, 31 - y);
    const int clear = edge == 0 ? 3 : edge == 1 ? 2 : edge == 2 ? 1 : 0;
    for (int x = 0; x < 32; ++x) {
      const bool outside = x < clear || x > 31 - clear;
      EXPECT_EQ(pixel(px, 32, x, y).a, outside ? 0 : 255) << x << "," << y;
      if (outside) {
        EXPECT_EQ(pixel(px, 32, x, y), kClear);
      }
    }
  }
  // Pixel (16,5) has centre y 5.5, inside the bar's 5.12 to 8.32. Pixel (16,12) lies about 5.44
  // from the lens centre, inside the ring. Pixel (16,17) lies about 0.65 from that centre, and
  // (2,16) is far from both shapes.
  EXPECT_EQ(pixel(px, 32, 16, 5), kWhite);         // the bar
  EXPECT_EQ(pixel(px, 32, 16, 12), kWhite);        // the ring
  EXPECT_EQ(pixel(px, 32, 16, 17), colorWarning);  // the lens centre
  EXPECT_EQ(pixel(px, 32, 2, 16), colorWarning);   // the square's body
}

TEST(BadgeTest, PNGIsValidStableAndHoldsThePixels) {
  QB_REQUIRE_PROGRAM("pngcheck");
  base::TempDir dir;
  for (int n : {16, 32, 80}) {
    const std::string png = trayIconPNG(colorRunning, n);
    // The encoding is deterministic: the same colour and size give the same bytes.
    EXPECT_EQ(png, trayIconPNG(colorRunning, n));
    const std::string path = dir.Join("b" + std::to_string(n) + ".png");
    ASSERT_TRUE(base::WriteFile(path, png));
    auto check = testutil::Run({"pngcheck", path});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    EXPECT_NE(
        check.out.find("(" + std::to_string(n) + "x" + std::to_string(n) + ", 32-bit RGB+alpha"),
        std::string::npos)
        << check.out;
  }
  // Every pixel decoded by another PNG reader equals the painter's.
  if (!base::Stat("/usr/bin/python3")) GTEST_SKIP() << "no system python3";
  // The file was written by the loop above.
  const std::string path = dir.Join("b32.png");
  // PIL's tobytes returns the decoded RGBA image row by row at four bytes per pixel, the same
  // layout as badgePixels, so the two compare byte for byte.
  auto dump = testutil::Run({"/usr/bin/python3", "-c",
                             "import sys; from PIL import Image; "
                             "sys.stdout.buffer.write(Image.open(sys.argv[1]).tobytes())",
                             path});
  if (dump.exit_code != 0) GTEST_SKIP() << "python3-pil missing: " << dump.err;
  const auto px = badgePixels(colorRunning, 32);
  EXPECT_EQ(dump.out, std::string(px.begin(), px.end()));
}

TEST(BadgeTest, ICOWrapsTheThirtyTwoPixelPNG) {
  const std::string png = trayIconPNG(colorIdle, 32);
  const std::string ico = trayIconICO(colorIdle);
  ASSERT_EQ(ico.size(), png.size() + 22);
  const auto u8 = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(ico[i])); };
  // Bytes 14 to 17 hold the entry's image size, little-endian. Byte 18 is the low byte of its
  // offset: 22, the header plus the one entry.
  EXPECT_EQ(u8(14) | u8(15) << 8 | u8(16) << 16 | u8(17) << 24, png.size());
  EXPECT_EQ(u8(18), 22u);
  EXPECT_EQ(ico.substr(22), png);

  QB_REQUIRE_PROGRAM("icotool");
  base::TempDir dir;
  ASSERT_TRUE(base::WriteFile(dir.Join("t.ico"), ico));
  auto list = testutil::Run({"icotool", "-l", dir.Join("t.ico")});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_NE(list.out.find("--width=32 --height=32 --bit-depth=32"), std::string::npos) << list.out;
  // Extracting the image again must give back exactly the PNG that trayIconICO embedded.
  auto x = testutil::Run({"icotool", "-x", "-o", dir.Join("x.png"), dir.Join("t.ico")});
  ASSERT_EQ(x.exit_code, 0) << x.err;
  EXPECT_EQ(*base::ReadFile(dir.Join("x.png")), png);
}

TEST(DSMIconsTest, UsageWritesNothing) {
  base::TempDir dir;
  // No folder and two folders are both usage errors: each exits with 2 and creates nothing inside
  // dir.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"dsm-icons"}, {"dsm-icons", dir.Join("a"), dir.Join("b")}}) {
    auto r = runProgram(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "usage : quillbrook dsm-icons <dossier>\n");
    EXPECT_TRUE(base::ReadDir(dir.path())->empty());
  }
}

TEST(DSMIconsTest, WritesTheTwelveIconsAgainIdentically) {
  base::TempDir dir;
  const std::string out = dir.Join("pkg");
  ASSERT_EQ(runProgram({"dsm-icons", out}).exit_code, 0);
  const std::pair<std::string, int> files[] = {
      {"PACKAGE_ICON.PNG", 64},
      {"PACKAGE_ICON_256.PNG", 256},
      {"ui/images/quillbrook_16.png", 16},
      {"ui/images/quillbrook_24.png", 24},
      {"ui/images/quillbrook_32.png", 32},
      {"ui/images/quillbrook_48.png", 48},
      {"ui/images/quillbrook_64.png", 64},
      {"ui/images/quillbrook_72.png", 72},
      {"ui/images/quillbrook_256.png", 256},
      {"qnap/QuillBrook.png", 64},
      {"qnap/QuillBrook_80.png", 80},
      {"qnap/QuillBrook_gray.png", 64},
  };
  auto count = testutil::Run({"find", out, "-type", "f"});
  // Exactly twelve regular files end up under out, so nothing beyond the list is written.
  EXPECT_EQ(base::Split(base::TrimSpace(count.out), "\n").size(), 12u) << count.out;
  std::vector<std::string> first;
  for (const auto& [name, n] : files) {
    auto data = base::ReadFile(base::JoinPath(out, name));
    ASSERT_TRUE(data) << name;
    // Only the gray QNAP icon is painted in colorDisabled.
    const rgba c = name.find("gray") != std::string::npos ? colorDisabled : colorRunning;
    EXPECT_EQ(*data, trayIconPNG(c, n)) << name;
    first.push_back(*data);
  }
  // A second run over the existing files must succeed and leave each file byte for byte as the
  // first run wrote it.
  ASSERT_EQ(runProgram({"dsm-icons", out}).exit_code, 0);
  for (size_t i = 0; i < std::size(files); ++i)
    EXPECT_EQ(*base::ReadFile(base::JoinPath(out, files[i].first)), first[i]);
}

TEST(DSMIconsTest, AFolderThatCannotBeMadeFails) {
  base::TempDir dir;
  // A plain file stands where the folder should be, so making the icon folders under it fails. The
  // command then exits with 1 and prefixes its error with its own name.
  ASSERT_TRUE(base::WriteFile(dir.Join("plain"), "x"));
  auto r = runProgram({"dsm-icons", dir.Join("plain")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("quillbrook dsm-icons : ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace agent
