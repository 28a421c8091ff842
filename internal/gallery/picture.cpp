// Picture decoders (libjpeg-turbo, libpng, giflib, libwebp) feeding the streaming
// scaler, the orientation step and the JPEG encoder behind thumbnails.
//
// libjpeg and libpng report fatal errors by longjmp. Every call into them goes through
// a small step function that holds the setjmp and no C++ object, so a longjmp never
// skips a destructor.
#include <fcntl.h>
#include <stdio.h>  // jpeglib.h needs FILE declared first

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/decode.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/file.h"
#include "base/format.h"
#include "base/sys.h"
#include "gallery/detail/picture.h"
#include "gallery/detail/resample.h"
#include "i18n/i18n.h"
#include "media/media.h"

namespace gallery::detail {
namespace {

// A stretch of an open file read front to back (pread, so the descriptor's own
// position is never used).
class Section {
 public:
  // The descriptor is not owned. offset and length let a decoder see only part of a file, such as
  // a DNG's embedded preview, and path is used only in error messages.
  Section(int fd, int64_t offset, int64_t length, std::string_view path)
      : fd_(fd), offset_(offset), length_(length), path_(path) {}

  // Up to n bytes; fewer only at the end of the stretch or on a read error (then
  // read_errno() is set).
  size_t Read(void* buf, size_t n) {
    // The request is clipped to what is left. For example, with length 10, pos 8 and n 64, only 2
    // bytes are asked for.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), length_ - pos_));
    size_t done = 0;
    while (done < want) {
      ssize_t got =
          base::sys::pread(fd_, static_cast<char*>(buf) + done, want - done, offset_ + pos_);
      // An interrupted read is retried, not reported.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        read_errno_ = errno;
        break;
      }
      // An end-of-file before length sets no errno, so ErrUnexpectedEOF reports a plain EOF
      // instead of a read error.
      if (got == 0) break;  // the file is shorter than it said
      done += static_cast<size_t>(got);
      // pos_ moves only by bytes actually read, so a later Read resumes right after them.
      pos_ += got;
    }
    return done;
  }
  int64_t length() const { return length_; }
  int read_errno() const { return read_errno_; }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  int64_t offset_, length_;
  int64_t pos_ = 0;
  // Set on the first failing pread and never cleared by later reads.
  int read_errno_ = 0;
  std::string path_;
};

// A recorded read error wins over the generic EOF text, so an I/O failure is reported as such with
// the path.
base::Error ErrUnexpectedEOF(const Section& s, std::string_view format) {
  if (s.read_errno()) return base::PathError("read", s.path(), s.read_errno());
  return base::Errorf("%s: unexpected EOF", format);
}

// The product is taken in 64 bits before the sign checks, and an oversize picture gets a localised
// message. Zero or negative sides are refused after that.
base::Result<void> CheckSize(int64_t w, int64_t h) {
  if (w * h > kMaxPixels) return base::Fail(i18n::Errorf("image trop grande (%d × %d)", w, h));
  if (w <= 0 || h <= 0) return base::Fail(base::Errorf("image: empty picture (%d × %d)", w, h));
  return {};
}

// ---- JPEG ------------------------------------------------------------------------

struct JpegError {
  // pub comes first, so the libjpeg error pointer, which points at pub, can be cast back to the
  // whole JpegError.
  jpeg_error_mgr pub;
  jmp_buf jmp;
  char msg[JMSG_LENGTH_MAX];
};

// The message is formatted into msg, then control jumps to the setjmp of the step function in
// progress. It never returns to libjpeg.
void JpegErrorExit(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, e->msg);
  longjmp(e->jmp, 1);
}
// Installed as output_message, so warnings are dropped and only fatal errors go through
// JpegErrorExit.
void JpegSilent(j_common_ptr) {}

constexpr size_t kJpegBuffer = 64 << 10;

