// Tests of the MIME table and the orientation and DNG preview readers, on files made by
// ImageMagick and exiftool and on hand-shaped TIFF structures.
#include "media/media.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "media/detail/tiff_builder.h"
#include "testutil/testutil.h"

namespace media {
namespace {

using detail::JpegWithExif;
using detail::TiffBuilder;
using Entry = TiffBuilder::Entry;

constexpr const char* kConvert = "/usr/bin/convert-im6.q16";

int OrientationOf(std::string_view bytes, std::string_view mime) {
  BytesReaderAt r(bytes);
  return Orientation(r, static_cast<int64_t>(bytes.size()), mime);
}

std::optional<Preview> PreviewOf(std::string_view bytes) {
  BytesReaderAt r(bytes);
  return DNGPreview(r, static_cast<int64_t>(bytes.size()));
}

// A JPEG stand-in of n bytes that passes the preview's start check.
std::string FakeJpeg(size_t n) {
  std::string s(n, 'x');
  s[0] = '\xFF';
  s[1] = '\xD8';
  return s;
}

void MustRun(const std::vector<std::string>& argv) {
  auto r = testutil::Run(argv);
  ASSERT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
}

TEST(MimeTest, Table) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> want;
  } cases[] = {
      {"IMG_0001.jpg", "image/jpeg"},
      {"IMG_0001.JPG", "image/jpeg"},
      {"photo.JpEg", "image/jpeg"},
      {"a/b/c.heic", "image/heic"},
      {"x.HEIF", "image/heif"},
      {"x.png", "image/png"},
      {"clip.MOV", "video/quicktime"},
      {"clip.mp4", "video/mp4"},
      {"clip.m4v", "video/mp4"},
      {"clip.3gp", "video/3gpp"},
      {"clip.3G2", "video/3gpp2"},
      {"clip.avi", "video/x-msvideo"},
      {"anim.gif", "image/gif"},
      {"still.webp", "image/webp"},
      {"raw.DNG", "image/x-adobe-dng"},
      {"archive.tar.jpg", "image/jpeg"},
      {"notes.txt", std::nullopt},
      {"README", std::nullopt},
      {"ends-with-dot.", std::nullopt},
      {"", std::nullopt},
      {".jpg", "image/jpeg"},
      {"album.jpg/README", std::nullopt},
      {"album.jpg\\README", std::nullopt},
      {"x.jpg.bak", std::nullopt},
      {"x.jpe", std::nullopt},
      {"x.HE\u0130C", "image/heic"},  // dotted capital I lower-cases to i
      {"x.j\u00E9g", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MIME(c.name), c.want) << c.name;
}

// JPEGs written by ImageMagick with the orientation set by exiftool, in both byte orders.
TEST(OrientationTest, JpegFromExiftool) {
  QB_REQUIRE_PROGRAM(kConvert);
  QB_REQUIRE_PROGRAM("exiftool");
  base::TempDir dir;
  std::string plain = dir.Join("plain.jpg");
  MustRun({kConvert, "-size", "64x48", "gradient:red-blue", plain});
  auto bytes = base::ReadFile(plain);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(OrientationOf(*bytes, "image/jpeg"), 1) << "no EXIF block";
  for (std::string order : {"II", "MM"}) {
    for (int o = 1; o <= 8; o++) {
      std::string path = dir.Join("o" + std::to_string(o) + order + ".jpg");
      ASSERT_TRUE(base::WriteFile(path, *bytes));
      MustRun({"exiftool", "-q", "-overwrite_original", "-ExifByteOrder=" + order,
               "-Orientation#=" + std::to_string(o), path});
      auto got = base::ReadFile(path);
      ASSERT_TRUE(got);
      EXPECT_EQ(OrientationOf(*got, "image/jpeg"), o) << order;
      base::Fd fd = *base::OpenFile(path, O_RDONLY);
      FdReaderAt fr(fd.get());
      EXPECT_EQ(Orientation(fr, static_cast<int64_t>(got->size()), "image/jpeg"), o) << "from file";
    }
  }
}

// Segments inserted before the EXIF block: an XMP APP1 is passed over, and the scan
// gives up after 64 segments.
TEST(OrientationTest, SegmentsBeforeExif) {
  TiffBuilder t;
  t.SetFirstIfd(t.AddIfd({{274, 3, 1, 6}}));
  std::string jpeg = JpegWithExif(t.bytes());
  ASSERT_EQ(OrientationOf(jpeg, "image/jpeg"), 6);

  auto segment = [](unsigned char marker, std::string_view payload) {
    std::string s = "\xFF";
    s.push_back(char(marker));
    s.push_back(char((payload.size() + 2) >> 8));
    s.push_back(char((payload.size() + 2) & 0xFF));
    return s + std::string(payload);
  };
  std::string xmp = segment(0xE1, "http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>");
  EXPECT_EQ(OrientationOf("\xFF\xD8" + xmp + jpeg.substr(2), "image/jpeg"), 6);
  // A short APP1 payload, too short to name EXIF, is passed over too.
  EXPECT_EQ(OrientationOf("\xFF\xD8" + segment(0xE1, "Exi") + jpeg.substr(2), "image/jpeg"), 6);

  auto with_comments = [&](int n) {
    std::string s = "\xFF\xD8";
    for (int i = 0; i < n; i++)
      s += segment(0xFE, "comment");
    return s + jpeg.substr(2);
  };
  EXPECT_EQ(OrientationOf(with_comments(63), "image/jpeg"), 6) << "EXIF is the 64th segment";
  EXPECT_EQ(OrientationOf(with_comments(64), "image/jpeg"), 1) << "EXIF is the 65th segment";

  // The scan stops at the start of the image data and at damaged segment heads.
  EXPECT_EQ(OrientationOf("\xFF\xD8" + segment(0xDA, "") + jpeg.substr(2), "image/jpeg"), 1);
  EXPECT_EQ(
      OrientationOf(std::string("\xFF\xD8\xFF\xC0\x00\x01", 6) + jpeg.substr(2), "image/jpeg"), 1);
  EXPECT_EQ(OrientationOf("\xFF\xD8\x00\xE1" + jpeg.substr(4), "image/jpeg"), 1);
  EXPECT_EQ(OrientationOf(jpeg.substr(0, jpeg.size() / 2), "image/jpeg"), 1) << "truncated";
}

TEST(OrientationTest, MalformedEntries) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    int want;
  } cases[] = {
      {"short 6", {{274, 3, 1, 6}}, 6},
      {"long 3", {{274, 4, 1, 3}}, 3},
      {"short with count 2", {{274, 3, 2, 6}}, 1},
      {"ascii", {{274, 2, 1, 6}}, 1},
      {"value 9", {{274, 3, 1, 9}}, 1},
      {"value 0", {{274, 3, 1, 0}}, 1},
      {"missing", {{256, 3, 1, 6}}, 1},
      {"later entry wins", {{274, 3, 1, 8}, {274, 3, 1, 5}}, 5},
      {"later bad entry wins", {{274, 3, 1, 8}, {274, 3, 1, 12}}, 1},
  };
  for (bool little : {true, false}) {
    for (const auto& c : cases) {
      TiffBuilder t(little);
      t.SetFirstIfd(t.AddIfd(c.entries));
      EXPECT_EQ(OrientationOf(JpegWithExif(t.bytes()), "image/jpeg"), c.want) << c.what << little;
      EXPECT_EQ(OrientationOf(t.bytes(), "image/x-adobe-dng"), c.want) << c.what << little;
    }
  }
}

