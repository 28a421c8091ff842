/*
 * Each case sets only the period field through version::ScopedOverride. For example, "30s" rises
 * to 1min, while "" and "unreadable" fall back to 1h.
 */
#include "update/check_interval.h"

#include <gtest/gtest.h>

#include "version/version.h"

namespace update {
namespace {

using namespace std::chrono_literals;

TEST(CheckIntervalTest, ParsedClampedOrDefault) {
  const std::pair<const char*, base::Duration> cases[] = {
      {"2m", 2min}, {"30s", 1min}, {"unreadable", 1h}, {"1h30m", 90min}, {"", 1h}, {"-5m", 1min},
  };
  for (const auto& [period, want] : cases) {
    version::ScopedOverride o({"abcdef1", "170", "", "", period});
    EXPECT_EQ(CheckInterval(), want) << period;
  }
}

}  // namespace
}  // namespace update