struct JpegSource {
  // As with JpegError, pub must stay first so c->src can be cast back to JpegSource.
  jpeg_source_mgr pub;
  Section* section;
  bool eof;
  JOCTET buf[kJpegBuffer];
};

void JpegInitSource(j_decompress_ptr) {}
void JpegTermSource(j_decompress_ptr) {}

// At the end of the data libjpeg only warns and makes up the rest of the picture; the
// flag set here turns that into an error once decoding returns.
boolean JpegFill(j_decompress_ptr c) {
  auto* s = reinterpret_cast<JpegSource*>(c->src);
  size_t n = s->eof ? 0 : s->section->Read(s->buf, sizeof s->buf);
  if (n == 0) {
    s->eof = true;
    s->buf[0] = 0xFF;
    s->buf[1] = JPEG_EOI;
    n = 2;
  }
  s->pub.next_input_byte = s->buf;
  s->pub.bytes_in_buffer = n;
  return TRUE;
}

// A skip longer than the buffer drains it and refills, possibly several times. Once at EOF it
// stops with an empty buffer, and the next fill supplies the end marker.
void JpegSkip(j_decompress_ptr c, long n) {
  auto* s = reinterpret_cast<JpegSource*>(c->src);
  if (n <= 0) return;
  while (static_cast<size_t>(n) > s->pub.bytes_in_buffer) {
    n -= static_cast<long>(s->pub.bytes_in_buffer);
    s->pub.bytes_in_buffer = 0;
    if (s->eof) return;
    JpegFill(c);
  }
  s->pub.next_input_byte += n;
  s->pub.bytes_in_buffer -= static_cast<size_t>(n);
}

// It holds the 64 KiB source buffer and is created with make_unique. created makes the destructor
// destroy cinfo only after jpeg_create_decompress has completed.
struct JpegDecoder {
  jpeg_decompress_struct cinfo;
  JpegError err;
  JpegSource src;
  bool created = false;
  ~JpegDecoder() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// The error manager is installed before setjmp because jpeg_create_decompress itself can fail
// through JpegErrorExit.
bool JpegCreate(JpegDecoder* d) {
  d->cinfo.err = jpeg_std_error(&d->err.pub);
  d->err.pub.error_exit = JpegErrorExit;
  d->err.pub.output_message = JpegSilent;
  // A longjmp can only land in a frame still running. That is why each libjpeg call sits in its
  // own step function, which turns a jump into false.
  if (setjmp(d->err.jmp)) return false;
  jpeg_create_decompress(&d->cinfo);
  d->created = true;
  d->src.pub.init_source = JpegInitSource;
  d->src.pub.fill_input_buffer = JpegFill;
  d->src.pub.skip_input_data = JpegSkip;
  d->src.pub.resync_to_restart = jpeg_resync_to_restart;
  d->src.pub.term_source = JpegTermSource;
  d->src.pub.bytes_in_buffer = 0;
  d->src.pub.next_input_byte = nullptr;
  d->cinfo.src = &d->src.pub;
  return true;
}
bool JpegReadHeader(JpegDecoder* d) {
  if (setjmp(d->err.jmp)) return false;
  jpeg_read_header(&d->cinfo, TRUE);
  return true;
}
bool JpegCalcOutput(JpegDecoder* d) {
  if (setjmp(d->err.jmp)) return false;
  jpeg_calc_output_dimensions(&d->cinfo);
  return true;
}
bool JpegStart(JpegDecoder* d) {
  if (setjmp(d->err.jmp)) return false;
  jpeg_start_decompress(&d->cinfo);
  return true;
}
bool JpegReadRow(JpegDecoder* d, JSAMPROW row) {
  if (setjmp(d->err.jmp)) return false;
  // One row per call. Anything other than exactly one scanline counts as failure.
  return jpeg_read_scanlines(&d->cinfo, &row, 1) == 1;
}
bool JpegFinish(JpegDecoder* d) {
  if (setjmp(d->err.jmp)) return false;
  jpeg_finish_decompress(&d->cinfo);
  return true;
}

// Once the data ran out or a read failed, libjpeg's own message would describe the invented end
// marker, so an EOF or read error is reported instead.
base::Error JpegFailure(const JpegDecoder& d, const Section& s) {
  if (d.src.eof || s.read_errno()) return ErrUnexpectedEOF(s, "jpeg");
  return base::Errorf("jpeg: %s", d.err.msg);
}

base::Result<Image> DecodeJpeg(Section& s, int px) {
  auto d = std::make_unique<JpegDecoder>();
  d->src.section = &s;
  d->src.eof = false;
  // Cleared so that a creation failure with no formatted message prints "jpeg: " and no stale
  // bytes.
  d->err.msg[0] = '\0';
  if (!JpegCreate(d.get())) return base::Fail(base::Errorf("jpeg: %s", d->err.msg));
  if (!JpegReadHeader(d.get())) return base::Fail(JpegFailure(*d, s));
  j_decompress_ptr c = &d->cinfo;
  const int w = static_cast<int>(c->image_width), h = static_cast<int>(c->image_height);
  QB_RETURN_IF_ERROR(CheckSize(w, h));
  const Size t = FitSize(w, h, px);

  // CMYK and YCCK are asked for as CMYK and turned into RGB row by row below. Every other colour
  // space is asked for as RGB.
  bool cmyk = c->jpeg_color_space == JCS_CMYK || c->jpeg_color_space == JCS_YCCK;
  c->out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  // Let the decoder shrink by M/8 while both sides stay at least twice the thumbnail's,
  // so the triangle filter still has the detail it needs and memory stays small.
  c->scale_num = 8;
  c->scale_denom = 8;
  if (t != Size{w, h}) {
    // This takes the smallest m whose output (about w·m/8) is at least twice the target on both
    // sides. For example, 4000×3000 with a 400×300 target: m=1 gives 500×375, too small, and m=2
    // gives 1000×750, which passes. If no m passes, m ends at 8.
    for (unsigned m = 1; m <= 8; m++) {
      c->scale_num = m;
      if (!JpegCalcOutput(d.get())) return base::Fail(JpegFailure(*d, s));
      if (static_cast<int64_t>(c->output_width) >= 2 * int64_t{t.width} &&
          static_cast<int64_t>(c->output_height) >= 2 * int64_t{t.height}) {
        break;
      }
    }
  }
  if (!JpegStart(d.get())) return base::Fail(JpegFailure(*d, s));
  const int ow = static_cast<int>(c->output_width), oh = static_cast<int>(c->output_height);
  const int comps = c->output_components;
  // Guards the fixed row size and the CMYK step, which assume 4 components for CMYK and 3
  // otherwise.
  if ((cmyk && comps != 4) || (!cmyk && comps != 3)) {
    return base::Fail(base::Errorf("jpeg: unexpected %d components", comps));
  }
  // The target is clipped to the decoded size, so the resampler is never asked to enlarge.
  Resampler rs(ow, oh, std::min(t.width, ow), std::min(t.height, oh));
  std::vector<uint8_t> row(static_cast<size_t>(ow) * comps), rgb;
  if (cmyk) rgb.resize(static_cast<size_t>(ow) * 3);
  while (c->output_scanline < c->output_height) {
    if (!JpegReadRow(d.get(), row.data())) return base::Fail(JpegFailure(*d, s));
    if (cmyk) {
      // Adobe CMYK and YCCK JPEGs store inverted inks: each stored value is 255 − ink.
      for (int x = 0; x < ow; x++) {
        const uint8_t* p = &row[4 * x];
        for (int k = 0; k < 3; k++)
          rgb[3 * x + k] = static_cast<uint8_t>((p[k] * p[3] + 127) / 255);
      }
      rs.PushRow(rgb.data());
    } else {
      rs.PushRow(row.data());
    }
  }
  // A finish that reached the invented end marker still counts as a truncated file.
  if (!JpegFinish(d.get()) || d->src.eof) return base::Fail(JpegFailure(*d, s));
  return rs.Take();
}

// ---- PNG -------------------------------------------------------------------------

struct PngDecoder {
  // The destructor frees the read struct, and the info struct only if it was created, since either
  // creation can fail.
  png_structp png = nullptr;
  png_infop info = nullptr;
  Section* section = nullptr;
  bool eof = false;
  char msg[256] = {};
  ~PngDecoder() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

// The message is copied and control jumps to png_jmpbuf, which the current step function set.
void PngError(png_structp p, png_const_charp m) {
  auto* d = static_cast<PngDecoder*>(png_get_error_ptr(p));
  std::snprintf(d->msg, sizeof d->msg, "%s", m);
  png_longjmp(p, 1);
}
// Warnings are ignored, and only errors stop decoding.
void PngWarning(png_structp, png_const_charp) {}
// Any short read marks eof and raises a libpng error, so the failure lambda can report a truncated
// file instead of libpng's text.
void PngRead(png_structp p, png_bytep data, size_t n) {
  auto* d = static_cast<PngDecoder*>(png_get_io_ptr(p));
  if (d->section->Read(data, n) != n) {
    d->eof = true;
    png_error(p, "unexpected EOF");
  }
}

struct PngHeader {
  png_uint_32 width, height;
  int channels;
  int passes;
};

// The read function is installed here before the first read. Width and height are taken before any
// transform.
bool PngReadInfo(PngDecoder* d, PngHeader* h) {
  if (setjmp(png_jmpbuf(d->png))) return false;
  png_set_read_fn(d->png, d, PngRead);
  png_read_info(d->png, d->info);
  h->width = png_get_image_width(d->png, d->info);
  h->height = png_get_image_height(d->png, d->info);
  return true;
}
// After these transforms every row is 8-bit RGB or RGBA. png_set_interlace_handling returns the
// number of passes: 1 for a plain file, more when it is interlaced.
bool PngTransforms(PngDecoder* d, PngHeader* h) {
  if (setjmp(png_jmpbuf(d->png))) return false;
  png_set_expand(d->png);  // palette to RGB, small greys to 8 bits, tRNS to alpha
  png_set_strip_16(d->png);
  png_set_gray_to_rgb(d->png);
  h->passes = png_set_interlace_handling(d->png);
  png_read_update_info(d->png, d->info);
  h->channels = png_get_channels(d->png, d->info);
  return true;
}
bool PngReadRow(PngDecoder* d, png_bytep row) {
  if (setjmp(png_jmpbuf(d->png))) return false;
  png_read_row(d->png, row, nullptr);
  return true;
}
bool PngReadImage(PngDecoder* d, png_bytepp rows) {
  if (setjmp(png_jmpbuf(d->png))) return false;
  png_read_image(d->png, rows);
  return true;
}
bool PngReadEnd(PngDecoder* d) {
  if (setjmp(png_jmpbuf(d->png))) return false;
  png_read_end(d->png, nullptr);
  return true;
}

// RGB or RGBA rows to premultiplied RGB.
void ToRgb(const uint8_t* in, int channels, int w, uint8_t* out) {
  if (channels == 3) {
    std::memcpy(out, in, static_cast<size_t>(w) * 3);
    return;
  }
  for (int x = 0; x < w; x++, in += 4, out += 3) {
    unsigned a = in[3];
    for (int k = 0; k < 3; k++)
      out[k] = static_cast<uint8_t>((in[k] * a + 127) / 255);
  }
}

base::Result<Image> DecodePng(Section& s, int px) {
  auto d = std::make_unique<PngDecoder>();
  d->section = &s;
  d->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, d.get(), PngError, PngWarning);
  if (!d->png) return base::Fail(base::Errorf("png: cannot start the decoder"));
  d->info = png_create_info_struct(d->png);
  if (!d->info) return base::Fail(base::Errorf("png: cannot start the decoder"));
  auto failure = [&]() -> base::Error {
    if (d->eof) return ErrUnexpectedEOF(s, "png");
    return base::Errorf("png: %s", d->msg);
  };
  PngHeader h{};
  if (!PngReadInfo(d.get(), &h)) return base::Fail(failure());
  // The size is checked before the transforms and before any row buffer is sized from it.
  QB_RETURN_IF_ERROR(CheckSize(h.width, h.height));
  if (!PngTransforms(d.get(), &h)) return base::Fail(failure());
  if (h.channels != 3 && h.channels != 4) {
    return base::Fail(base::Errorf("png: unexpected %d channels", h.channels));
  }
  const int w = static_cast<int>(h.width), ht = static_cast<int>(h.height);
  const Size t = FitSize(w, ht, px);
  Resampler rs(w, ht, t.width, t.height);
  const size_t stride = static_cast<size_t>(w) * h.channels;
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * 3);
  // Plain PNGs stream one row at a time. An interlaced picture only has complete rows after the
  // last pass, so the whole picture is held at stride × height bytes.
  if (h.passes == 1) {
    std::vector<uint8_t> row(stride);
    for (int y = 0; y < ht; y++) {
      if (!PngReadRow(d.get(), row.data())) return base::Fail(failure());
      ToRgb(row.data(), h.channels, w, rgb.data());
      rs.PushRow(rgb.data());
    }
  } else {
    // Interlaced rows come in several passes over the whole picture.
    std::vector<uint8_t> all(stride * ht);
    std::vector<png_bytep> rows(ht);
    for (int y = 0; y < ht; y++)
      rows[y] = all.data() + stride * y;
    if (!PngReadImage(d.get(), rows.data())) return base::Fail(failure());
    for (int y = 0; y < ht; y++) {
      ToRgb(rows[y], h.channels, w, rgb.data());
      rs.PushRow(rgb.data());
    }
  }
  // Trailing chunks are read as well, and an error there fails the whole decode.
  if (!PngReadEnd(d.get())) return base::Fail(failure());
  return rs.Take();
}

