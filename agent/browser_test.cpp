// The web faces in a real browser: headless Chromium through chromedriver drives the
// settings server of webprobe (see webtest/settings_flow.py for the checks).
#include <gtest/gtest.h>

#include <unistd.h>
#include <utime.h>

#include "base/file.h"
#include "base/format.h"
#include "testutil/testutil.h"

namespace {

// The flows (Linux Python driving Linux Chromium) start webprobe and quillbrook as
// Linux programs.
#define QB_SKIP_ON_WINDOWS()                                                              \
  do {                                                                                    \
    if (testutil::kWindows) GTEST_SKIP() << "the browser flows start the Linux programs"; \
  } while (0)

TEST(Browser, SettingsFlowAndHostilePage) {
  QB_SKIP_ON_WINDOWS();
  QB_REQUIRE_PROGRAM("chromium");
  QB_REQUIRE_PROGRAM("chromedriver");
  std::string src = QB_SOURCE_DIR;
  std::string shot = std::string(QB_BINARY_DIR) + "/browser-page.png";
  auto r = testutil::Run({"/usr/bin/python3", src + "/agent/webtest/settings_flow.py",
                          std::string(QB_BINARY_DIR) + "/agent/webprobe",
                          src + "/testdata/web/page.html",
                          src + "/testdata/htmltemplate/hostile.golden", shot});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// The remote console on a fresh state folder: setup, sign-in, sign-out, idle limit and
// throttle (see webtest/console_flow.py).
TEST(Browser, ConsoleSignInFlow) {
  QB_SKIP_ON_WINDOWS();
  QB_REQUIRE_PROGRAM("chromium");
  QB_REQUIRE_PROGRAM("chromedriver");
  std::string src = QB_SOURCE_DIR;
  auto r = testutil::Run({"/usr/bin/python3", src + "/agent/webtest/console_flow.py",
                          std::string(QB_BINARY_DIR) + "/agent/webprobe"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace

namespace {

// The photo pages of a library of 300 photos over six days.
TEST(Browser, PhotoPagesAndViewer) {
  QB_SKIP_ON_WINDOWS();
  QB_REQUIRE_PROGRAM("chromium");
  QB_REQUIRE_PROGRAM("chromedriver");
  QB_REQUIRE_PROGRAM("convert");
  base::TempDir dest, cache;
  std::string root = dest.path() + "/QuillBrook";
  ASSERT_EQ(testutil::Shell("mkdir -p '" + root +
                            "' && convert -size 96x72 gradient:'#4572A7'-'#C9A227' '" + root +
                            "/seed.jpg'")
                .exit_code,
            0);
  auto seed = base::ReadFile(root + "/seed.jpg");
  ASSERT_TRUE(seed.has_value());
  ASSERT_EQ(::unlink((root + "/seed.jpg").c_str()), 0);
  for (int d = 1; d <= 6; ++d) {
    std::string day = base::Sprintf("%s/2025/2025-03-%02d", root, d);
    ASSERT_TRUE(base::MkdirAll(day, 0755));
    for (int i = 0; i < 50; ++i) {
      std::string f = base::Sprintf("%s/p%d.jpg", day, i);
      ASSERT_TRUE(base::WriteFile(f, *seed));
      // 2025-03-0d 10:ii UTC.
      time_t t = 1740823200 + (d - 1) * 86400 + i * 60;
      struct utimbuf u {
        t, t
      };
      ASSERT_EQ(::utime(f.c_str(), &u), 0);
    }
  }
  std::string src = QB_SOURCE_DIR;
  auto r = testutil::Run(
      {"/usr/bin/python3", src + "/agent/webtest/photos_flow.py",
       std::string(QB_BINARY_DIR) + "/agent/webprobe", src + "/testdata/web/page.html",
       src + "/testdata/htmltemplate/hostile.golden", root, QB_BINARY_DIR},
      "", {"XDG_CACHE_HOME=" + cache.path()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace

namespace {

// The settings page against the running agent and its real files: pairing, phones,
// folder move, profiles, recovery key and language (webtest/settings_page_flow.py).
// The screenshots go to the build folder, never into the sources.
TEST(Browser, SettingsPageAgainstTheAgent) {
  QB_SKIP_ON_WINDOWS();
  QB_REQUIRE_PROGRAM("chromium");
  QB_REQUIRE_PROGRAM("chromedriver");
  QB_REQUIRE_PROGRAM("curl");
  QB_REQUIRE_PROGRAM("age");
  base::TempDir work;
  std::string src = QB_SOURCE_DIR, bin = QB_BINARY_DIR;
  auto r = testutil::Run({"/usr/bin/python3", src + "/agent/webtest/settings_page_flow.py",
                          bin + "/agent/quillbrook", bin + "/agent/webprobe", work.path(),
                          bin + "/settings-screenshots"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace
