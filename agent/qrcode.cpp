// QR symbols with libqrencode, images with libpng's simplified writer.
#include "agent/qrcode.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <memory>

#include "base/format.h"

namespace agent {

namespace {

// Deleter for unique_ptr, so the library's symbol is freed on every return path.
struct qrFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

// The module at (x, y) of the symbol drawn with its border: false (light) outside.
bool darkWithBorder(const qrSymbol& s, int x, int y) {
  // Moves into symbol coordinates: with a border of 4, drawn (4,4) is module (0,0), and drawn x of
  // 3 is light border.
  x -= kQRBorder;
  y -= kQRBorder;
  return x >= 0 && y >= 0 && x < s.width && y < s.width && s.at(x, y);
}

}  // namespace

base::Result<qrSymbol> qrEncode(std::string_view text) {
  const std::string z(text);  // the library reads a NUL-terminated text
  // Byte mode with case kept: the library still picks numeric or alphanumeric
  // segments where they are shorter, as the qrencode tool does.
  std::unique_ptr<QRcode, qrFree> q(QRcode_encodeString(z.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!q) return base::Fail(base::Errorf("qrcode: %w", base::Errno(errno)));
  qrSymbol s;
  s.width = q->width;
  s.dark.resize(static_cast<size_t>(s.width) * s.width);
  for (size_t i = 0; i < s.dark.size(); ++i)
    s.dark[i] = (q->data[i] & 1) != 0;
  return s;
}

base::Result<std::string> qrPNG(const qrSymbol& s, int size) {
  const int modules = s.width + 2 * kQRBorder;
  // A whole number of pixels per module; e.g. 21 + 8 = 29 modules at 512 pixels gives a scale of
  // 17, or 493 pixels, and an offset of 9.
  const int scale = size / modules;
  // Fails when there are more modules than pixels.
  if (scale < 1) return base::Fail(base::Errorf("qrcode: symbole trop grand pour %d pixels", size));
  const int offset = (size - scale * modules) / 2;
  std::vector<unsigned char> pixels(static_cast<size_t>(size) * size, 0xff);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      if (!darkWithBorder(s, x, y)) continue;
      for (int dy = 0; dy < scale; ++dy) {
        unsigned char* row = &pixels[static_cast<size_t>(offset + y * scale + dy) * size];
        std::fill_n(row + offset + x * scale, scale, 0);
      }
    }
  }

  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(size);
  img.height = static_cast<png_uint_32>(size);
  img.format = PNG_FORMAT_GRAY;
  png_alloc_size_t len = 0;
  // The first call, with no buffer, only sets len to the size needed; the second call writes into
  // a buffer of that size.
  if (!png_image_write_to_memory(&img, nullptr, &len, 0, pixels.data(), 0, nullptr)) {
    std::string why = img.message;
    png_image_free(&img);
    return base::Fail(base::Errorf("png: %s", why));
  }
  std::string out(len, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &len, 0, pixels.data(), 0, nullptr)) {
    std::string why = img.message;
    png_image_free(&img);
    return base::Fail(base::Errorf("png: %s", why));
  }
  // Trims the output to the length actually written.
  out.resize(len);
  return out;
}

std::string qrTerminal(const qrSymbol& s) {
  const int modules = s.width + 2 * kQRBorder;
  std::string out;
  // Two module rows per line; with an odd count the last row stands alone.
  for (int y = 0; y < modules; y += 2) {
    for (int x = 0; x < modules; ++x) {
      const bool top = darkWithBorder(s, x, y);
      if (y + 1 >= modules) {
        out += top ? " " : "▀";
        continue;
      }
      const bool bottom = darkWithBorder(s, x, y + 1);
      // Light modules are drawn as full blocks, so the colours are inverted relative to the
      // terminal's own: a light-on-dark terminal shows a dark-on-light code.
      if (!top && !bottom) {
        out += "█";
      } else if (top && bottom) {
        out += " ";
      } else if (!top) {
        out += "▀";
      } else {
        out += "▄";
      }
    }
    out += "\n";
  }
  return out;
}

}  // namespace agent
