#include "platform/paths.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/file.h"
#include "base/path.h"

namespace platform {
namespace {

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* v = std::getenv("QUILLBROOK_STATE_DIR");
    if (v) saved_ = v;
    had_ = v != nullptr;
    unsetenv("QUILLBROOK_STATE_DIR");
  }
  void TearDown() override {
    if (had_)
      setenv("QUILLBROOK_STATE_DIR", saved_.c_str(), 1);
    else
      unsetenv("QUILLBROOK_STATE_DIR");
  }
  bool had_ = false;
  std::string saved_;
};

TEST_F(PathsTest, DefaultArgumentAndEnvironment) {
  auto def = Resolve("");
  ASSERT_TRUE(def.has_value());
  EXPECT_FALSE(def->override_dir);
  EXPECT_EQ(def->config, "/var/lib/quillbrook");
  EXPECT_EQ(def->state, def->config);
  EXPECT_EQ(def->logs, "/var/lib/quillbrook/logs");
  setenv("QUILLBROOK_STATE_DIR", "/srv/env", 1);
  EXPECT_EQ(Resolve("")->config, "/srv/env");
  EXPECT_TRUE(Resolve("")->override_dir);
  EXPECT_EQ(Resolve("/srv/arg")->config, "/srv/arg");  // the argument wins
}

TEST_F(PathsTest, RelativeOverrideIsMadeAbsoluteAndCreated) {
  base::TempDir dir;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  auto p = Resolve("essai/../essai/./x");
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(p.has_value());
  std::string want = base::JoinPath(dir.path(), "essai/x");
  EXPECT_EQ(p->config, want);
  EXPECT_EQ(p->logs, want + "/logs");
  EXPECT_FALSE(base::Exists(want));  // Resolve creates nothing
  ASSERT_TRUE(p->MkdirAll().has_value());
  ASSERT_TRUE(p->MkdirAll().has_value());
  EXPECT_EQ(base::Stat(p->logs)->st_mode & 0777, 0700u);
  EXPECT_EQ(base::Stat(p->state)->st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace platform
