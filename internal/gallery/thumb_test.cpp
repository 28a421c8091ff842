// Tests of thumbnails: pictures made by ImageMagick, thumbnails compared with
// ImageMagick's own triangle-filter resize (PSNR), checked with identify, and the cache
// files named as sha256sum computes them.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "gallery/detail/picture.h"
#include "gallery/gallery.h"
#include "i18n/i18n.h"
#include "media/detail/tiff_builder.h"
#include "testutil/testutil.h"

namespace gallery {
namespace {

constexpr const char* kConvert = "/usr/bin/convert-im6.q16";
constexpr const char* kCompare = "/usr/bin/compare-im6.q16";
constexpr const char* kIdentify = "/usr/bin/identify-im6.q16";

#define QB_REQUIRE_MAGICK()         \
  do {                              \
    QB_REQUIRE_PROGRAM(kConvert);   \
    QB_REQUIRE_PROGRAM(kCompare);   \
    QB_REQUIRE_PROGRAM(kIdentify);  \
    QB_REQUIRE_PROGRAM("exiftool"); \
  } while (0)

// Failures are reported with EXPECT, not ASSERT, so the calling test goes on; the message names
// the program and its first argument, and stdout is returned even when the exit code is not zero.
std::string MustRun(const std::vector<std::string>& argv) {
  auto r = testutil::Run(argv);
  EXPECT_EQ(r.exit_code, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err;
  return r.out;
}

// A photo-like picture (smooth colour clouds with fine grain) of w × h.
void Photo(const std::string& path, int w, int h, std::vector<std::string> extra = {}) {
  // The plasma is drawn at a quarter of the size, at least one pixel each way, and then resized to
  // exactly w × h. The "!" drops the aspect ratio, and the fixed seed gives the same picture on
  // every run.
  std::vector<std::string> argv = {kConvert,
                                   "-size",
                                   base::Sprintf("%dx%d", std::max(1, w / 4), std::max(1, h / 4)),
                                   "-seed",
                                   "3",
                                   "plasma:fractal",
                                   "-resize",
                                   base::Sprintf("%dx%d!", w, h)};
  // Extra options come after the resize, so they set the colour space, depth or encoding of the
  // written file rather than of the plasma.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(path);
  MustRun(argv);
}

void SetOrientation(const std::string& path, int o) {
  MustRun({"exiftool", "-q", "-overwrite_original", "-Orientation#=" + std::to_string(o), path});
}

// ImageMagick's thumbnail of the same picture.
std::string Reference(const std::string& src, int px,
                      std::vector<std::string> pre = {"-auto-orient"}) {
  // The reference sits next to the source and is named after px. For example, "a.jpg" at 400
  // becomes "a.jpg.ref400.png", so references at different sizes never overwrite each other.
  std::string out = src + base::Sprintf(".ref%d.png", px);
  std::vector<std::string> argv = {kConvert, src};
  // The pre options run before the resize. The default, -auto-orient, applies the EXIF orientation
  // as the thumbnail does. Callers replace it when the source needs a colour conversion, or an
  // explicit turn instead.
  argv.insert(argv.end(), pre.begin(), pre.end());
  for (std::string a : {"-filter", "Triangle", "-resize"})
    argv.push_back(a);
  argv.push_back(base::Sprintf("%dx%d>", px, px));  // shrink only, as thumbnails do
  argv.push_back(out);
  MustRun(argv);
  return out;
}

// compare writes the metric to stderr. Exit code 2 means an error, while 1 only means the pictures
// differ.
double Psnr(const std::string& a, const std::string& b) {
  auto r = testutil::Run({kCompare, "-metric", "PSNR", a, b, "null:"});
  EXPECT_NE(r.exit_code, 2) << r.err;
  // Identical pictures report "inf", which is mapped to 1000 so that any lower bound passes.
  // Otherwise atof reads the leading number, such as 34.2.
  if (r.err.starts_with("inf")) return 1000;
  return std::atof(r.err.c_str());
}

// "width height quality interlace format".
std::string Identify(const std::string& path) {
  // A thumbnail is expected to read, for example, "400 300 80 None JPEG".
  return MustRun({kIdentify, "-format", "%w %h %Q %[interlace] %m", path});
}

// The RGB of one pixel, read back by ImageMagick.
std::array<int, 3> Pixel(const std::string& path, int x, int y) {
  std::string out =
      MustRun({kConvert, path, "-crop", base::Sprintf("1x1+%d+%d", x, y), "-depth", "8", "txt:-"});
  std::array<int, 3> rgb{-1, -1, -1};
  // The txt: output puts the pixel after "x,y: (". If that text is missing, the -1 values stay and
  // fail every colour expectation.
  size_t at = out.find(": (");
  if (at != std::string::npos)
    std::sscanf(out.c_str() + at, ": (%d,%d,%d", &rgb[0], &rgb[1], &rgb[2]);
  return rgb;
}

// A start-of-frame marker for baseline DCT, and none for progressive.
bool IsBaseline(const std::string& path) {
  auto b = base::ReadFile(path);
  // The whole file is searched for the two start-of-frame markers, so a single progressive marker
  // anywhere makes this false.
  return b && b->find("\xFF\xC0") != std::string::npos && b->find("\xFF\xC2") == std::string::npos;
}

class ThumbTest : public ::testing::Test {
 protected:
  std::string Src(const std::string& rel) {
    // Relative paths are joined under the library root, and missing parent folders such as "2024"
    // are made first.
    std::string p = base::JoinPath(root_, rel);
    EXPECT_TRUE(base::MkdirAll(base::DirName(p)));
    return p;
  }
  // Makes the thumbnail and checks what every thumbnail must be.
  std::string MustThumb(const std::string& rel, int px, int want_w, int want_h) {
    auto p = lib_.Thumb(ctx_, rel, px);
    EXPECT_TRUE(p) << rel << ": " << (p ? "" : p.error().text());
    if (!p) return "";
    // Beyond the size, every thumbnail must be a JPEG at quality 80 and not interlaced, and
    // IsBaseline also rules out progressive coding.
    EXPECT_EQ(Identify(*p), base::Sprintf("%d %d 80 None JPEG", want_w, want_h)) << rel;
    EXPECT_TRUE(IsBaseline(*p)) << rel;
    return *p;
  }
  void ExpectNoThumbnail(const std::string& rel, std::string_view cause = "") {
    auto p = lib_.Thumb(ctx_, rel, 400);
    ASSERT_FALSE(p) << rel;
    EXPECT_TRUE(base::Is(p.error(), ErrNoThumbnail())) << rel << ": " << p.error().text();
    // An empty cause is always found, at offset 0, so it checks only the error kind.
    EXPECT_NE(p.error().text().find(cause), std::string::npos) << p.error().text();
  }

  // Members are initialised in declaration order, so tmp_ exists before root_ and cache_ are
  // joined to it, and both exist before lib_ is built from them.
  base::TempDir tmp_;
  std::string root_ = tmp_.Join("photos");
  std::string cache_ = tmp_.Join("cache");
  Library lib_{root_, cache_};
  base::Context ctx_;
};

TEST_F(ThumbTest, LargePhotosMatchImageMagick) {
  QB_REQUIRE_MAGICK();
  struct Case {
    int w, h, orientation, px, want_w, want_h;
  } cases[] = {
      {4000, 3000, 1, 400, 400, 300},
      {3000, 4000, 1, 400, 300, 400},
      {4000, 3000, 6, 400, 300, 400},
      {4000, 3000, 1, 1600, 1600, 1200},
  };
  for (const auto& c : cases) {
    // The file name holds the size and orientation, so each case gets its own source and cache
    // entry.
    std::string rel = base::Sprintf("2024/%dx%d-%d.jpg", c.w, c.h, c.orientation);
    std::string src = Src(rel);
    Photo(src, c.w, c.h);
    // Orientation 1 is left out because it is the upright default.
    if (c.orientation != 1) SetOrientation(src, c.orientation);
    // Orientation 6 turns the 4000 × 3000 source, so the expected thumbnail is 300 × 400. The long
    // side is capped at px and the other side scales in proportion, as in 3000 × 400 / 4000 = 300.
    std::string thumb = MustThumb(rel, c.px, c.want_w, c.want_h);
    if (thumb.empty()) continue;
    double psnr = Psnr(thumb, Reference(src, c.px));
    EXPECT_GE(psnr, 30) << rel << " at " << c.px;
  }
}

TEST_F(ThumbTest, EveryOrientation) {
  QB_REQUIRE_MAGICK();
  std::string base = tmp_.Join("base.jpg");
  Photo(base, 800, 600);
  for (int o = 1; o <= 8; o++) {
    std::string rel = base::Sprintf("o%d.jpg", o);
    std::string src = Src(rel);
    // Every copy has the same pixels and only the orientation tag differs, so each result is
    // compared with the same picture turned by ImageMagick.
    ASSERT_TRUE(base::WriteFile(src, *base::ReadFile(base)));
    SetOrientation(src, o);
    // Orientations 5 to 8 swap width and height, and 800 × 600 becomes 300 × 400.
    bool turned = o >= 5;
    std::string thumb = MustThumb(rel, 400, turned ? 300 : 400, turned ? 400 : 300);
    if (thumb.empty()) continue;
    EXPECT_GE(Psnr(thumb, Reference(src, 400)), 30) << "orientation " << o;
  }
}

TEST_F(ThumbTest, SizesAndFormats) {
  QB_REQUIRE_MAGICK();
  struct Case {
    std::string rel;
    int w, h;
    std::vector<std::string> extra;  // ImageMagick options for the source
    int want_w, want_h;
  } cases[] = {
      {"small.png", 300, 200, {}, 300, 200},
      {"thin.png", 1, 5000, {}, 1, 400},
      {"wide.png", 5000, 3, {}, 400, 1},
      {"square.jpg", 900, 900, {}, 400, 400},
      {"progressive.jpg", 1200, 900, {"-interlace", "JPEG"}, 400, 300},
      {"grey.jpg", 1200, 900, {"-colorspace", "Gray"}, 400, 300},
      {"cmyk.jpg", 1200, 900, {"-colorspace", "CMYK"}, 400, 300},
      {"interlaced.png", 1200, 900, {"-interlace", "PNG"}, 400, 300},
      {"deep.png", 1200, 900, {"-depth", "16"}, 400, 300},
      {"palette.png", 1200, 900, {"-colors", "200", "-type", "Palette"}, 400, 300},
      {"lossless.webp", 1200, 900, {"-define", "webp:lossless=true"}, 400, 300},
      {"lossy.webp", 1200, 900, {"-quality", "90"}, 400, 300},
      {"still.gif", 600, 450, {}, 400, 300},
      {"interlaced.gif", 600, 450, {"-interlace", "GIF"}, 400, 300},
  };
  for (const auto& c : cases) {
    std::string src = Src(c.rel);
    // The 1 × 5000 and 5000 × 3 strips take this path. Their short side stays at least one pixel,
    // and 400 × 1 / 5000 rounds to nothing, so a width of 1 is expected.
    if (c.w < 4 || c.h < 4) {
      // Strips a few pixels thin: a smooth ramp along the strip, since JPEG's halved
      // chroma resolution would blur fine colour grain across one or two rows.
      bool wide = c.w > c.h;
      // A wide strip is drawn tall first, because the gradient runs top to bottom. The rotate by
      // 90 then lays the ramp along the 5000-pixel side.
      std::vector<std::string> argv = {kConvert, "-size",
                                       base::Sprintf("%dx%d", wide ? c.h : c.w, wide ? c.w : c.h),
                                       "gradient:red-blue"};
      if (wide) argv.push_back("-rotate"), argv.push_back("90");
      argv.push_back(src);
      MustRun(argv);
    } else {
      Photo(src, c.w, c.h, c.extra);
    }
    // The small PNG is within 400 on both sides and keeps its 300 × 200 size, since thumbnails
    // only shrink.
    std::string thumb = MustThumb(c.rel, 400, c.want_w, c.want_h);
    if (thumb.empty()) continue;
    std::vector<std::string> pre;
    // The CMYK source is converted to sRGB before ImageMagick resizes it, so both sides of the
    // PSNR are RGB.
    if (c.rel == "cmyk.jpg") pre = {"-colorspace", "sRGB"};
    EXPECT_GE(Psnr(thumb, Reference(src, 400, pre)), 30) << c.rel;
  }
}

// Colours are premultiplied by their opacity: transparent areas come out black.
TEST_F(ThumbTest, TransparencyIsBlack) {
  QB_REQUIRE_MAGICK();
  for (std::string rel : {"alpha.png", "alpha.webp", "alpha.gif"}) {
    bool gif = rel.ends_with(".gif");
    std::string src = Src(rel);
    // The 200 × 100 canvas starts fully transparent, with an opaque red square over the left half.
    std::vector<std::string> argv = {kConvert, "-size", "200x100", "xc:none",
                                     "-fill",  "red",   "-draw",   "rectangle 0,0 99,99"};
    // GIF transparency is all or nothing, so only PNG and WebP get the half-opaque blue rectangle
    // at x 150 to 199.
    if (!gif) {
      for (std::string a : {"-fill", "rgba(0,0,255,0.5)", "-draw", "rectangle 150,0 199,99"})
        argv.push_back(a);
    }
    // WebP is made lossless so the red and half-blue values reach the decoder unchanged.
    if (rel.ends_with(".webp")) argv.push_back("-define"), argv.push_back("webp:lossless=true");
    argv.push_back(src);
    MustRun(argv);
    std::string thumb = MustThumb(rel, 400, 200, 100);
    if (thumb.empty()) continue;
    // Pixel 50,50 lies in the red square, and 125,50 lies in the gap that nothing was drawn on.
    auto red = Pixel(thumb, 50, 50), clear = Pixel(thumb, 125, 50);
    EXPECT_GT(red[0], 240) << rel;
    EXPECT_LT(red[1] + red[2], 20) << rel;
    EXPECT_LT(clear[0] + clear[1] + clear[2], 20) << rel;
    if (!gif) {
      // Blue 255 at opacity 0.5 premultiplies to about 128, and the tolerance of 12 leaves room
      // for JPEG coding.
      auto half = Pixel(thumb, 175, 50);
      EXPECT_NEAR(half[2], 128, 12) << rel;
      EXPECT_LT(half[0] + half[1], 20) << rel;
    }
  }
}

TEST_F(ThumbTest, GifFirstFrameOnItsScreen) {
  QB_REQUIRE_MAGICK();
  std::string anim = Src("anim.gif");
  // The two frames are red and then blue. A red centre shows that only the first frame is used.
  MustRun({kConvert, "-size", "40x20", "xc:red", "xc:blue", "-loop", "0", anim});
  std::string thumb = MustThumb("anim.gif", 400, 40, 20);
  if (!thumb.empty()) {
    auto p = Pixel(thumb, 20, 10);
    EXPECT_GT(p[0], 240);
    EXPECT_LT(p[2], 20);
  }
  // A first frame that covers the right half of its screen only: the rest is black.
  std::string part = Src("part.gif");
  // The 20 × 20 lime frame is placed at x offset 20 on a 40 × 20 screen, so the thumbnail has the
  // screen's size and a left half that was never drawn.
  MustRun({kConvert, "-size", "20x20", "xc:lime", "-repage", "40x20+20+0", part});
  thumb = MustThumb("part.gif", 400, 40, 20);
  if (!thumb.empty()) {
    auto left = Pixel(thumb, 5, 10), right = Pixel(thumb, 35, 10);
    EXPECT_LT(left[0] + left[1] + left[2], 20);
    EXPECT_GT(right[1], 240);
  }
}

TEST_F(ThumbTest, DngPreview) {
  QB_REQUIRE_MAGICK();
  std::string preview = tmp_.Join("preview.jpg");
  Photo(preview, 800, 600);
  auto jpeg = base::ReadFile(preview);
  ASSERT_TRUE(jpeg);
  // IFD0: orientation 8 and a small strip thumbnail; SubIFD: the large preview.
  media::detail::TiffBuilder t;
  // The strip thumbnail is only the first 300 bytes of the JPEG. The expected 300 × 400 result can
  // come only from the full preview in the SubIFD.
  std::string small = jpeg->substr(0, 300);
  uint32_t thumb_at = t.Append(small);
  uint32_t preview_at = t.Append(*jpeg);
  uint32_t sub = t.AddIfd({{513, 4, 1, preview_at}, {514, 4, 1, uint32_t(jpeg->size())}});
  t.SetFirstIfd(t.AddIfd({{254, 4, 1, 1},
                          {259, 3, 1, 7},
                          {273, 4, 1, thumb_at},
                          {274, 3, 1, 8},
                          {279, 4, 1, uint32_t(small.size())},
                          {330, 4, 1, sub}}));
  // The TIFF bytes are followed by 1000 zero bytes.
  ASSERT_TRUE(base::WriteFile(Src("raw.dng"), t.bytes() + std::string(1000, '\0')));
  std::string thumb = MustThumb("raw.dng", 400, 300, 400);
  if (!thumb.empty()) {
    // The preview file itself was never given an orientation, so the reference turns it by 270
    // degrees, as orientation 8 from IFD0 asks.
    EXPECT_GE(Psnr(thumb, Reference(preview, 400, {"-rotate", "270"})), 30);
  }

  // A raw file without a JPEG preview is never decoded as raw data.
  media::detail::TiffBuilder bare;
  // This file has only two IFD0 entries and no JPEG preview at all.
  bare.SetFirstIfd(bare.AddIfd({{256, 3, 1, 64}, {274, 3, 1, 1}}));
  ASSERT_TRUE(base::WriteFile(Src("bare.dng"), bare.bytes()));
  auto r = lib_.Thumb(ctx_, "bare.dng", 400);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNoThumbnail()));
  // The error is both the general "no thumbnail" kind and the DNG-specific cause.
  EXPECT_TRUE(base::Is(r.error(), detail::ErrNoDngPreview()));
  EXPECT_EQ(i18n::Localize("en", detail::ErrNoDngPreview()), "DNG without a JPEG preview");
}

TEST_F(ThumbTest, SizeGuard) {
  QB_REQUIRE_MAGICK();
  // A real JPEG whose frame header claims 20000 × 6000: refused from the header alone.
  std::string small = tmp_.Join("small.jpg");
  Photo(small, 64, 48);
  std::string bytes = *base::ReadFile(small);
  size_t sof = bytes.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // Values are written big-endian, high byte first, as JPEG headers store them.
  auto put16 = [&](size_t at, int v) { bytes[at] = char(v >> 8), bytes[at + 1] = char(v & 0xFF); };
  // After the marker and the segment length comes one precision byte, then the height at offset 5
  // and the width at offset 7. That gives 20000 wide and 6000 high, matching the order in the
  // expected message.
  put16(sof + 5, 6000);
  put16(sof + 7, 20000);
  ASSERT_TRUE(base::WriteFile(Src("huge.jpg"), bytes));
  ExpectNoThumbnail("huge.jpg", "image trop grande (20000 × 6000)");
  auto r = lib_.Thumb(ctx_, "huge.jpg", 400);
  ASSERT_FALSE(r);
  EXPECT_EQ(i18n::Localize("de", r.error()),
            "gallery: pas de miniature pour ce format: image trop grande (20000 × 6000)")
      << "a general wrapping shows the French texts";

  // A GIF whose first frame is wider than its screen.
  std::string gif = Src("frame.gif");
  MustRun({kConvert, "-size", "10x10", "xc:red", gif});
  std::string g = *base::ReadFile(gif);
  // The GIF header keeps the screen width little-endian in bytes 6 and 7, so this shrinks the
  // screen below the 10-pixel frame.
  g[6] = 5, g[7] = 0;  // logical screen width 5
  ASSERT_TRUE(base::WriteFile(gif, g));
  ExpectNoThumbnail("frame.gif", "frame bounds");
}

// 10000 × 10000 is allowed (and decoded at a reduced scale).
TEST_F(ThumbTest, TenThousandSquare) {
  QB_REQUIRE_MAGICK();
  QB_REQUIRE_PROGRAM("vips");
  std::string src = Src("big.jpg");
  // vips makes the 10000 × 10000 black JPEG, so the test needs vips as well as ImageMagick.
  MustRun({"vips", "black", src, "10000", "10000"});
  MustThumb("big.jpg", 400, 400, 400);
}

TEST_F(ThumbTest, BrokenAndUnsupported) {
  QB_REQUIRE_MAGICK();
  std::string good = tmp_.Join("good.jpg");
  Photo(good, 320, 240);
  std::string bytes = *base::ReadFile(good);
  // Cutting the file in half ends it inside the compressed data.
  ASSERT_TRUE(base::WriteFile(Src("truncated.jpg"), bytes.substr(0, bytes.size() / 2)));
  ExpectNoThumbnail("truncated.jpg", "unexpected EOF");
  // Only the last two bytes, the end-of-image marker of a JPEG, are dropped, and this too must
  // read as an early end.
  ASSERT_TRUE(base::WriteFile(Src("no-end.jpg"), bytes.substr(0, bytes.size() - 2)));
  ExpectNoThumbnail("no-end.jpg", "unexpected EOF");
  ASSERT_TRUE(base::WriteFile(Src("garbage.jpg"), std::string(5000, 'g')));
  ExpectNoThumbnail("garbage.jpg", "unknown format");
  ASSERT_TRUE(base::WriteFile(Src("empty.png"), ""));
  ExpectNoThumbnail("empty.png");
  std::string png = tmp_.Join("p.png");
  Photo(png, 320, 240);
  std::string pbytes = *base::ReadFile(png);
  ASSERT_TRUE(base::WriteFile(Src("truncated.png"), pbytes.substr(0, pbytes.size() - 20)));
  ExpectNoThumbnail("truncated.png");
  std::string webp = tmp_.Join("w.webp");
  Photo(webp, 320, 240);
  std::string wbytes = *base::ReadFile(webp);
  ASSERT_TRUE(base::WriteFile(Src("truncated.webp"), wbytes.substr(0, wbytes.size() / 2)));
  ExpectNoThumbnail("truncated.webp", "unexpected EOF");
  // Junk after a complete WebP is ignored, and the thumbnail keeps the source's 320 × 240.
  ASSERT_TRUE(base::WriteFile(Src("trailing.webp"), wbytes + std::string(10000, 'z')));
  MustThumb("trailing.webp", 400, 320, 240);
  std::string anim = Src("anim.webp");
  MustRun({kConvert, "-size", "64x64", "xc:red", "xc:blue", "-loop", "0", anim});
  ExpectNoThumbnail("anim.webp", "animated");

  // Content decides, not the name: a PNG named .jpg is a picture.
  ASSERT_TRUE(base::WriteFile(Src("png-named.jpg"), pbytes));
  MustThumb("png-named.jpg", 400, 320, 240);

  // Types without thumbnails.
  for (std::string rel : {"a.heic", "b.HEIF", "c.mp4", "d.mov"}) {
    // These files hold valid JPEG bytes, yet the exact error is ErrNoThumbnail, so for these
    // extensions the name decides. Elsewhere, as png-named.jpg shows, content decides.
    ASSERT_TRUE(base::WriteFile(Src(rel), bytes));
    auto r = lib_.Thumb(ctx_, rel, 400);
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error(), ErrNoThumbnail()) << rel;
  }
  // Not an item at all.
  ASSERT_TRUE(base::WriteFile(Src("notes.txt"), "x"));
  ASSERT_TRUE(base::MkdirAll(Src("folder.jpg")));
  ASSERT_TRUE(base::WriteFile(Src(".hidden.jpg"), bytes));
  for (std::string rel :
       {"missing.jpg", "notes.txt", "folder.jpg", ".hidden.jpg", "../good.jpg", ""}) {
    auto r = lib_.Thumb(ctx_, rel, 400);
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error(), ErrPhotoNotFound()) << rel;
  }
}