TEST(OrientationTest, BrokenStructures) {
  TiffBuilder good;
  good.SetFirstIfd(good.AddIfd({{274, 3, 1, 6}}));
  std::string tiff = good.bytes();

  std::string bad_magic = tiff;
  bad_magic[2] = 43;
  std::string bad_order = tiff;
  bad_order[0] = 'I', bad_order[1] = 'M';
  TiffBuilder far;
  far.AddIfd({{274, 3, 1, 6}});
  far.SetFirstIfd(100000);
  std::string many = tiff;
  many[8] = char(0xE9), many[9] = 0x03;  // 1001 entries
  std::string truncated_dir = tiff.substr(0, tiff.size() - 8);

  for (const std::string& bytes :
       {bad_magic, bad_order, far.bytes(), many, truncated_dir, tiff.substr(0, 7), std::string()}) {
    EXPECT_EQ(OrientationOf(bytes, "image/x-adobe-dng"), 1);
    EXPECT_EQ(OrientationOf(JpegWithExif(bytes), "image/jpeg"), 1);
  }
}

TEST(OrientationTest, OtherTypesReadNothing) {
  TiffBuilder t;
  t.SetFirstIfd(t.AddIfd({{274, 3, 1, 6}}));
  std::string jpeg = JpegWithExif(t.bytes());
  for (std::string_view mime : {"image/png", "image/gif", "image/webp", "image/heic", "image/heif",
                                "video/mp4", "video/quicktime", ""}) {
    EXPECT_EQ(OrientationOf(jpeg, mime), 1) << mime;
    EXPECT_EQ(OrientationOf(t.bytes(), mime), 1) << mime;
  }
}

// IFD0 holds a small strip thumbnail; its SubIFD holds a JPEG preview through 513/514.
std::string DngWithTwoPreviews(uint32_t thumb_len, uint32_t preview_len, bool little = true) {
  TiffBuilder t(little);
  uint32_t thumb = t.Append(FakeJpeg(thumb_len));
  uint32_t preview = t.Append(FakeJpeg(preview_len));
  uint32_t sub = t.AddIfd({{513, 4, 1, preview}, {514, 4, 1, preview_len}});
  t.SetFirstIfd(t.AddIfd({{254, 4, 1, 1},
                          {259, 3, 1, 7},
                          {273, 4, 1, thumb},
                          {274, 3, 1, 8},
                          {279, 4, 1, thumb_len},
                          {330, 4, 1, sub}}));
  return t.bytes();
}

TEST(DngPreviewTest, LargestWins) {
  for (bool little : {true, false}) {
    std::string dng = DngWithTwoPreviews(256, 5000, little);
    auto p = PreviewOf(dng);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->length, 5000);
    EXPECT_EQ(dng.substr(p->offset, 2), "\xFF\xD8");
    EXPECT_EQ(OrientationOf(dng, "image/x-adobe-dng"), 8);

    std::string small_sub = DngWithTwoPreviews(3000, 300, little);
    p = PreviewOf(small_sub);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->length, 3000);
    EXPECT_EQ(p->offset, 8);
  }
  // Equal lengths: the first in visit order (IFD0) stays.
  auto p = PreviewOf(DngWithTwoPreviews(400, 400));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->offset, 8);
}

TEST(DngPreviewTest, CandidateRules) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;  // {0,0,0,0} in a value stands for the blob's offset
    bool found;
  } cases[] = {
      {"513/514", {{513, 4, 1, 0}, {514, 4, 1, 600}}, true},
      {"513/514 as shorts", {{513, 3, 1, 0}, {514, 3, 1, 600}}, true},
      {"513 without 514", {{513, 4, 1, 0}}, false},
      {"514 with count 2", {{513, 4, 1, 0}, {514, 4, 2, 600}}, false},
      {"reduced strip, compression 7",
       {{254, 4, 1, 1}, {259, 3, 1, 7}, {273, 4, 1, 0}, {279, 4, 1, 600}},
       true},
      {"reduced strip, compression 6",
       {{254, 4, 1, 3}, {259, 3, 1, 6}, {273, 4, 1, 0}, {279, 4, 1, 600}},
       true},
      {"full-size strip",
       {{254, 4, 1, 0}, {259, 3, 1, 7}, {273, 4, 1, 0}, {279, 4, 1, 600}},
       false},
      {"strip without 254", {{259, 3, 1, 7}, {273, 4, 1, 0}, {279, 4, 1, 600}}, false},
      {"uncompressed strip",
       {{254, 4, 1, 1}, {259, 3, 1, 1}, {273, 4, 1, 0}, {279, 4, 1, 600}},
       false},
      {"two strips", {{254, 4, 1, 1}, {259, 3, 1, 7}, {273, 4, 2, 0}, {279, 4, 1, 600}}, false},
      {"past the end", {{513, 4, 1, 0}, {514, 4, 1, 601}}, false},
      {"length 3", {{513, 4, 1, 0}, {514, 4, 1, 3}}, false},
  };
  for (const auto& c : cases) {
    // The blob ends the file, right after the one directory.
    TiffBuilder t;
    std::vector<Entry> entries = c.entries;
    uint32_t blob = t.Here() + 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
    for (Entry& e : entries) {
      if ((e.tag == 513 || e.tag == 273) && e.value == 0) e.value = blob;
    }
    t.SetFirstIfd(t.AddIfd(entries));
    ASSERT_EQ(t.Append(FakeJpeg(600)), blob);
    auto p = PreviewOf(t.bytes());
    EXPECT_EQ(p.has_value(), c.found) << c.what;
    if (p && c.found) {
      EXPECT_EQ(*p, (Preview{blob, 600})) << c.what;
    }
  }

  // Bytes that do not begin like a JPEG.
  TiffBuilder t;
  uint32_t blob = t.Append(std::string(600, 'x'));
  t.SetFirstIfd(t.AddIfd({{513, 4, 1, blob}, {514, 4, 1, 600}}));
  EXPECT_FALSE(PreviewOf(t.bytes()));
}

