/*
 * Checks the time and duration code against the results Go gives: table cases for ParseDuration
 * values and error texts, FormatDuration strings, RFC 3339 round trips through the three
 * formatters, malformed timestamps, local offsets under the Europe/Paris zone, and Add, Sub and
 * negative-nanosecond normalization.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace base {
namespace {

// An empty err means the parse must succeed with want nanoseconds; otherwise want is unused and
// err is the exact expected error text.
struct ParseDurationCase {
  const char* in;
  int64_t want;
  const char* err;
};

// Expected values from Go's time.ParseDuration and Duration.String.
TEST(DurationTest, ParseLikeGo) {
  // The boundary rows pin the 2^63 limit: 9223372036854775807ns is the largest accepted value, one
  // more fails, and 2562047h fits while 2562048h does not.
  const ParseDurationCase cases[] = {
      {"0", 0LL, ""},
      {"1s", 1000000000LL, ""},
      {"1m30s", 90000000000LL, ""},
      {"1h30m", 5400000000000LL, ""},
      {"1.5h", 5400000000000LL, ""},
      {"-2m", -120000000000LL, ""},
      {"+3s", 3000000000LL, ""},
      {"300ms", 300000000LL, ""},
      {"1us", 1000LL, ""},
      {"1µs", 1000LL, ""},
      {"1μs", 1000LL, ""},
      {"2ns", 2LL, ""},
      {".5s", 500000000LL, ""},
      {"1.s", 1000000000LL, ""},
      {"", 0LL, "time: invalid duration \"\""},
      {"1", 0LL, "time: missing unit in duration \"1\""},
      {"1x", 0LL, "time: unknown unit \"x\" in duration \"1x\""},
      {"s", 0LL, "time: invalid duration \"s\""},
      {"-", 0LL, "time: invalid duration \"-\""},
      {"1.2.3s", 0LL, "time: missing unit in duration \"1.2.3s\""},
      {"9223372036854775807ns", 9223372036854775807LL, ""},
      {"9223372036854775808ns", 0LL, "time: invalid duration \"9223372036854775808ns\""},
      {"2562047h", 9223369200000000000LL, ""},
      {"2562048h", 0LL, "time: invalid duration \"2562048h\""},
      {"1h1h", 7200000000000LL, ""},
      {"0.000000001s", 1LL, ""},
      {"1.0000000005s", 1000000000LL, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    // Tests the first character, so an empty err string selects the success branch.
    if (*c.err) {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().text(), c.err);
    } else {
      // gtest evaluates the streamed message only when the assertion fails, so r.error() is read
      // only when r holds no value.
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().text();
      EXPECT_EQ(r->count(), c.want) << c.in;
    }
  }
}

TEST(DurationTest, StringLikeGo) {
  // The INT64_MIN row checks that the most negative value prints its full magnitude, one
  // nanosecond more than the maximum.
  const std::pair<int64_t, const char*> cases[] = {
      {0LL, "0s"},
      {1LL, "1ns"},
      {999LL, "999ns"},
      {1000LL, "1µs"},
      {1500LL, "1.5µs"},
      {1000000LL, "1ms"},
      {1500000LL, "1.5ms"},
      {1000000000LL, "1s"},
      {90000000000LL, "1m30s"},
      {5400000000000LL, "1h30m0s"},
      {-60000000000LL, "-1m0s"},
      {9223372036854775807LL, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
      {1100000000LL, "1.1s"},
      {129600005000000LL, "36h0m0.005s"},
  };
  for (const auto& [ns, want] : cases)
    EXPECT_EQ(FormatDuration(Duration(ns)), want);
}

// in is parsed; unix and nsec give the expected instant, and nano, plain and milli the expected
// texts of the three RFC 3339 formatters, which keep the parsed offset.
struct TimeCase {
  const char* in;
  int64_t unix;
  int nsec;
  const char* nano;
  const char* plain;
  const char* milli;
};

TEST(TimeTest, RFC3339LikeGo) {
  // Covers a leap day, positive and negative offsets, a fraction with a trailing zero that the
  // Nano form trims but the Milli form keeps, the zero time, and an instant just before 1970 that
  // needs floor division.
  const TimeCase cases[] = {
      {"2024-02-29T12:30:45Z", 1709209845LL, 0, "2024-02-29T12:30:45Z", "2024-02-29T12:30:45Z",
       "2024-02-29T12:30:45.000Z"},
      {"2024-02-29T12:30:45.123456789+02:00", 1709202645LL, 123456789,
       "2024-02-29T12:30:45.123456789+02:00", "2024-02-29T12:30:45+02:00",
       "2024-02-29T12:30:45.123+02:00"},
      {"2024-02-29T12:30:45.120-05:30", 1709229645LL, 120000000, "2024-02-29T12:30:45.12-05:30",
       "2024-02-29T12:30:45-05:30", "2024-02-29T12:30:45.120-05:30"},
      {"0001-01-01T00:00:00Z", -62135596800LL, 0, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z",
       "0001-01-01T00:00:00.000Z"},
      {"1969-12-31T23:59:59.5Z", -1LL, 500000000, "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z",
       "1969-12-31T23:59:59.500Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(t->Unix(), c.unix) << c.in;
    EXPECT_EQ(t->Nanosecond(), c.nsec) << c.in;
    EXPECT_EQ(t->FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(t->FormatRFC3339(), c.plain);
    EXPECT_EQ(t->FormatRFC3339Milli(), c.milli);
  }
  // Each bad text breaks one rule: a nonexistent day, February 29 in a common year, a space for T,
  // no zone, hour 24, a dot without digits, an offset without colon, and empty input.
  for (const char* bad : {"2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z", "2024-01-01 00:00:00Z",
                          "2024-01-01T00:00:00", "2024-01-01T24:00:00Z", "2024-01-01T00:00:00.Z",
                          "2024-01-01T00:00:00+0100", ""}) {
    EXPECT_FALSE(Time::ParseRFC3339(bad).has_value()) << bad;
  }
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
}

#ifdef _WIN32
// Windows takes the zone from its own settings; under Wine those follow the TZ the
// Linux side started it with (make test-windows sets Europe/Paris).
TEST(TimeTest, LocalFollowsSystemZone) {
  // The expected texts hold only for Europe/Paris, and the offset comes from system settings, so
  // any other TZ skips the test.
  const char* tz = std::getenv("TZ");
  if (!tz || std::string(tz) != "Europe/Paris")
    GTEST_SKIP() << "needs the system zone Europe/Paris";
  // These instants fall in summer and winter time, checking that the offset is looked up per
  // instant rather than once.
  Time summer = Time::Unix(1719835200).Local();  // 2024-07-01T12:00:00Z
  EXPECT_EQ(summer.FormatRFC3339(), "2024-07-01T14:00:00+02:00");
  Time winter = Time::Unix(1704110400).Local();  // 2024-01-01T12:00:00Z
  EXPECT_EQ(winter.FormatRFC3339(), "2024-01-01T13:00:00+01:00");
}
#else
// Changes TZ for the whole process and restores it at the end; tzset after each change makes
// localtime_r use the new value.
TEST(TimeTest, LocalFollowsTZ) {
  const char* old = std::getenv("TZ");
  // The old value is copied before setenv, which may replace the string getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Paris", 1);
  tzset();
  Time summer = Time::Unix(1719835200).Local();  // 2024-07-01T12:00:00Z
  EXPECT_EQ(summer.FormatRFC3339(), "2024-07-01T14:00:00+02:00");
  Time winter = Time::Unix(1704110400).Local();  // 2024-01-01T12:00:00Z
  EXPECT_EQ(winter.FormatRFC3339(), "2024-01-01T13:00:00+01:00");
  // A TZ that was unset is unset again rather than set to an empty string, which is not the same
  // as leaving it unset.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}
#endif

TEST(TimeTest, Arithmetic) {
  // 900 ms plus 200 ms crosses a second boundary, exercising the carry in Add.
  Time t = Time::Unix(100, 900000000);
  Time u = t.Add(std::chrono::milliseconds(200));
  EXPECT_EQ(u.Unix(), 101);
  EXPECT_EQ(u.Nanosecond(), 100000000);
  EXPECT_EQ(u.Sub(t), std::chrono::milliseconds(200));
  EXPECT_TRUE(t.Before(u));
  // Unix normalizes a negative nanosecond count by borrowing one second.
  EXPECT_EQ(Time::Unix(0, -1).Unix(), -1);
  EXPECT_EQ(Time::Unix(0, -1).Nanosecond(), 999999999);
}

}  // namespace
}  // namespace base
