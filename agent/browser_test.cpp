// The web faces in a real browser: headless Chromium through chromedriver drives the
// settings server of webprobe (see webtest/settings_flow.py for the checks).
#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace {

TEST(Browser, SettingsFlowAndHostilePage) {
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

}  // namespace