TEST(DngPreviewTest, DirectoryWalk) {
  {  // A chain that points back to itself is visited once.
    TiffBuilder t;
    uint32_t blob = t.Append(FakeJpeg(100));
    uint32_t ifd0 = t.AddIfd({{513, 4, 1, blob}, {514, 4, 1, 100}});
    t.SetNext(ifd0, ifd0);
    t.SetFirstIfd(ifd0);
    EXPECT_EQ(PreviewOf(t.bytes()), (Preview{blob, 100}));
  }
  {  // A SubIFD list of two offsets, one a loop back to IFD0, and a next-directory chain.
    TiffBuilder t;
    uint32_t a = t.Append(FakeJpeg(100)), b = t.Append(FakeJpeg(200)), c = t.Append(FakeJpeg(300));
    uint32_t sub = t.AddIfd({{513, 4, 1, b}, {514, 4, 1, 200}});
    uint32_t next = t.AddIfd({{513, 4, 1, c}, {514, 4, 1, 300}});
    uint32_t list = t.AppendLongs({sub, 0});
    uint32_t ifd0 = t.AddIfd({{513, 4, 1, a}, {514, 4, 1, 100}, {330, 4, 2, list}}, next);
    t.SetFirstIfd(ifd0);
    t.SetNext(sub, ifd0);
    EXPECT_EQ(PreviewOf(t.bytes()), (Preview{c, 300}));
  }
  {  // SubIFD lists: 17 offsets are too many, and a list past the end is ignored.
    for (uint32_t count : {17u, 16u}) {
      TiffBuilder t;
      uint32_t blob = t.Append(FakeJpeg(100));
      uint32_t sub = t.AddIfd({{513, 4, 1, blob}, {514, 4, 1, 100}});
      std::vector<uint32_t> offs(count, sub);
      uint32_t list = t.AppendLongs(offs);
      t.SetFirstIfd(t.AddIfd({{330, 4, count, list}}));
      EXPECT_EQ(PreviewOf(t.bytes()).has_value(), count == 16) << count;
    }
    TiffBuilder t;
    uint32_t blob = t.Append(FakeJpeg(100));
    uint32_t sub = t.AddIfd({{513, 4, 1, blob}, {514, 4, 1, 100}});
    t.SetFirstIfd(t.AddIfd({{330, 4, 2, t.Here() + 100}}));
    (void)sub;
    EXPECT_FALSE(PreviewOf(t.bytes()));
  }
  // A chain of directories: the preview in the 32nd is found, in the 33rd it is not.
  for (int length : {32, 33}) {
    TiffBuilder t;
    uint32_t blob = t.Append(FakeJpeg(100));
    uint32_t next = t.AddIfd({{513, 4, 1, blob}, {514, 4, 1, 100}});
    for (int i = 1; i < length; i++)
      next = t.AddIfd({{256, 3, 1, 1}}, next);
    t.SetFirstIfd(next);
    EXPECT_EQ(PreviewOf(t.bytes()).has_value(), length == 32) << length;
  }
}

