/*
 * Checks how Resolve picks the agent's folders and how MkdirAll creates them. A fixture saves
 * QUILLBROOK_STATE_DIR and clears it before each test so the default is seen. Afterwards it
 * restores the saved value, or the variable's absence. One test compares the default with the
 * system's and checks that the argument outranks the environment. The other resolves a relative
 * override from inside a temporary folder, checks it is made absolute without being created, then
 * creates it twice and checks the folder modes.
 */
#include "platform/paths.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/file.h"
#include "base/path.h"
#include "base/sys.h"
#include "testutil/testutil.h"

namespace platform {
namespace {

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* v = std::getenv("QUILLBROOK_STATE_DIR");
    if (v) saved_ = v;
    // had_ tells an unset variable apart from an empty one, so TearDown can restore either state.
    had_ = v != nullptr;
    testutil::SetEnv("QUILLBROOK_STATE_DIR", std::nullopt);
  }
  void TearDown() override {
    testutil::SetEnv("QUILLBROOK_STATE_DIR",
                     had_ ? std::optional<std::string>(saved_) : std::nullopt);
  }
  bool had_ = false;
  std::string saved_;
};

TEST_F(PathsTest, DefaultArgumentAndEnvironment) {
  auto def = Resolve("");
  ASSERT_TRUE(def.has_value());
  EXPECT_FALSE(def->override_dir);
  EXPECT_EQ(def->state, def->config);
  if (testutil::kWindows) {
    // The ProgramData default is checked against the system's own answer in the Windows
    // platform tests.
    EXPECT_EQ(def->logs, base::JoinPath(def->config, "logs"));
  } else {
    EXPECT_EQ(def->config, "/var/lib/quillbrook");
    EXPECT_EQ(def->logs, "/var/lib/quillbrook/logs");
  }
  testutil::SetEnv("QUILLBROOK_STATE_DIR", "/srv/env");
  EXPECT_EQ(Resolve("")->config, "/srv/env");
  EXPECT_TRUE(Resolve("")->override_dir);
  EXPECT_EQ(Resolve("/srv/arg")->config, "/srv/arg");  // the argument wins
}

TEST_F(PathsTest, RelativeOverrideIsMadeAbsoluteAndCreated) {
  base::TempDir dir;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  // The relative path resolves against this working directory. The old one is put back right after
  // Resolve, so a failing assertion cannot leave the process elsewhere.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  auto p = Resolve("essai/../essai/./x");
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(p.has_value());
  std::string want = base::JoinPath(dir.path(), "essai/x");
  // On Windows a temporary folder named without a drive gains one: the same folder.
  if (!testutil::kWindows) {
    EXPECT_EQ(p->config, want);
  }
  EXPECT_TRUE(base::IsAbsPath(p->config)) << p->config;
  EXPECT_TRUE(p->config.ends_with("/essai/x")) << p->config;
  EXPECT_EQ(p->logs, p->config + "/logs");
  EXPECT_FALSE(base::Exists(want));  // Resolve creates nothing
  ASSERT_TRUE(p->MkdirAll().has_value());
  // A second call on folders that already exist must also succeed.
  ASSERT_TRUE(p->MkdirAll().has_value());
  auto made = base::Stat(p->config), wanted = base::Stat(want);
  ASSERT_TRUE(made.has_value() && wanted.has_value());
  // The folders are compared by file identity, whichever spelling Resolve produced.
  EXPECT_TRUE(base::sys::SameFile(*made, *wanted));
  EXPECT_TRUE(base::Stat(p->logs));
  if (testutil::kWindows) return;  // no mode bits there
  EXPECT_EQ(base::Stat(p->logs)->st_mode & 0777, 0700u);
  EXPECT_EQ(base::Stat(p->state)->st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace platform