// ---- GIF -------------------------------------------------------------------------

struct GifCloser {
  // giflib's close error code is received and ignored.
  void operator()(GifFileType* g) const {
    int err;
    DGifCloseFile(g, &err);
  }
};

// giflib's input callback reads through the Section kept in UserData. A short count means the end
// or a read error.
int GifRead(GifFileType* g, GifByteType* buf, int n) {
  auto* s = static_cast<Section*>(g->UserData);
  return n <= 0 ? 0 : static_cast<int>(s->Read(buf, static_cast<size_t>(n)));
}

base::Result<Image> DecodeGif(Section& s, int px) {
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> g(DGifOpen(&s, GifRead, &err));
  auto failure = [&](int code) -> base::Error {
    if (s.read_errno() || code == D_GIF_ERR_READ_FAILED) return ErrUnexpectedEOF(s, "gif");
    const char* text = GifErrorString(code);
    return base::Errorf("gif: %s", text ? text : "unknown error");
  };
  if (!g) return base::Fail(failure(err));
  const int sw = g->SWidth, sh = g->SHeight;
  QB_RETURN_IF_ERROR(CheckSize(sw, sh));

  // NO_TRANSPARENT_COLOR matches no pixel, so without a graphics control block nothing is treated
  // as transparent.
  int transparent = NO_TRANSPARENT_COLOR;
  // Records are read until the first image. A graphics control block before it sets the
  // transparent index, other extensions and record types are skipped, and reaching the end first
  // means no picture.
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(g.get(), &type) == GIF_ERROR) return base::Fail(failure(g->Error));
    if (type == TERMINATE_RECORD_TYPE) return base::Fail(base::Errorf("gif: no picture"));
    if (type == EXTENSION_RECORD_TYPE) {
      int code;
      GifByteType* ext;
      if (DGifGetExtension(g.get(), &code, &ext) == GIF_ERROR) return base::Fail(failure(g->Error));
      if (code == GRAPHICS_EXT_FUNC_CODE && ext) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // Each extension's remaining sub-blocks are drained so the next record type starts in the
      // right place.
      while (ext) {
        if (DGifGetExtensionNext(g.get(), &ext) == GIF_ERROR) return base::Fail(failure(g->Error));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g.get()) == GIF_ERROR) return base::Fail(failure(g->Error));
    break;
  }

  const GifImageDesc& f = g->Image;
  // A frame that overflows its screen would escape the size check made on the screen.
  if (f.Left < 0 || f.Top < 0 || int64_t{f.Left} + f.Width > sw || int64_t{f.Top} + f.Height > sh) {
    return base::Fail(base::Errorf("gif: frame bounds larger than image bounds"));
  }
  // The frame's own colour table is preferred over the global one.
  const ColorMapObject* map = f.ColorMap ? f.ColorMap : g->SColorMap;
  if (!map) return base::Fail(base::Errorf("gif: no color table"));

  std::vector<GifPixelType> frame(static_cast<size_t>(f.Width) * f.Height);
  if (f.Width > 0 && f.Height > 0) {
    auto read_line = [&](int y) {
      return DGifGetLine(g.get(), frame.data() + static_cast<size_t>(y) * f.Width, f.Width) !=
             GIF_ERROR;
    };
    if (f.Interlace) {
      // Interlaced rows arrive in four passes: every 8th row from 0, every 8th from 4, every 4th
      // from 2, then every 2nd from 1. Each is stored at its real row.
      static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; pass++) {
        for (int y = kStart[pass]; y < f.Height; y += kStep[pass]) {
          if (!read_line(y)) return base::Fail(failure(g->Error));
        }
      }
    } else {
      for (int y = 0; y < f.Height; y++) {
        if (!read_line(y)) return base::Fail(failure(g->Error));
      }
    }
  }
  // Every index is checked against the table size before any lookup into Colors.
  for (GifPixelType p : frame) {
    if (p >= map->ColorCount) return base::Fail(base::Errorf("gif: invalid pixel value"));
  }

  // The frame on its screen; what it leaves uncovered, and its transparent colour, are
  // transparent and so black.
  const Size t = FitSize(sw, sh, px);
  Resampler rs(sw, sh, t.width, t.height);
  std::vector<uint8_t> rgb(static_cast<size_t>(sw) * 3);
  for (int y = 0; y < sh; y++) {
    // Each screen row starts black, and only the frame's non-transparent pixels, shifted by Left
    // and Top, are painted over it.
    std::fill(rgb.begin(), rgb.end(), 0);
    if (y >= f.Top && y < f.Top + f.Height) {
      const GifPixelType* line = frame.data() + static_cast<size_t>(y - f.Top) * f.Width;
      for (int x = 0; x < f.Width; x++) {
        if (line[x] == transparent) continue;
        const GifColorType& c = map->Colors[line[x]];
        uint8_t* o = &rgb[3 * static_cast<size_t>(f.Left + x)];
        o[0] = c.Red, o[1] = c.Green, o[2] = c.Blue;
      }
    }
    rs.PushRow(rgb.data());
  }
  return rs.Take();
}

