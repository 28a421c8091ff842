// The gallery routes over a real gallery library: folder listings and the timeline in
// pages, paths that must stay inside the photos folder, thumbnails made by the
// library, and files served over TLS compared byte by byte with nginx serving the
// same file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "gallery/gallery.h"
#include "httpserver/testing/nginx.h"
#include "lan/server_fixture.h"

namespace lan {
namespace {

using httpserver::testing::Nginx;
using ingest::testing_::Content;

// Put gives every file this modification time unless told otherwise, so the Last-Modified checks
// compare against one fixed instant, the reference time of the httpserver testing helpers.
constexpr int64_t kBaseTime = httpserver::testing::kReferenceModTime;

// Builds on ApiTest with a gallery library over the photos folder and one paired phone that may
// view it; each route here is called with that phone's token.
class GalleryRoutesTest : public ApiTest {
 protected:
  // Order matters: ApiTest::SetUp runs first so env_, cfg_ and devices_ exist; the photos folder
  // is made before pairing, and the phone then gets the view right, without which every gallery
  // route answers 403.
  void SetUp() override {
    ApiTest::SetUp();
    ASSERT_TRUE(base::MkdirAll(env_.Photos(), 0750));
    // The callback ignores which device asks and hands back the one library, so every paired
    // device sees the same photos.
    cfg_.Gallery = [this](const Device&) -> base::Result<gallery::Library*> { return &lib_; };
    phone_ = Pair();
    ASSERT_TRUE(devices_->SetCanView(phone_.device.ID, true));
  }

  // A file in the photos folder with that modification time.
  std::string Put(const std::string& rel, const std::string& data, int64_t mtime = kBaseTime) {
    std::string path = base::JoinPath(env_.Photos(), rel);
    // Parent folders are made first so rel may be nested, as in Album/Sub/s.jpg; the checks are
    // EXPECTs because gtest allows ASSERT only in functions returning void.
    EXPECT_TRUE(base::MkdirAll(base::DirName(path), 0750));
    EXPECT_TRUE(base::WriteFile(path, data));
    // mtime is in seconds and is multiplied by 1000000000 for SetFileTimes, which sets both times
    // to it.
    EXPECT_TRUE(base::SetFileTimes(path, mtime * 1000000000, mtime * 1000000000));
    return path;
  }

  Reply Gallery(const std::string& target) { return Get(target, phone_.token); }

  // Built from env_ in the member initializer, after the ApiTest base exists; thumbnails are
  // cached in a "thumbs" folder beside the photos folder, not inside it.
  gallery::Library lib_{env_.Photos(), env_.dir.Join("thumbs"), clock_};
  Paired phone_;
};

// 401 photos at 200 a page give 200, 200 and 1 item: three pages.
TEST_F(GalleryRoutesTest, PagesOfTwoHundred) {
  // Photo i gets mtime kBaseTime + i, so p400 is the newest; the %03d names sort p000 to p400 in
  // number order.
  for (int i = 0; i < 401; ++i)
    Put(base::Sprintf("Album/p%03d.jpg", i), "x", kBaseTime + i);
  // Older than every Album photo, so it comes last in the timeline.
  Put("Album/Sub/s.jpg", "y", kBaseTime - 10);
  // Holds no item, so it is left out of the top level and lists as an empty page.
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(env_.Photos(), "Empty"), 0750));

