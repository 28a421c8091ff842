/*
 * Paints the badge into an RGBA pixel buffer from plain geometry, encodes that buffer with libpng
 * into PNG bytes held in a string, and wraps the 32-pixel PNG in a one-entry ICO container.
 * badgePixels is the only source of pixels, and both the ICO and the dsm-icons files go through
 * trayIconPNG, so a colour and size always give the same image.
 */
#include "agent/badge.h"

#include <png.h>

#include <cmath>
#include <stdexcept>

#include "agent/cmdutil.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "i18n/i18n.h"

namespace agent {

// Each pixel is tested at its centre, in units scaled to n, so the shape keeps its proportions at
// any size. At n=32 the corner radius is 5.76, the lens centre is (16, 17.92) and the ring spans
// distances 5.12 to 8.64 from it.
std::vector<uint8_t> badgePixels(rgba c, int n) {
  std::vector<uint8_t> px(static_cast<size_t>(n) * n * 4, 0);
  const double s = n;
  const double m = 0.18 * s;  // corner radius
  const double lx = 0.5 * s, ly = 0.56 * s;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const double xc = x + 0.5, yc = y + 0.5;
      // dx and dy measure how far the pixel centre lies beyond the square inset by m on each side,
      // and are zero inside that square.
      const double dx = std::max({m - xc, xc - (s - m), 0.0});
      const double dy = std::max({m - yc, yc - (s - m), 0.0});
      if (dx * dx + dy * dy > m * m) continue;  // outside the rounded square
      const double d = std::hypot(xc - lx, yc - ly);
      const bool ring = 0.16 * s < d && d < 0.27 * s;
      const bool bar = 0.16 * s < yc && yc < 0.26 * s && 0.36 * s < xc && xc < 0.64 * s;
      const rgba p = (ring || bar) ? rgba{255, 255, 255, 255} : c;
      uint8_t* q = &px[(static_cast<size_t>(y) * n + x) * 4];
      q[0] = p.r, q[1] = p.g, q[2] = p.b, q[3] = p.a;
    }
  }
  return px;
}

namespace {

// Write callback: png_set_write_fn sets the I/O pointer to &out, so each block of encoded bytes is
// appended to the result.
void appendPNG(png_structp png, png_bytep data, png_size_t len) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), len);
}

// Error handler for libpng: errors raised while the image is written are thrown as
// std::runtime_error and caught in trayIconPNG, which then returns an empty string.
[[noreturn]] void pngError(png_structp, png_const_charp msg) {
  throw std::runtime_error(msg);
}

}  // namespace

std::string trayIconPNG(rgba c, int n) {
  std::vector<uint8_t> px = badgePixels(c, n);
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  try {
    if (!png || !info) throw std::runtime_error("png");
    png_set_write_fn(png, &out, appendPNG, nullptr);
    png_set_IHDR(png, info, n, n, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < n; ++y)
      png_write_row(png, &px[static_cast<size_t>(y) * n * 4]);
    png_write_end(png, nullptr);
  } catch (const std::exception&) {
    // Only a memory failure gets here: the image is always valid.
    out.clear();
  }
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string trayIconICO(rgba c) {
  const std::string image = trayIconPNG(c, 32);
  std::string ico;
  auto u16 = [&](uint16_t v) { ico += char(v & 0xff), ico += char(v >> 8); };
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i)
      ico += char((v >> (8 * i)) & 0xff);
  };
  u16(0);  // reserved
  u16(1);  // an icon
  u16(1);  // one image
  // Directory entry: width 32, height 32, no palette colours, then the reserved byte.
  ico += char(32), ico += char(32), ico += char(0), ico += char(0);
  u16(1);   // colour planes
  u16(32);  // bits per pixel
  u32(static_cast<uint32_t>(image.size()));
  // The 6-byte file header plus the 16-byte directory entry.
  u32(22);  // the image follows the header
  return ico + image;
}

namespace {

struct packageIcon {
  std::string name;
  int size;
  rgba color;
};

// Twelve icons: two package icons, seven ui/images sizes and three qnap files.
std::vector<packageIcon> packageIcons() {
  std::vector<packageIcon> icons{{"PACKAGE_ICON.PNG", 64, colorRunning},
                                 {"PACKAGE_ICON_256.PNG", 256, colorRunning}};
  for (int n : {16, 24, 32, 48, 64, 72, 256})
    icons.push_back({base::Sprintf("ui/images/quillbrook_%d.png", n), n, colorRunning});
  icons.push_back({"qnap/QuillBrook.png", 64, colorRunning});
  icons.push_back({"qnap/QuillBrook_80.png", 80, colorRunning});
  icons.push_back({"qnap/QuillBrook_gray.png", 64, colorDisabled});
  return icons;
}

}  // namespace

// Takes exactly one argument, the destination folder; anything else prints the usage and returns
// 2. The first folder or file that cannot be made ends the run, and files already written stay in
// place.
int cmdDSMIcons(const std::vector<std::string>& args, base::Writer&, base::Writer& err) {
  if (args.size() != 1) {
    (void)err.Write(i18n::D("usage : %s dsm-icons <dossier>\n", kProgram));
    return 2;
  }
  for (const packageIcon& icon : packageIcons()) {
    const std::string path = base::JoinPath(args[0], icon.name);
    auto made = base::MkdirAll(base::DirName(path), 0750);
    if (made) made = base::WriteFile(path, trayIconPNG(icon.color, icon.size), 0644);
    if (!made) return fail(err, "dsm-icons", made.error());
  }
  return 0;
}

}  // namespace agent
