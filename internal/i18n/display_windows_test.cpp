// The user's preferred display languages as Windows itself reports them (under Wine in
// this project's tests).
#include <gtest/gtest.h>

#include "i18n/i18n.h"

namespace i18n {
namespace {

TEST(WindowsDisplayLanguagesTest, NamesTheUsersLanguagesBestFirst) {
  auto langs = SystemDisplayLanguages();
  ASSERT_FALSE(langs.empty());
  for (const auto& l : langs) {
    EXPECT_GE(l.size(), 2u) << l;
    EXPECT_EQ(l.find('\0'), std::string::npos);
  }
  // The system's language is the first one's, unless a locale variable decides.
  if (!FromEnv()) {
    EXPECT_EQ(System(), Parse(langs.front()));
  }
}

}  // namespace
}  // namespace i18n
