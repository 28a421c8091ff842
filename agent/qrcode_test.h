// Tests only: reading QR codes back with real peers. zbarimg decodes an image file; a
// terminal drawing is turned back into its module grid (and into an image zbarimg
// reads); the qrencode tool draws the reference grid of a text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "testutil/testutil.h"

namespace agent::testing {

// Rows of modules, true for dark, border included.
using moduleGrid = std::vector<std::vector<bool>>;

// The text zbarimg reads in an image, without the line end it adds; "" when it fails.
inline std::string zbarRead(const std::string& path) {
  auto r = testutil::Run({"zbarimg", "--quiet", "--raw", "-Sbinary", path});
  if (r.exit_code != 0) return {};
  std::string out = r.out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The grid a drawing of block characters shows: two rows per line ("█" light over
// light, " " dark over dark, "▀" light over dark, "▄" dark over light); the last line
// of an odd row count holds one row ("▀" light, " " dark).
inline moduleGrid drawingModules(std::string_view drawing) {
  std::vector<std::vector<std::string>> lines;
  for (std::string_view l : base::Split(drawing, "\n")) {
    if (l.empty()) continue;
    std::vector<std::string> cells;
    for (size_t i = 0; i < l.size();) {
      size_t n = (static_cast<unsigned char>(l[i]) < 0x80) ? 1 : 3;
      cells.emplace_back(l.substr(i, n));
      i += n;
    }
    lines.push_back(std::move(cells));
  }
  if (lines.empty()) return {};
  const size_t width = lines.front().size();
  moduleGrid grid;
  for (size_t li = 0; li < lines.size(); ++li) {
    std::vector<bool> top, bottom;
    for (const std::string& c : lines[li]) {
      top.push_back(c == " " || c == "▄");
      bottom.push_back(c == " " || c == "▀");
    }
    grid.push_back(top);
    // A square grid: the last line holds the last row alone when the count is odd.
    if (grid.size() < width) grid.push_back(bottom);
  }
  return grid;
}

// The grid of `qrencode -l M -m 4 -t ASCII` for the text ("##" dark, "  " light).
inline moduleGrid qrencodeModules(const std::string& text) {
  auto r = testutil::Run({"qrencode", "-l", "M", "-m", "4", "-t", "ASCII", "-o", "-", text});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  moduleGrid grid;
  for (std::string_view l : base::Split(r.out, "\n")) {
    if (l.empty()) continue;
    std::vector<bool> row;
    for (size_t i = 0; i + 1 < l.size() + 1; i += 2)
      row.push_back(l[i] == '#');
    grid.push_back(row);
  }
  return grid;
}

// The grid as a grey image, 8 pixels per module, in dir; its path.
inline std::string writePGM(const base::TempDir& dir, const moduleGrid& grid) {
  constexpr size_t kScale = 8;
  const size_t n = grid.size();
  std::string img =
      "P5\n" + std::to_string(n * kScale) + " " + std::to_string(n * kScale) + "\n255\n";
  for (size_t y = 0; y < n * kScale; ++y) {
    for (size_t x = 0; x < n * kScale; ++x) {
      const auto& row = grid[y / kScale];
      const size_t col = x / kScale;
      img += (col < row.size() && row[col]) ? '\0' : '\xff';
    }
  }
  std::string path = dir.Join("drawing.pgm");
  EXPECT_TRUE(base::WriteFile(path, img));
  return path;
}

}  // namespace agent::testing