TEST_F(ThumbTest, CacheFiles) {
  QB_REQUIRE_MAGICK();
  QB_REQUIRE_PROGRAM("sha256sum");
  std::string src = Src("2024/a.jpg");
  Photo(src, 2000, 1500);
  // A fraction of a second Windows file systems keep exactly too (100 ns steps).
  ASSERT_TRUE(base::SetFileTimes(src, 0, int64_t{1715943296} * 1'000'000'000 + 123456700));
  struct stat st;
  ASSERT_EQ(::stat(src.c_str(), &st), 0);

  // The file name is the SHA-256 of "path|size|mtime ns|px", cut to 12 bytes, in a
  // folder named after its first byte.
  auto expected = [&](const std::string& rel, int px) {
    // The key repeats the size from stat and the set mtime. sha256sum reads it on stdin with no
    // newline, and the first 24 hex digits are the 12 bytes kept.
    std::string key = base::Sprintf("%s|%d|%d|%d", rel, int64_t{st.st_size},
                                    int64_t{1715943296} * 1'000'000'000 + 123456700, px);
    std::string hex = testutil::Run({"sha256sum"}, key).out.substr(0, 24);
    // The first two hex digits, one byte, name the subfolder.
    return base::JoinPath(cache_, hex.substr(0, 2), hex + ".jpg");
  };
  std::string t400 = MustThumb("2024/a.jpg", 400, 400, 300);
  std::string t1600 = MustThumb("2024/a.jpg", 1600, 1600, 1200);
  EXPECT_EQ(t400, expected("2024/a.jpg", 400));
  EXPECT_EQ(t1600, expected("2024/a.jpg", 1600));
  // The doubled slash must yield the same file, so the key is built from the cleaned relative
  // path.
  auto again = lib_.Thumb(ctx_, "2024//a.jpg", 400);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, t400) << "the cleaned path is the key";

  // A cached thumbnail is answered without reading the picture.
  std::string original = *base::ReadFile(src);
  // The garbage has the same size, and the mtime is restored, so the key is unchanged. A decode
  // would fail, so success means the cache answered.
  ASSERT_TRUE(base::WriteFile(src, std::string(original.size(), 'g')));
  ASSERT_TRUE(base::SetFileTimes(src, 0, int64_t{1715943296} * 1'000'000'000 + 123456700));
  again = lib_.Thumb(ctx_, "2024/a.jpg", 400);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, t400);

  // An empty cache file counts as missing and is made again.
  ASSERT_TRUE(base::WriteFile(src, original));
  ASSERT_TRUE(base::SetFileTimes(src, 0, int64_t{1715943296} * 1'000'000'000 + 123456700));
  // An empty file under the expected name must not be returned. MustThumb then checks that a real
  // JPEG took its place.
  ASSERT_TRUE(base::WriteFile(t400, ""));
  MustThumb("2024/a.jpg", 400, 400, 300);

  // A touched file gets a new thumbnail; the old one stays.
  ASSERT_TRUE(base::SetFileTimes(src, 0, int64_t{1715943297} * 1'000'000'000));
  auto touched = lib_.Thumb(ctx_, "2024/a.jpg", 400);
  ASSERT_TRUE(touched);
  EXPECT_NE(*touched, t400);
  EXPECT_TRUE(base::Exists(t400));

  // No temporary file is left behind; cache folders are private.
  for (const std::string& dir :
       {base::DirName(t400), base::DirName(t1600), base::DirName(*touched)}) {
    auto entries = base::ReadDir(dir);
    ASSERT_TRUE(entries);
    // Temporary files start with ".mini-", and none may survive a finished request.
    for (const auto& e : *entries)
      EXPECT_FALSE(e.name.starts_with(".mini-")) << e.name;
#ifndef _WIN32  // Windows rights are access lists, not mode bits
    EXPECT_EQ(base::Stat(dir)->st_mode & 0777, 0700u);
#endif
  }
}

TEST_F(ThumbTest, WriteFailures) {
  QB_REQUIRE_MAGICK();
  std::string src = Src("a.jpg");
  Photo(src, 640, 480);
  // The cache folder cannot be made: a file stands in its way.
  ASSERT_TRUE(base::WriteFile(tmp_.Join("blocker"), "x"));
  // The cache path runs through a regular file, so its folder cannot be made. The error must be of
  // a kind other than ErrNoThumbnail, so write failures stay distinct from undecodable pictures.
  Library blocked(root_, tmp_.Join("blocker/cache"));
  auto r = blocked.Thumb(ctx_, "a.jpg", 400);
  ASSERT_FALSE(r);
  EXPECT_FALSE(base::Is(r.error(), ErrNoThumbnail()));

  // The final name is taken by a folder: the rename fails and the temporary goes.
  std::string path = *lib_.Thumb(ctx_, "a.jpg", 400);
  ASSERT_TRUE(base::Remove(path));
  // A folder with a child is placed at the final name, so the rename cannot replace it. The
  // request must fail and remove its temporary file.
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(path, "x")));
  r = lib_.Thumb(ctx_, "a.jpg", 400);
  ASSERT_FALSE(r);
  auto entries = base::ReadDir(base::DirName(path));
  ASSERT_TRUE(entries);
  for (const auto& e : *entries)
    EXPECT_FALSE(e.name.starts_with(".mini-")) << e.name;
}

TEST(SlotsTest, TwoAtATimeAndContextEnds) {
  Slots slots(2);
  base::Context bg;
  // Both slots of two are taken, so every later Acquire has to wait.
  ASSERT_TRUE(slots.Acquire(bg));
  ASSERT_TRUE(slots.Acquire(bg));
  auto [canceled, cancel] = base::WithCancel(bg);
  cancel();
  // A context that is already canceled is refused with ErrCanceled rather than blocking.
  auto r = slots.Acquire(canceled);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), base::ErrCanceled());
  // With no slot free, the 20 ms timeout ends the wait with ErrDeadlineExceeded. stop() then
  // releases the timeout's resources.
  auto [timed, stop] = base::WithTimeout(bg, std::chrono::milliseconds(20));
  r = slots.Acquire(timed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), base::ErrDeadlineExceeded());
  stop();

  // A waiter gets the slot that another releases.
  std::atomic<bool> got{false};
  // The waiter gets the slot whether Release runs before or after it starts waiting, so got must
  // be true after join.
  std::thread waiter([&] { got = slots.Acquire(bg).has_value(); });
  slots.Release();
  waiter.join();
  EXPECT_TRUE(got);
}

TEST_F(ThumbTest, ConcurrentRequestsAndWarm) {
  QB_REQUIRE_MAGICK();
  if (testutil::UnderWine())
    GTEST_SKIP() << "concurrent requests replace one cache file another request reads: "
                    "Wine has no POSIX rename (FileRenameInfoEx fails with "
                    "ERROR_INVALID_PARAMETER) and MoveFileExW refuses to replace an open file";
  for (int i = 0; i < 3; i++)
    Photo(Src(base::Sprintf("2024/p%d.jpg", i)), 1200, 900);
  ASSERT_TRUE(base::WriteFile(Src("2024/v.mp4"), "not a picture"));
  ASSERT_TRUE(base::WriteFile(Src("2024/h.heic"), "not a picture"));

  // Nothing is made once the context has ended.
  auto [done, cancel] = base::WithCancel(ctx_);
  // Warm on an ended context must not even create the cache folder.
  cancel();
  lib_.Warm(done);
  EXPECT_FALSE(base::Exists(cache_));

  std::vector<std::thread> threads;
  std::vector<std::string> paths(6);
  for (int i = 0; i < 6; i++) {
    // Six requests for the same picture must agree on one path, which must hold a complete 400 ×
    // 300 JPEG.
    threads.emplace_back([&, i] {
      auto p = lib_.Thumb(ctx_, "2024/p0.jpg", 400);
      if (p) paths[i] = *p;
    });
  }
  for (auto& t : threads)
    t.join();
  for (const auto& p : paths)
    EXPECT_EQ(p, paths[0]);
  EXPECT_EQ(Identify(paths[0]), "400 300 80 None JPEG");

  // Warm makes 400-pixel thumbnails. p0 was already made by the threads above, so three files in
  // all are expected across the subfolders.
  lib_.Warm(ctx_);
  int files = 0;
  auto dirs = base::ReadDir(cache_);
  ASSERT_TRUE(dirs);
  for (const auto& d : *dirs) {
    auto inner = base::ReadDir(base::JoinPath(cache_, d.name));
    ASSERT_TRUE(inner);
    for (const auto& f : *inner) {
      EXPECT_TRUE(f.name.ends_with(".jpg")) << f.name;
      files++;
    }
  }
  EXPECT_EQ(files, 3) << "one 400-pixel thumbnail per picture, none for the video or HEIC";

  // A cached thumbnail is answered even to a caller whose context has ended.
  auto cached = lib_.Thumb(done, "2024/p1.jpg", 400);
  ASSERT_TRUE(cached);
}

}  // namespace
}  // namespace gallery