  // Missing, zero, negative, non-numeric and overflowing page values all fall back to page 1;
  // "%2B2" arrives as "+2" and reads as 2; page 9 is past the end and gives the last page, 3; a
  // repeated page takes the first value, 2.
  struct Case {
    std::string target;
    int64_t page, count;
    std::string first;  // name of the page's first item
  } cases[] = {
      {"/v1/gallery/list?d=Album", 1, 200, "p000.jpg"},
      {"/v1/gallery/list?d=Album&page=0", 1, 200, "p000.jpg"},
      {"/v1/gallery/list?d=Album&page=-5", 1, 200, "p000.jpg"},
      {"/v1/gallery/list?d=Album&page=x", 1, 200, "p000.jpg"},
      {"/v1/gallery/list?d=Album&page=99999999999999999999", 1, 200, "p000.jpg"},
      {"/v1/gallery/list?d=Album&page=%2B2", 2, 200, "p200.jpg"},
      {"/v1/gallery/list?d=Album&page=3", 3, 1, "p400.jpg"},
      {"/v1/gallery/list?d=Album&page=9", 3, 1, "p400.jpg"},
      {"/v1/gallery/list?d=Album&page=2&page=3", 2, 200, "p200.jpg"},
  };
  for (const auto& c : cases) {
    Reply r = Gallery(c.target);
    ASSERT_EQ(r.status, 200) << c.target << ": " << r.body;
    base::Json j = r.json();
    EXPECT_EQ(j.value("page", 0), c.page) << c.target;
    // 401 items at 200 a page: 200 + 200 + 1, three pages.
    EXPECT_EQ(j.value("pages", 0), 3) << c.target;
    EXPECT_EQ(j.value("total", 0), 401) << c.target;
    // Page 3 holds 401 - 400 = 1 item, p400.jpg.
    ASSERT_EQ(j["items"].size(), static_cast<size_t>(c.count)) << c.target;
    EXPECT_EQ(j["items"][0].value("name", ""), c.first) << c.target;
    // Folders are all there on every page.
    ASSERT_EQ(j["dirs"].size(), 1u) << c.target;
    // Sub holds one photo, so its count is 1 and its cover is that photo; dirs is not paged.
    EXPECT_EQ(
        j["dirs"][0],
        (base::Json{
            {"path", "Album/Sub"}, {"name", "Sub"}, {"count", 1}, {"cover", "Album/Sub/s.jpg"}}));
  }
  // An item as the phone gets it back in "f".
  base::Json item = Gallery("/v1/gallery/list?d=Album&page=3").json()["items"][0];
  // The path is what the phone later sends as f to the file and thumb routes; size is 1 because
  // the file holds "x".
  EXPECT_EQ(item.value("path", ""), "Album/p400.jpg");
  EXPECT_EQ(item.value("mime", ""), "image/jpeg");
  EXPECT_EQ(item.value("size", 0), 1);

  // The top level holds folders only.
  base::Json top = Gallery("/v1/gallery/list").json();
  EXPECT_EQ(top["items"], base::Json::array());
  EXPECT_EQ(top.value("pages", 0), 1);
  // Album only: the Empty folder is not listed.
  ASSERT_EQ(top["dirs"].size(), 1u);  // the empty folder holds no item
  // 401 photos in Album plus the one in Album/Sub: 402, so the count includes subfolders.
  EXPECT_EQ(top["dirs"][0].value("count", 0), 402);

  // The timeline: every item, newest first, no folders.
  base::Json tl = Gallery("/v1/gallery/timeline?page=3").json();
  EXPECT_EQ(tl.value("total", 0), 402);
  EXPECT_EQ(tl.value("pages", 0), 3);
  EXPECT_FALSE(tl.contains("dirs"));
  ASSERT_EQ(tl["items"].size(), 2u);
  EXPECT_EQ(tl["items"][1].value("path", ""), "Album/Sub/s.jpg");
  EXPECT_EQ(Gallery("/v1/gallery/timeline").json()["items"][0].value("name", ""), "p400.jpg");

  // An empty folder still reports one page, not zero, and has no dirs key at all.
  base::Json empty = Gallery("/v1/gallery/list?d=Empty").json();
  EXPECT_EQ(empty,
            (base::Json{{"items", base::Json::array()}, {"page", 1}, {"pages", 1}, {"total", 0}}));
}

// Missing, escaping, absolute and hidden folders, and a file given as a folder, all get the same
// 404 and message; .cache exists on disk, so its 404 comes from a rule and not from absence.
TEST_F(GalleryRoutesTest, FoldersOutsideOrHiddenAreNotFound) {
  Put("Album/a.jpg", "a");
  Put(".cache/c.jpg", "c");
  Put(std::string(gallery::kTrashDirName) + "/t.jpg", "t");
  for (const char* d : {"nope", "..", "../dest", "/etc", ".cache", "Album/../..",
                        "Supprim%C3%A9es%20du%20t%C3%A9l%C3%A9phone", "Album/a.jpg"}) {
    Reply r = Gallery(std::string("/v1/gallery/list?d=") + d);
    EXPECT_EQ(r.status, 404) << d << ": " << r.body;
    EXPECT_EQ(r.code(), "not_found") << d;
    EXPECT_EQ(r.message(), "folder not found") << d;
  }
}

// The right given in SetUp is taken away; all four routes then answer 403 not_allowed, even for a
// photo that exists.
TEST_F(GalleryRoutesTest, ADeviceWithoutTheRightSeesNothing) {
  Put("Album/a.jpg", "a");
  ASSERT_TRUE(devices_->SetCanView(phone_.device.ID, false));
  for (const char* target : {"/v1/gallery/list", "/v1/gallery/timeline",
                             "/v1/gallery/thumb?f=Album/a.jpg", "/v1/gallery/file?f=Album/a.jpg"}) {
    Reply r = Gallery(target);
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.code(), "not_allowed") << target;
  }
}

