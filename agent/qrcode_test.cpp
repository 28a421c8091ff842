// The pairing QR code against real peers: zbarimg reads the PNG image and the terminal
// drawing (rasterised again here, one cell per module), and the module grid is the one
// the qrencode tool draws for the same text at level M.
#include "agent/qrcode.h"

#include <gtest/gtest.h>

#include "agent/qrcode_test.h"
#include "base/file.h"
#include "base/strings.h"
#include "testutil/testutil.h"

namespace agent {
namespace {

using testing::drawingModules;
using testing::qrencodeModules;
using testing::zbarRead;

const std::string kTexts[] = {
    "hello",
    // A payload of the usual shape, accents in the agent's name.
    R"({"v":1,"agent_id":"0b7c3b1e-2a4f-4d35-9a51-7f1d7b0c2e11","name":"Bureau de Léa",)"
    R"("addrs":["192.168.1.20:47820","[fd00::20]:47820"],"spki_sha256":")" +
        std::string(64, 'a') +
        R"(","agent_pubkeys":["age1qyqszqgpqyqszqgpqyqszqgpqyqszqgp"],)"
        R"("pair_code":"K7Q2-M9XD-4HTR"})",
    // Near the largest payload: a high version, small modules in the image.
    std::string(2000, 'x'),
};

TEST(QRCodeTest, ImageAndDrawingDecodeToTheText) {
  QB_REQUIRE_PROGRAM("zbarimg");
  base::TempDir dir;
  for (const std::string& text : kTexts) {
    auto sym = qrEncode(text);
    ASSERT_TRUE(sym) << sym.error().text();
    auto png = qrPNG(*sym);
    ASSERT_TRUE(png) << png.error().text();
    ASSERT_GE(png->size(), 24u);
    EXPECT_EQ(png->substr(1, 3), "PNG");
    // IHDR: width and height, big-endian, right after the signature and chunk header.
    auto be32 = [&](size_t at) {
      const auto* b = reinterpret_cast<const unsigned char*>(png->data() + at);
      return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    };
    EXPECT_EQ(be32(16), 512u);
    EXPECT_EQ(be32(20), 512u);
    std::string path = dir.Join("qr.png");
    ASSERT_TRUE(base::WriteFile(path, *png));
    EXPECT_EQ(zbarRead(path), text) << text.size();

    auto grid = drawingModules(qrTerminal(*sym));
    ASSERT_EQ(grid.size(), static_cast<size_t>(sym->width + 2 * kQRBorder));
    EXPECT_EQ(zbarRead(testing::writePGM(dir, grid)), text) << text.size();
  }
}

TEST(QRCodeTest, ModulesAreThoseOfTheQrencodeTool) {
  QB_REQUIRE_PROGRAM("qrencode");
  for (const std::string& text : kTexts) {
    auto sym = qrEncode(text);
    ASSERT_TRUE(sym);
    auto want = qrencodeModules(text);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(drawingModules(qrTerminal(*sym)), want) << text.size();
  }
}

TEST(QRCodeTest, DrawingShapes) {
  // The smallest symbol: 21 modules and a border of 4 make 29 rows, so 15 lines with
  // the last row alone, all light border: "▀" everywhere.
  auto sym = qrEncode("a");
  ASSERT_TRUE(sym);
  ASSERT_EQ(sym->width, 21);
  std::string drawing = qrTerminal(*sym);
  auto lines = base::Split(drawing, "\n");
  ASSERT_EQ(lines.size(), 16u);  // 15 lines, then nothing after the last line end
  EXPECT_EQ(lines.back(), "");
  std::string lightPair, lastRow;
  for (int i = 0; i < 29; ++i) {
    lightPair += "█";
    lastRow += "▀";
  }
  EXPECT_EQ(lines[0], lightPair);
  EXPECT_EQ(lines[1], lightPair);
  EXPECT_EQ(lines[14], lastRow);
  // Line 2 pairs the finder patterns' dark top edge (row 4) with their second row
  // (dark, five light, dark): border, dark over dark, dark over light, dark over dark.
  EXPECT_TRUE(lines[2].starts_with("████ ▄▄▄▄▄ ")) << lines[2];
}

}  // namespace
}  // namespace agent