// ---- WebP ------------------------------------------------------------------------

base::Result<Image> DecodeWebp(Section& s, int px) {
  // The header, enough for the size and the flags of every WebP layout.
  std::vector<uint8_t> data(static_cast<size_t>(std::min<int64_t>(s.length(), 4096)));
  data.resize(s.Read(data.data(), data.size()));
  WebPBitstreamFeatures features;
  VP8StatusCode st = WebPGetFeatures(data.data(), data.size(), &features);
  if (st == VP8_STATUS_NOT_ENOUGH_DATA) return base::Fail(ErrUnexpectedEOF(s, "webp"));
  if (st != VP8_STATUS_OK)
    return base::Fail(base::Errorf("webp: invalid picture (status %d)", int(st)));
  QB_RETURN_IF_ERROR(CheckSize(features.width, features.height));
  if (features.has_animation)
    return base::Fail(base::Errorf("webp: animated pictures are not supported"));

  // The RIFF header gives the picture's own length; whatever follows it is not read.
  int64_t riff = 8 + (int64_t{data[4]} | int64_t{data[5]} << 8 | int64_t{data[6]} << 16 |
                      int64_t{data[7]} << 24);
  size_t head = data.size();
  // The buffer grows to the smaller of the section length and the RIFF length, but never below
  // what is already read. Then the rest is read, and a short read is EOF.
  data.resize(static_cast<size_t>(std::max<int64_t>(std::min(s.length(), riff), int64_t(head))));
  if (s.Read(data.data() + head, data.size() - head) != data.size() - head) {
    return base::Fail(ErrUnexpectedEOF(s, "webp"));
  }
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config))
    return base::Fail(base::Errorf("webp: cannot start the decoder"));
  // Premultiplied RGBA matches the PNG path, so transparent areas come out black.
  config.output.colorspace = features.has_alpha ? MODE_rgbA : MODE_RGB;  // rgbA: premultiplied
  // The guard frees libwebp's output buffer on every return from here on.
  struct Free {
    WebPDecBuffer* b;
    ~Free() { WebPFreeDecBuffer(b); }
  } free_output{&config.output};
  st = WebPDecode(data.data(), data.size(), &config);
  if (st == VP8_STATUS_NOT_ENOUGH_DATA) return base::Fail(ErrUnexpectedEOF(s, "webp"));
  if (st != VP8_STATUS_OK)
    return base::Fail(base::Errorf("webp: invalid picture (status %d)", int(st)));
  // The encoded data is released before resampling, since only the decoded buffer is needed now.
  std::vector<uint8_t>().swap(data);

  const int w = config.output.width, h = config.output.height;
  const int channels = features.has_alpha ? 4 : 3;
  const Size t = FitSize(w, h, px);
  Resampler rs(w, h, t.width, t.height);
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * 3);
  for (int y = 0; y < h; y++) {
    const uint8_t* row =
        config.output.u.RGBA.rgba + static_cast<size_t>(y) * config.output.u.RGBA.stride;
    // RGB rows go straight to the resampler. RGBA rows drop their alpha, which is already folded
    // into the colour.
    if (channels == 3) {
      rs.PushRow(row);
      continue;
    }
    for (int x = 0; x < w; x++)
      std::memcpy(&rgb[3 * static_cast<size_t>(x)], row + 4 * x, 3);
    rs.PushRow(rgb.data());
  }
  return rs.Take();
}

