/*
 * Tests the photo pages of the settings server, first through the plain helpers for paging,
 * breadcrumbs and day groups, then through its HTTP routes over a real folder. PhotosServerTest
 * makes a folder of three generated JPEGs, a fake AVI and a hidden folder, each file with its own
 * modification time. It points a fake controller's status at that folder, opens a session through
 * the entry URL and keeps its cookie. Every later request sends that cookie with a French
 * Accept-Language. A last test checks the file route against a reference nginx for ranged and
 * conditional requests.
 */
#include "agent/photos.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "agent/fakectl_test.h"
#include "agent/pages.h"
#include "agent/settings.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "httpserver/testing/nginx.h"
#include "testutil/testutil.h"

namespace agent {
namespace {

using httpserver::Request;
using httpserver::ResponseRecorder;

// With 241 items, page 2 covers [240, 241). Requests of 0 or below clamp to page 1, and 9 clamps
// to the last page. Zero items still make one page, and exactly 240 items make one page, so a
// request for page 2 falls back to 1.
TEST(Photos, Paginate) {
  struct Case {
    int64_t n, req, page, pages, from, to;
  } cases[] = {
      {241, 1, 1, 2, 0, 240},  {241, 2, 2, 2, 240, 241}, {241, 0, 1, 2, 0, 240},
      {241, -3, 1, 2, 0, 240}, {241, 9, 2, 2, 240, 241}, {0, 1, 1, 1, 0, 0},
      {240, 2, 1, 1, 0, 240},
  };
  for (auto& c : cases) {
    auto p = paginate(c.n, c.req);
    EXPECT_EQ(p.page, c.page) << c.n << " " << c.req;
    EXPECT_EQ(p.pages, c.pages);
    EXPECT_EQ(p.from, c.from);
    EXPECT_EQ(p.to, c.to);
  }
}

// Each crumb's Rel is the path up to and including its own component, and an empty path has no
// crumbs.
TEST(Photos, Crumbs) {
  EXPECT_TRUE(crumbsFor("").empty());
  auto c = crumbsFor("2024/2024-05-01");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].map().at("Name").str(), "2024");
  EXPECT_EQ(c[0].map().at("Rel").str(), "2024");
  EXPECT_EQ(c[1].map().at("Name").str(), "2024-05-01");
  EXPECT_EQ(c[1].map().at("Rel").str(), "2024/2024-05-01");
}

// Photos at 23:30 and 00:30 local time are two days; a day that comes back later in
// the list starts a group of its own.
TEST(Photos, DayGroups) {
  // The expected day names depend on the local zone, so the test is skipped when the helper cannot
  // switch to Paris.
  if (!testutil::UseParisZone()) GTEST_SKIP() << "needs the system zone Europe/Paris";
  auto item = [](int64_t unix, const char* rel) {
    gallery::Item it;
    it.rel = rel;
    it.date = base::Time::Unix(unix);
    return it;
  };
  // 2025-03-03 00:30 and 2025-03-02 23:30 in Paris, newest first, then 23:00 again.
  std::vector<gallery::Item> items = {item(1740958200, "b"), item(1740954600, "a"),
                                      item(1740960000, "c")};
  // The third item is 1800 s after the first, so it falls on 3 March again. It comes after the 2
  // March item, so grouping on each change gives three groups, not two.
  auto g = dayGroups(items);
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(frenchDay(g[0].map().at("Day").time()), "lundi 3 mars 2025");
  EXPECT_EQ(frenchDay(g[1].map().at("Day").time()), "dimanche 2 mars 2025");
  EXPECT_EQ(g[1].map().at("Items").list().size(), 1u);
  // A group's Day is the midnight of that day, not the first item's time: 00:00, where the photo
  // is at 00:30.
  EXPECT_EQ(shortDate("fr", g[0].map().at("Day").time()), "03/03/2025 à 00:00");
}

// Checks that the built-in photo templates parse and that the gallery script is embedded.
TEST(Photos, BuiltInPagesParse) {
  ASSERT_NE(pageSet(kPhotosPage), nullptr);
  EXPECT_FALSE(pageFile("gallery.js").empty());
}

