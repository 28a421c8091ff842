// Wall-clock times that keep their UTC offset, RFC 3339 texts, and Go-style durations.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

// An instant with the UTC offset it is shown in. The zero value is Go's zero time,
// 0001-01-01T00:00:00Z, which JSON writes for "never".
class Time {
 public:
  Time() = default;
  // The instant sec/nsec after the Unix epoch, shown in UTC.
  static Time Unix(int64_t sec, int64_t nsec = 0);
  static Time UnixMilli(int64_t ms);
  // Now, shown in the local time zone.
  static Time Now();
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int64_t UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }
  int64_t UnixNano() const { return sec_ * 1000000000 + nsec_; }
  int32_t Nanosecond() const { return nsec_; }
  int32_t Offset() const { return offset_; }  // seconds east of UTC
  std::chrono::system_clock::time_point ToSystem() const;

  Time UTC() const;
  Time Local() const;  // the local zone's offset at this instant
  Time In(int32_t offset_seconds) const;
  Time Add(Duration d) const;
  Duration Sub(const Time& other) const;
  bool Before(const Time& o) const { return UnixNanoCmp(o) < 0; }
  bool After(const Time& o) const { return UnixNanoCmp(o) > 0; }
  bool Equal(const Time& o) const { return UnixNanoCmp(o) == 0; }
  Time Truncate(Duration d) const;  // towards the zero time, as Go does

  struct Civil {
    int year, month, day, hour, minute, second;
  };
  // The date and time of day at the shown offset.
  Civil Date() const;

  // "2006-01-02T15:04:05.999999999Z07:00" with trailing zeros trimmed.
  std::string FormatRFC3339Nano() const;
  // "2006-01-02T15:04:05Z07:00".
  std::string FormatRFC3339() const;
  // "2006-01-02T15:04:05.000Z07:00" (log lines).
  std::string FormatRFC3339Milli() const;
  // Go's Time.String layout without the zone name: "2006-01-02 15:04:05.999999999 -0700".
  std::string String() const;

  // Parses RFC 3339 with an optional fraction of up to 9 digits; keeps the offset.
  static Result<Time> ParseRFC3339(std::string_view s);

  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_ && a.offset_ == b.offset_;
  }

 private:
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  int UnixNanoCmp(const Time& o) const {
    if (sec_ != o.sec_) return sec_ < o.sec_ ? -1 : 1;
    if (nsec_ != o.nsec_) return nsec_ < o.nsec_ ? -1 : 1;
    return 0;
  }
  std::string FormatWith(int frac_digits, bool trim) const;

  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// Go's time.ParseDuration: "300ms", "-1.5h", "2h45m"; units ns, us (µs, μs), ms, s, m, h.
Result<Duration> ParseDuration(std::string_view s);
// Go's Duration.String: "1h30m0s", "1.5s", "250ms", "0s".
std::string FormatDuration(Duration d);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

}  // namespace base
