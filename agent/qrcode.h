// The pairing QR code: one symbol of the payload text, drawn as a PNG image for the
// settings pages and the state folder, and as block characters for a terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace agent {

// The light modules drawn around a symbol, as scanners expect.
inline constexpr int kQRBorder = 4;
// The side of the pairing image, in pixels.
inline constexpr int kQRImageSize = 512;

// A QR symbol's modules, row by row, without border.
struct qrSymbol {
  int width = 0;
  std::vector<bool> dark;  // width * width
  bool at(int x, int y) const { return dark[static_cast<size_t>(y) * width + x]; }
};

// The symbol of text at error-correction level M, in the smallest version that holds it.
base::Result<qrSymbol> qrEncode(std::string_view text);

// The symbol with its border, scaled by a whole number of pixels per module and
// centred on a white square of size pixels, as an 8-bit grey PNG.
base::Result<std::string> qrPNG(const qrSymbol& s, int size = kQRImageSize);

// The symbol with its border, two module rows per text line: "█" both light, " " both
// dark, "▀" light above dark, "▄" dark above light; a last row alone draws "▀" for
// light and " " for dark. Every line ends with "\n".
std::string qrTerminal(const qrSymbol& s);

}  // namespace agent