// ---- JPEG encoder ----------------------------------------------------------------

struct JpegEncoder {
  // out is allocated by jpeg_mem_dest and freed with std::free after the compressor is destroyed.
  jpeg_compress_struct cinfo;
  JpegError err;
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  bool created = false;
  ~JpegEncoder() {
    if (created) jpeg_destroy_compress(&cinfo);
    std::free(out);
  }
};

// All setup runs inside one step, with the handler installed before setjmp: RGB input, default
// tables and the given quality.
bool EncodeStart(JpegEncoder* e, const Image* img, int quality) {
  e->cinfo.err = jpeg_std_error(&e->err.pub);
  e->err.pub.error_exit = JpegErrorExit;
  e->err.pub.output_message = JpegSilent;
  if (setjmp(e->err.jmp)) return false;
  jpeg_create_compress(&e->cinfo);
  e->created = true;
  jpeg_mem_dest(&e->cinfo, &e->out, &e->out_size);
  e->cinfo.image_width = static_cast<JDIMENSION>(img->width);
  e->cinfo.image_height = static_cast<JDIMENSION>(img->height);
  e->cinfo.input_components = 3;
  e->cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&e->cinfo);
  jpeg_set_quality(&e->cinfo, quality, TRUE);  // baseline tables, sequential by default
  jpeg_start_compress(&e->cinfo, TRUE);
  return true;
}
bool EncodeRow(JpegEncoder* e, JSAMPROW row) {
  if (setjmp(e->err.jmp)) return false;
  jpeg_write_scanlines(&e->cinfo, &row, 1);
  return true;
}
bool EncodeFinish(JpegEncoder* e) {
  if (setjmp(e->err.jmp)) return false;
  jpeg_finish_compress(&e->cinfo);
  return true;
}

}  // namespace