// Directories must lie in the first 4 MiB; the preview itself may lie anywhere.
TEST(DngPreviewTest, FourMebibyteWindow) {
  const uint32_t far = 5 << 20;
  {
    TiffBuilder t;
    t.SetFirstIfd(t.AddIfd({{513, 4, 1, far}, {514, 4, 1, 1000}, {274, 3, 1, 3}}));
    std::string bytes = t.bytes();
    bytes.resize(far);
    bytes += FakeJpeg(1000);
    EXPECT_EQ(PreviewOf(bytes), (Preview{far, 1000}));
    EXPECT_EQ(OrientationOf(bytes, "image/x-adobe-dng"), 3);
  }
  // The one directory ends at the window's last byte, or lies beyond it.
  TiffBuilder dir;
  uint32_t ifd = dir.AddIfd({{513, 4, 1, 8}, {514, 4, 1, 100}});
  std::string entries = dir.bytes().substr(ifd);
  for (uint32_t at : {uint32_t(kMaxRead) - uint32_t(entries.size()), far}) {
    TiffBuilder t;
    t.SetFirstIfd(at);
    std::string bytes = t.bytes() + FakeJpeg(100);
    bytes.resize(at);
    bytes += entries;
    bytes.resize(far + 100);
    EXPECT_EQ(PreviewOf(bytes).has_value(), at != far) << at;
  }
}

TEST(DngPreviewTest, TooShortOrNotTiff) {
  for (std::string bytes : {std::string(), std::string("II*\0", 4), std::string("II*\0\x08\0\0", 7),
                            FakeJpeg(5000), std::string(100, '\0')}) {
    EXPECT_FALSE(PreviewOf(bytes));
    EXPECT_EQ(OrientationOf(bytes, "image/x-adobe-dng"), 1);
  }
}

// exiftool writes an EXIF thumbnail into a JPEG; the EXIF block alone is a TIFF file
// whose second directory holds that thumbnail, as a DNG holds its preview. exiftool
// then reads that TIFF file and says where the JPEG lies.
TEST(DngPreviewTest, AgreesWithExiftool) {
  QB_REQUIRE_PROGRAM(kConvert);
  QB_REQUIRE_PROGRAM("exiftool");
  base::TempDir dir;
  std::string photo = dir.Join("photo.jpg"), thumb = dir.Join("thumb.jpg");
  MustRun({kConvert, "-size", "320x240", "plasma:", photo});
  MustRun({kConvert, "-size", "160x120", "gradient:green-yellow", thumb});
  MustRun({"exiftool", "-q", "-overwrite_original", "-Orientation#=6", "-ThumbnailImage<=" + thumb,
           photo});
  auto bytes = base::ReadFile(photo);
  ASSERT_TRUE(bytes);
  size_t exif = bytes->find(std::string_view("Exif\0\0", 6));
  ASSERT_NE(exif, std::string::npos);
  size_t seg_len = uint8_t((*bytes)[exif - 2]) << 8 | uint8_t((*bytes)[exif - 1]);
  std::string tiff = bytes->substr(exif + 6, seg_len - 8);
  std::string dng = dir.Join("like.dng");
  ASSERT_TRUE(base::WriteFile(dng, tiff));

  auto r = testutil::Run({"exiftool", "-n", "-s3", "-ThumbnailOffset", "-ThumbnailLength", dng});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  int64_t off = 0, len = 0;
  ASSERT_EQ(sscanf(r.out.c_str(), "%ld %ld", &off, &len), 2) << r.out;
  EXPECT_EQ(PreviewOf(tiff), (Preview{off, len}));
  EXPECT_EQ(OrientationOf(tiff, "image/x-adobe-dng"), 6);

  // An uncompressed TIFF from ImageMagick marked as a DNG: orientation, no preview.
  std::string raw = dir.Join("raw.dng");
  MustRun({kConvert, "-size", "64x48", "gradient:red-blue", "tiff:" + raw});
  MustRun({"exiftool", "-q", "-overwrite_original", "-DNGVersion=1.4.0.0", "-Orientation#=5", raw});
  auto raw_bytes = base::ReadFile(raw);
  ASSERT_TRUE(raw_bytes);
  EXPECT_EQ(OrientationOf(*raw_bytes, "image/x-adobe-dng"), 5);
  EXPECT_FALSE(PreviewOf(*raw_bytes));
}

}  // namespace
}  // namespace media