TEST_F(GalleryRoutesTest, FilesStayInsideThePhotosFolder) {
  const std::string photo = Content(5000);
  Put("Album/a.jpg", photo);
  Put("Album/clip.mov", "moov");
  Put("Album/notes.txt", "Bonjour\n");
  Put("Album/picture.bin", "\x89PNG\r\n\x1a\n rest");
  Put(".hidden/h.jpg", "h");
  const std::string outside = env_.dir.Join("outside.jpg");
  ASSERT_TRUE(base::WriteFile(outside, "secret"));
  // Windows makes no links (they take a privilege there) nor named pipes in folders:
  // the cases that need them are left out.
  const bool links = testutil::Symlink(outside, base::JoinPath(env_.Photos(), "Album/link.jpg")) &&
                     testutil::Symlink("a.jpg", base::JoinPath(env_.Photos(), "Album/inside.jpg"));
  // Without links the test stops, except on Windows, where it goes on and skips the link cases.
  ASSERT_TRUE(links || testutil::kWindows) << "symlink";
  // A named pipe would hold a plain open until someone writes to it.
  ASSERT_TRUE(testutil::MakeFifo(base::JoinPath(env_.Photos(), "Album/pipe.jpg")) ||
              testutil::kWindows)
      << "mkfifo";

  // "Album//a.jpg" still reaches a.jpg; inside.jpg is a relative link that stays in the folder and
  // is served; picture.bin is expected as image/png though its extension says nothing, so the type
  // must come from its PNG signature bytes.
  struct Served {
    const char* f;
    const char* type;
    std::string body;
  } served[] = {
      {"Album/a.jpg", "image/jpeg", photo},
      {"Album//a.jpg", "image/jpeg", photo},
      {"Album/inside.jpg", "image/jpeg", photo},
      {"Album/clip.mov", "video/quicktime", "moov"},
      {"Album/notes.txt", "text/plain; charset=utf-8", "Bonjour\n"},
      {"Album/picture.bin", "image/png", "\x89PNG\r\n\x1a\n rest"},
  };
  for (const auto& s : served) {
    // The inside link could not be made, so it has nothing to serve.
    if (!links && std::string_view(s.f) == "Album/inside.jpg") continue;
    Reply r = Gallery(std::string("/v1/gallery/file?f=") + s.f);
    EXPECT_EQ(r.status, 200) << s.f << ": " << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), s.type) << s.f;
    EXPECT_EQ(r.headers.Get("Accept-Ranges"), "bytes") << s.f;
    // The HTTP date of kBaseTime, as Put set it.
    EXPECT_EQ(r.headers.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT") << s.f;
    EXPECT_EQ(r.headers.Get("Cache-Control"), "") << s.f;
    // EXPECT_TRUE on a comparison prints only the path on failure, not 5000 bytes of photo.
    EXPECT_TRUE(r.body == s.body) << s.f;
  }
  // Empty, folders, missing, escaping and absolute paths in either system's form, a hidden file, a
  // link leading outside and a named pipe all get the same 404.
  for (const char* f :
       {"", "Album", "Album/", "Album/missing.jpg", "../outside.jpg", "Album/../../outside.jpg",
        "/etc/passwd", ".hidden/h.jpg", "Album/link.jpg", "Album/pipe.jpg", "C:/Windows/win.ini"}) {
    Reply r = Gallery(std::string("/v1/gallery/file?f=") + f);
    EXPECT_EQ(r.status, 404) << f << ": " << r.body;
    EXPECT_EQ(r.code(), "not_found") << f;
    EXPECT_EQ(r.message(), "photo not found") << f;
  }

  // Range 0-99 of 5000 bytes: 206, a Content-Range naming the total, and the first 100 bytes.
  Reply part = Do({.target = "/v1/gallery/file?f=Album/a.jpg",
                   .headers = {{"Range", "bytes=0-99"}},
                   .token = phone_.token});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.headers.Get("Content-Range"), "bytes 0-99/5000");
  EXPECT_TRUE(part.body == photo.substr(0, 100));
}