// A second Section probes the first 16 bytes, so s still starts at the beginning for the decoder
// chosen by those bytes.
base::Result<Image> DecodeScaled(int fd, int64_t offset, int64_t length, std::string_view path,
                                 int px) {
  Section s(fd, offset, length, path);
  unsigned char head[16] = {};
  Section probe(fd, offset, length, path);
  size_t n = probe.Read(head, sizeof head);
  auto starts = [&](std::string_view magic, size_t at = 0) {
    return n >= at + magic.size() && std::memcmp(head + at, magic.data(), magic.size()) == 0;
  };
  if (starts("\xFF\xD8")) return DecodeJpeg(s, px);
  if (starts("\x89PNG\r\n\x1A\n")) return DecodePng(s, px);
  if (starts("GIF87a") || starts("GIF89a")) return DecodeGif(s, px);
  // WebP needs both the RIFF tag and the WebP tag at byte 8.
  if (starts("RIFF") && starts("WEBPVP8", 8)) return DecodeWebp(s, px);
  // A read error counts only when no format matched. Otherwise it would be reported as an unknown
  // format.
  if (probe.read_errno()) return base::Fail(base::PathError("read", path, probe.read_errno()));
  return base::Fail(base::Errorf("image: unknown format"));
}

base::Result<std::string> EncodeJpeg(const Image& img, int quality) {
  auto e = std::make_unique<JpegEncoder>();
  if (!EncodeStart(e.get(), &img, quality)) return base::Fail(base::Errorf("jpeg: %s", e->err.msg));
  for (int y = 0; y < img.height; y++) {
    // Rows are taken 3 bytes per pixel from img.rgb. The const_cast only meets libjpeg's non-const
    // row type.
    auto* row = const_cast<JSAMPROW>(img.rgb.data() + static_cast<size_t>(y) * img.width * 3);
    if (!EncodeRow(e.get(), row)) return base::Fail(base::Errorf("jpeg: %s", e->err.msg));
  }
  if (!EncodeFinish(e.get())) return base::Fail(base::Errorf("jpeg: %s", e->err.msg));
  // The compressed bytes are copied into the string, and the JpegEncoder destructor then frees
  // libjpeg's buffer.
  return std::string(reinterpret_cast<const char*>(e->out), e->out_size);
}

const base::Error& ErrNoDngPreview() {
  // Created once and shared by every later call.
  static const base::Error err = i18n::New("DNG sans aperçu JPEG");
  return err;
}

// The orientation is read from the file, a DNG is decoded from its embedded preview's offset and
// length, and the scaled picture is rotated before being encoded at quality 80. A DNG without a
// preview fails with ErrNoDngPreview.
base::Result<std::string> MakeThumbnail(const std::string& path, std::string_view mime, int px) {
  QB_ASSIGN_OR_RETURN(base::Fd fd, base::OpenFile(path, O_RDONLY));
  struct stat st;
  if (base::sys::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  const int64_t size = st.st_size;
  media::FdReaderAt r(fd.get());
  const int orientation = media::Orientation(r, size, mime);
  int64_t offset = 0, length = size;
  if (mime == "image/x-adobe-dng") {
    auto preview = media::DNGPreview(r, size);
    if (!preview) return base::Fail(ErrNoDngPreview());
    offset = preview->offset;
    length = preview->length;
  }
  QB_ASSIGN_OR_RETURN(Image img, DecodeScaled(fd.get(), offset, length, path, px));
  return EncodeJpeg(Orient(std::move(img), orientation), 80);
}

}  // namespace gallery::detail
