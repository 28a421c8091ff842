#include "version/version.h"

#include <gtest/gtest.h>

namespace version {
namespace {

TEST(VersionTest, LineNamesProgramCommitAndPlatform) {
  ScopedOverride o({"abcdef1", "170", "https://u.example", "", "2m"});
  EXPECT_EQ(String(), "quillbrook abcdef1 (" + std::string(OS()) + "/" + std::string(Arch()) + ")");
#ifdef _WIN32
  EXPECT_EQ(OS(), "windows");
  EXPECT_EQ(Arch(), "amd64");
#else
  EXPECT_EQ(OS(), "linux");
#endif
}

TEST(VersionTest, BuildSettingsHaveTheirForms) {
  EXPECT_EQ(Commit().size(), 7u);
  for (char c : Commit())
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << Commit();
  EXPECT_FALSE(Serial().empty());
  for (char c : Serial())
    EXPECT_TRUE(c >= '0' && c <= '9');
  EXPECT_TRUE(VerifyKey().empty() || VerifyKey().size() == 44u);
}

}  // namespace
}  // namespace version
