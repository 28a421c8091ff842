// Decoding, scaling, turning upright and encoding the pictures behind thumbnails.
// Pictures are 8-bit RGB with colours premultiplied by their opacity, so transparent
// areas come out black.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace gallery::detail {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3
};

struct Size {
  int width, height;
  friend bool operator==(const Size&, const Size&) = default;
};

// The size a w × h picture is scaled to for a thumbnail of px: unchanged when both
// sides fit, else the longer side (the width on a square) becomes px and the other
// px × shorter ÷ longer rounded down, at least 1.
Size FitSize(int w, int h, int px);

// The largest picture allowed, checked from the header before any pixel is decoded.
inline constexpr int64_t kMaxPixels = 100'000'000;

// Reads the picture (JPEG, PNG, GIF first frame or still WebP, recognised by content)
// held in [offset, offset + length) of fd and returns it scaled to FitSize(px). `path`
// names the file in errors.
base::Result<Image> DecodeScaled(int fd, int64_t offset, int64_t length, std::string_view path,
                                 int px);

// The picture turned upright for an EXIF orientation (2 to 8; others: unchanged).
Image Orient(Image src, int orientation);

// A baseline JPEG of the picture.
base::Result<std::string> EncodeJpeg(const Image& img, int quality);

// "DNG sans aperçu JPEG": a DNG file holds no usable JPEG preview.
const base::Error& ErrNoDngPreview();

// The whole thumbnail of a file: orientation, DNG preview, decoding, scaling, turning.
base::Result<std::string> MakeThumbnail(const std::string& path, std::string_view mime, int px);

}  // namespace gallery::detail
