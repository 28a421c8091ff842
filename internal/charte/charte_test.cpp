#include "charte/charte.h"

#include <gtest/gtest.h>

#include <cstring>

namespace charte {
namespace {

// Each file answers with its type and cache rule, replacing the "no-store" every
// answer starts with; its bytes are the real ones (the font is WOFF2, the logo PNG).
TEST(Charte, ServesTheThreeFiles) {
  struct Case {
    const char* path;
    const char* type;
    const char* cache;
    std::string_view magic;
  } cases[] = {
      {"/static/charte.css", "text/css; charset=utf-8", "no-cache", "/* The shared style"},
      {"/static/exo.woff2", "font/woff2", "private, max-age=86400", "wOF2"},
      {"/static/brightmoor-logo.png", "image/png", "private, max-age=86400", "\x89PNG"},
  };
  for (auto& c : cases) {
    httpserver::ResponseRecorder w;
    w.header().Set("Cache-Control", "no-store");
    ASSERT_TRUE(Serve(w, c.path)) << c.path;
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(w.headers().Get("Content-Type"), c.type);
    EXPECT_EQ(w.headers().Values("Cache-Control"), std::vector<std::string>{c.cache});
    EXPECT_TRUE(w.body().starts_with(c.magic)) << c.path;
    EXPECT_GT(w.body().size(), 1000u);
  }
}

// Only the exact paths are these files.
TEST(Charte, OtherPathsAreNotServed) {
  for (const char* p : {"/static/charte.css/", "/STATIC/charte.css", "/static/Charte.css",
                        "/static/charte.css?x", "/static/", "/charte.css", "/static/gallery.js"}) {
    httpserver::ResponseRecorder w;
    EXPECT_FALSE(Serve(w, p)) << p;
    EXPECT_EQ(w.status(), 0) << p;
    EXPECT_TRUE(w.headers().empty()) << p;
  }
}

// The style sheet names the font file it is served with and the tokens the pages use.
TEST(Charte, StyleSheetNamesItsFontAndTokens) {
  std::string_view css = Files()[0].data;
  EXPECT_NE(css.find("url(\"/static/exo.woff2\")"), std::string_view::npos);
  for (const char* tok : {"--primary: #4572A7", "--primary: #5b8abf", "--gold: #C9A227",
                          "--gold: #E3BE45", "--radius: 4px", "--topbar-h: 80px",
                          "--sidebar-w: 200px", "data-theme=\"dark\"", "prefers-reduced-motion"})
    EXPECT_NE(css.find(tok), std::string_view::npos) << tok;
}

}  // namespace
}  // namespace charte