// Needs the external convert program to make a real 2000x1000 picture, large enough that the 400
// and 1600 thumbnails are both downscales and differ.
TEST_F(GalleryRoutesTest, ThumbnailsInTwoSizes) {
  constexpr const char* kConvert = "/usr/bin/convert-im6.q16";
  QB_REQUIRE_PROGRAM(kConvert);
  const std::string big = base::JoinPath(env_.Photos(), "Album/big.jpg");
  ASSERT_TRUE(base::MkdirAll(base::DirName(big), 0750));
  auto made = testutil::Run({kConvert, "-size", "2000x1000", "gradient:red-blue", big});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  Put("Album/clip.mov", "moov");
  Put("Album/broken.jpg", "not a picture");

  // What the library itself makes for each size.
  auto expected = [&](int px) {
    auto path = lib_.Thumb(base::Context::Background(), "Album/big.jpg", px);
    EXPECT_TRUE(path) << path.error().text();
    return path ? base::ReadFile(*path).value_or("") : "";
  };
  const std::string small = expected(400), large = expected(1600);
  ASSERT_FALSE(small.empty());
  // Distinct bytes per size, so a route serving the wrong size fails.
  ASSERT_NE(small, large);
  // Only 1600 gets the large thumbnail; 800, 400 and no size get the 400 one; with s repeated the
  // first value wins.
  struct Case {
    const char* query;
    // Refers to small or large, which live until the test ends.
    const std::string& want;
  } cases[] = {
      {"&s=1600", large}, {"&s=800", small},        {"", small},
      {"&s=400", small},  {"&s=1600&s=400", large},
  };
  for (const auto& c : cases) {
    Reply r = Gallery(std::string("/v1/gallery/thumb?f=Album/big.jpg") + c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), "image/jpeg") << c.query;
    EXPECT_EQ(r.headers.Get("Cache-Control"), "") << c.query;
    EXPECT_FALSE(r.headers.Get("Last-Modified").empty()) << c.query;
    EXPECT_TRUE(r.body == c.want) << c.query;
  }
  // The cached file is served like any other: ranges and conditions.
  Reply first = Gallery("/v1/gallery/thumb?f=Album/big.jpg");
  // The same Last-Modified back as If-Modified-Since gives 304, as for any served file.
  Reply again = Do({.target = "/v1/gallery/thumb?f=Album/big.jpg",
                    .headers = {{"If-Modified-Since", first.headers.Get("Last-Modified")}},
                    .token = phone_.token});
  EXPECT_EQ(again.status, 304);

  // A missing file, a video, a file that is not a picture, an escaping path and no path all give
  // the same 404 "no thumbnail".
  for (const char* f :
       {"Album/missing.jpg", "Album/clip.mov", "Album/broken.jpg", "../x.jpg", ""}) {
    Reply r = Gallery(std::string("/v1/gallery/thumb?f=") + f);
    EXPECT_EQ(r.status, 404) << f << ": " << r.body;
    EXPECT_EQ(r.code(), "not_found") << f;
    EXPECT_EQ(r.message(), "no thumbnail") << f;
  }
}

// The file route over TLS as curl fetches it, against nginx serving the same photo.
TEST_F(GalleryRoutesTest, FileServingMatchesNginx) {
#ifdef _WIN32
  // Skipped on Windows, where no nginx can be run beside the test.
  GTEST_SKIP() << "nginx runs beside the test as a Linux process in the background, which "
                  "a Windows program cannot start and stop";
#else
  QB_REQUIRE_PROGRAM("curl");
  QB_REQUIRE_PROGRAM("nginx");
  // 100 << 10 = 102400 random bytes.
  const std::string data = base::RandomString(100 << 10);
  Put("Album/photo.jpg", data);

  base::TempDir dir;
  // nginx serves the photos folder itself, so /Album/photo.jpg there is the same file.
  Nginx nginx(dir, env_.Photos());
  ASSERT_TRUE(nginx.WaitReady()) << nginx.ErrorLog();
  Serving srv(server());
  // -k skips certificate checks, while --pinnedpubkey still binds the connection to the agent's
  // own key; the bearer token is the paired phone's.
  const std::vector<std::string> tls = {"-k",
                                        "--tlsv1.3",
                                        "--pinnedpubkey",
                                        CurlPin(env_.keys->SPKISHA256()),
                                        "-H",
                                        "Authorization: Bearer " + phone_.token};

  // Given the nginx path, the route's URL, the expected bytes and curl's TLS options.
  httpserver::testing::CompareWithNginx(dir, nginx, "/Album/photo.jpg",
                                        srv.URL("/v1/gallery/file?f=Album/photo.jpg"), data, tls);
#endif
}

}  // namespace
}  // namespace lan