// The photo routes over a real library: three photos in a folder and a video.
class PhotosServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The JPEGs are made with convert, so the fixture cannot be built without it.
    QB_REQUIRE_PROGRAM("convert");
    testutil::SetEnv(testutil::kCacheHomeVar, cache.path());
    root = base::JoinPath(dest.path(), "QuillBrook");
    std::string day = base::JoinPath(root, "2025", "2025-03-03");
    // The three JPEGs are copies of one image and differ only in modification time, 10:00 to 13:00
    // with D.avi last. Date order is therefore A, B, C, D. H.jpg sits under a dot folder that no
    // route may show.
    ASSERT_EQ(
        testutil::Shell("mkdir -p '" + day + "' '" + root + "/.hidden' && cd '" + day +
                        "' && convert -size 64x48 xc:red A.jpg && cp A.jpg B.jpg && "
                        "cp A.jpg C.jpg && printf 'RIFFxxxxAVI ' > D.avi && "
                        "touch -d '2025-03-03 10:00' A.jpg && touch -d '2025-03-03 11:00' B.jpg && "
                        "touch -d '2025-03-03 12:00' C.jpg && touch -d '2025-03-03 13:00' D.avi && "
                        "cp A.jpg '" +
                        root + "/.hidden/H.jpg'")
            .exit_code,
        0);
    state = std::make_shared<fakeState>();
    ctlStatus st;
    st.Dest = dest.path() + "/QuillBrook";
    st.DestOK = true;
    st.ProfileID = "main-id";
    st.ProfileName = "Principal";
    state->status = st;
    srv = newSettingsServer(std::make_shared<fakeController>(state), logging::Logger());
    // There is no listener here; the address is set so that the entry URL and the Host header have
    // a value to match.
    srv->addr = "127.0.0.1:1";
    std::string url = srv->EntryURLFor("photos", "");
    // The scheme and host are stripped from the entry URL to leave the request target.
    auto r = Request::Make("GET", url.substr(std::string("http://127.0.0.1:1").size()));
    r->host = srv->addr;
    ResponseRecorder w;
    srv->ServeHTTP(w, *r);
    // The session value is taken as the 48 characters after "name=" in Set-Cookie.
    cookie = w.headers().Get("Set-Cookie").substr(std::string(kSessionCookie).size() + 1, 48);
  }

  // Sends a request as the fixture's session, with any extra headers, method and body.
  ResponseRecorder get(const std::string& target,
                       std::vector<std::pair<std::string, std::string>> h = {},
                       const std::string& method = "GET", const std::string& body = "") {
    auto r = Request::Make(method, target, body);
    r->host = srv->addr;
    r->header.Set("Cookie", std::string(kSessionCookie) + "=" + cookie);
    r->header.Set("Accept-Language", "fr");
    for (auto& [k, v] : h)
      r->header.Set(k, v);
    ResponseRecorder w;
    srv->ServeHTTP(w, *r);
    return w;
  }

  base::TempDir dest, cache;
  std::string root;
  std::shared_ptr<fakeState> state;
  std::shared_ptr<settingsServer> srv;
  std::string cookie;
};

TEST_F(PhotosServerTest, FolderViewAndTimeline) {
  auto w = get("/photos?d=2025/2025-03-03");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.headers().Get("Cache-Control"), "no-store");
  // In the HTML the link is percent-encoded in lower case and its & is escaped. from=d:<folder>
  // tells the viewer which folder it was opened from.
  EXPECT_NE(w.body().find("photos/view?f=2025%2f2025-03-03%2fA.jpg&amp;from=d%3a2025%2f2025-03-03"),
            std::string::npos)
      << w.body();
  EXPECT_NE(w.body().find(">2025-03-03</a>"), std::string::npos);
  EXPECT_EQ(w.body().find("H.jpg"), std::string::npos) << "hidden folders stay hidden";

  // A parent escape, a missing folder and a hidden folder all answer 404.
  for (const char* bad : {"/photos?d=..", "/photos?d=nope", "/photos?d=.hidden"})
    EXPECT_EQ(get(bad).code(), 404) << bad;

  // A page that is not a number still gives a page. D.avi (13:00) appears before A.jpg (10:00).
  w = get("/photos/timeline?page=abc");
  ASSERT_EQ(w.code(), 200);
  EXPECT_NE(w.body().find("lundi 3 mars 2025"), std::string::npos);
  EXPECT_LT(w.body().find("D.avi"), w.body().find("A.jpg")) << "newest first";
}

// Files are served with ranges and their one-day cache; thumbnails are JPEG at 400 px
// unless 1600 is asked; anything else is 404.
TEST_F(PhotosServerTest, FilesAndThumbnails) {
  // A range of 0-3 returns just the first four bytes, with status 206.
  auto w = get("/photos/file?f=2025/2025-03-03/A.jpg", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(w.code(), 206);
  EXPECT_EQ(w.body(), "\xff\xd8\xff\xe0");
  EXPECT_EQ(w.headers().Get("Cache-Control"), "private, max-age=86400");
  EXPECT_EQ(w.headers().Get("Content-Disposition"), "inline");
  EXPECT_EQ(w.headers().Get("Content-Type"), "image/jpeg");
  // A date after the file's modification time gives 304 with no body.
  w = get("/photos/file?f=2025/2025-03-03/A.jpg",
          {{"If-Modified-Since", "Tue, 01 Jan 2030 00:00:00 GMT"}});
  EXPECT_EQ(w.code(), 304);
  // A folder, a path leaving the root, a hidden file and a missing thumbnail all give 404. Each
  // carries no-store, so the error is not cached.
  for (const char* bad : {"/photos/file?f=2025", "/photos/file?f=../x",
                          "/photos/file?f=.hidden/H.jpg", "/photos/thumb?f=nope.jpg"}) {
    w = get(bad);
    EXPECT_EQ(w.code(), 404) << bad;
    EXPECT_EQ(w.headers().Get("Cache-Control"), "no-store") << bad;
  }
  // A size of 800 is still answered with a JPEG.
  w = get("/photos/thumb?f=2025/2025-03-03/A.jpg&s=800");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.headers().Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(w.headers().Get("Cache-Control"), "private, max-age=86400");
  EXPECT_TRUE(w.body().starts_with("\xff\xd8"));
}

// The viewer walks the item's own folder (oldest first, wrapping forward only) or the
// timeline; the record and the page agree.
TEST_F(PhotosServerTest, ViewerAndNav) {
  auto nav = [&](const std::string& f, const std::string& from) {
    auto w = get("/photos/nav?f=" + f + "&from=" + from);
    EXPECT_EQ(w.code(), 200) << f;
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
    return *base::ParseJSON(w.body());
  };
  std::string d = "2025/2025-03-03/";
  // A from naming another folder is replaced by the item's own folder. C is third of four in
  // oldest-first order, so prev is B, next is D, and the date is C's 12:00.
  auto c = nav(d + "C.jpg", "d:elsewhere");
  EXPECT_EQ(c["prev"], d + "B.jpg");
  EXPECT_EQ(c["next"], d + "D.avi");
  EXPECT_EQ(c["from"], "d:2025/2025-03-03");
  EXPECT_EQ(c["pos"], 3);
  EXPECT_EQ(c["total"], 4);
  EXPECT_EQ(c["date"], "lundi 3 mars 2025 à 12:00");
  // The first item has no prev, because the walk wraps only forward.
  auto a = nav(d + "A.jpg", "");
  EXPECT_EQ(a["prev"], "");
  auto last = nav(d + "D.avi", "");
  EXPECT_EQ(last["next"], d + "A.jpg") << "wraps to the first";
  EXPECT_EQ(last["video"], true);
  EXPECT_EQ(last["playable"], false) << "an AVI is not played by browsers";
  // The timeline is newest first, so D is at position 1 and its next is C.
  auto t = nav(d + "D.avi", "t");
  EXPECT_EQ(t["from"], "t");
  EXPECT_EQ(t["pos"], 1);
  EXPECT_EQ(t["next"], d + "C.jpg");

  for (const char* bad :
       {"/photos/nav?f=nope.jpg", "/photos/nav?f=.hidden/H.jpg", "/photos/view?f=2025"})
    EXPECT_EQ(get(bad).code(), 404) << bad;

  // auto=1 marks the viewer page for a slideshow and adds a refresh meta tag.
  auto w = get("/photos/view?f=" + d + "B.jpg&from=t&auto=1");
  ASSERT_EQ(w.code(), 200);
  EXPECT_NE(w.body().find("class=\"view\""), std::string::npos);
  EXPECT_NE(w.body().find("data-auto=\"1\""), std::string::npos);
  EXPECT_NE(w.body().find("http-equiv=\"refresh\""), std::string::npos);
}

// Without a usable folder every photos path shows the page with the reason.
TEST_F(PhotosServerTest, UnavailableFolder) {
  // A folder with a problem and no DestOK turns even the file and nav routes into the page with
  // the reason, under status 200.
  ctlStatus st;
  st.Dest = "/nowhere";
  st.DestProblem = "disque absent";
  state->status = st;
  for (const char* p : {"/photos", "/photos/file?f=a.jpg", "/photos/nav?f=a.jpg"}) {
    auto w = get(p);
    EXPECT_EQ(w.code(), 200) << p;
    EXPECT_NE(w.body().find("dossier des photos indisponible : disque absent"), std::string::npos)
        << p;
  }
  // An empty status has no folder at all, which shows a different message.
  state->status = ctlStatus{};
  EXPECT_NE(get("/photos").body().find("pas encore de dossier des photos"), std::string::npos);
}

// Opening on the computer: only a POST of the local pages; a failure is the next
// page's message, and the viewer comes back either way.
TEST_F(PhotosServerTest, OpenOnTheComputer) {
  std::vector<std::string> opened;
  // openLocal records the path it gets and always fails, to test the failure path.
  srv->openLocal = [&](std::string_view p) -> base::Result<void> {
    opened.emplace_back(p);
    return std::unexpected(base::Errorf("pas de programme"));
  };
  // A GET to the open route is refused.
  EXPECT_EQ(get("/photos/open?f=2025/2025-03-03/A.jpg").code(), 404);
  // The session is looked up by its cookie so its CSRF token can be read under the server's mutex.
  auto s = srv->session(*[&] {
                auto r = Request::Make("GET", "/");
                r->header.Set("Cookie", std::string(kSessionCookie) + "=" + cookie);
                return r;
              }())
               .second;
  std::string token;
  {
    std::lock_guard lock(srv->mu);
    token = s->csrf;
  }
  auto w = get("/photos/open", {{"Content-Type", "application/x-www-form-urlencoded"}}, "POST",
               "csrf=" + token + "&f=2025%2F2025-03-03%2FA.jpg&from=t");
  // Even though the open failed, the answer redirects back to the viewer with the same f and from.
  // The error goes to the session's flash instead.
  EXPECT_EQ(w.code(), 303);
  EXPECT_EQ(w.headers().Get("Location"), "/photos/view?f=2025%2F2025-03-03%2FA.jpg&from=t");
  ASSERT_EQ(opened.size(), 1u);
  // The path handed to openLocal is the file's full path under the photos folder.
  EXPECT_TRUE(opened[0].ends_with("/2025/2025-03-03/A.jpg"));
  std::lock_guard lock(srv->mu);
  EXPECT_EQ(s->flash, "Ouverture impossible : pas de programme");
  EXPECT_FALSE(s->flashOK);
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

// Ranged and conditional requests to the photo file route answer as nginx answers for
// the same file, for a photo and for a video, through the real listener.
TEST(PhotosNginx, FileRouteAnswersAsNginx) {
#ifdef _WIN32
  // Not run on Windows.
  GTEST_SKIP() << "the reference nginx is started as a Linux process, which the Windows test "
                  "helpers cannot yet follow";
#else
  QB_REQUIRE_PROGRAM("nginx");
  QB_REQUIRE_PROGRAM("curl");
  base::TempDir dir, dest, cache;
  testutil::SetEnv(testutil::kCacheHomeVar, cache.path());
  std::string root = base::JoinPath(dest.path(), "QuillBrook");
  ASSERT_EQ(testutil::Shell("mkdir -p '" + root + "/2023' '" + dir.path() + "/www/2023'").exit_code,
            0);
  std::string data;
  // 5000 bytes of varied content, so that ranges are compared on their actual bytes.
  for (int i = 0; i < 5000; ++i)
    data += static_cast<char>((i * 7919) & 0xff);
  auto state = std::make_shared<fakeState>();
  ctlStatus st;
  st.Dest = root;
  st.DestOK = true;
  state->status = st;
  auto srv = newSettingsServer(std::make_shared<fakeController>(state), logging::Logger());
  auto ln = srv->listen();
  ASSERT_TRUE(ln.has_value());
  std::string link = srv->EntryURLFor("photos", "");
  auto opened = httpserver::testing::Fetch(dir, {}, link);
  std::string set = opened.Header("set-cookie");
  ASSERT_FALSE(set.empty());
  // The cookie sent is the name=value part before the first attribute, passed to curl with -b.
  std::string cookie = set.substr(0, set.find(';'));
  httpserver::testing::Nginx nginx(dir);
  ASSERT_TRUE(nginx.WaitReady()) << nginx.ErrorLog();
  for (const char* name : {"2023/photo.jpg", "2023/clip.mp4"}) {
    SCOPED_TRACE(name);
    // The same bytes and the same reference time are written under both roots, so time-based
    // answers can match.
    for (const std::string& folder : {root, dir.path() + "/www"}) {
      std::string p = folder + "/" + name;
      ASSERT_TRUE(base::WriteFileAtomic(p, data));
      struct utimbuf t {
        httpserver::testing::kReferenceModTime, httpserver::testing::kReferenceModTime
      };
      ASSERT_EQ(utime(p.c_str(), &t), 0);
    }
    httpserver::testing::CompareWithNginx(dir, nginx, std::string("/") + name,
                                          "http://" + srv->addr + "/photos/file?f=" + name, data,
                                          {"-b", cookie});
  }
#endif
}

}  // namespace
}  // namespace agent
