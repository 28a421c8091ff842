/*
 * Converts between Unix instants and proleptic Gregorian dates with day-count arithmetic, and
 * builds on it a Time value made of whole seconds, a nanosecond part kept in 0..999999999 and a
 * display offset in seconds east of UTC. Every constructor goes through Unix(), which normalizes
 * the nanosecond part. Local() asks the platform for the zone offset at that instant, while UTC()
 * and In() only replace the offset. Date() shifts by the offset before splitting into days and
 * seconds of day, every formatter builds its text from it, and ParseRFC3339 runs the reverse path.
 * Go-style duration parsing and formatting share the file but not the Time state.
 */
#include "base/time.h"

#include <ctime>
#ifdef _WIN32
#include <windows.h>
#endif

#include "base/format.h"

namespace base {

// Counts years from March so the leap day falls last in the year: January and February belong to
// the year before, era is the floor of year/400, and doe is the day within the 146097-day 400-year
// cycle. Example 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 +
// 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Subtracting 399 before dividing makes the division round toward minus infinity, so year -1
  // lands in era -1 and yoe stays in 0..399 for the unsigned cast.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // (153*mp+2)/5 gives the days before month mp of a March-first year, with March as 0; for
  // January mp is 10 and the sum is 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverts DaysFromCivil: it shifts day 0 to the March-based origin, splits off the 400-year era,
// derives the year of era, the March-based day of year and the month, then moves January and
// February into the next calendar year. Day 0 gives 1970-01-01.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Removing the leap days counted so far before dividing by 365 yields a year of era in 0..399;
  // the doe/146096 term is 1 only on the cycle's last day, day 366 of year 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp 0..9 are March to December, and 10 and 11 are January and February.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

namespace {
// Division that rounds toward minus infinity, which C++ / does not: FloorDiv(-1, 1000000000) is
// -1, while -1 / 1000000000 is 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
// Seconds east of UTC that the local zone applies at Unix second sec; returns 0 when a platform
// conversion fails.
int32_t LocalOffset(int64_t sec) {
  time_t t = static_cast<time_t>(sec);
#ifdef _WIN32
  // The system's zone rules for that instant: UTC and local wall clock apart.
  int64_t ft = (sec + 11644473600LL) * 10000000;
  // FILETIME counts 100-nanosecond ticks from its 1601 epoch, hence the epoch shift and the factor
  // 10000000; the 64-bit count is split into its low and high halves.
  FILETIME f{static_cast<DWORD>(ft), static_cast<DWORD>(ft >> 32)};
  SYSTEMTIME utc, local;
  if (!FileTimeToSystemTime(&f, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
    return 0;
  FILETIME lf;
  if (!SystemTimeToFileTime(&local, &lf)) return 0;
  int64_t l = (int64_t{lf.dwHighDateTime} << 32) | lf.dwLowDateTime;
  (void)t;
  // The local wall clock read back as ticks, minus the UTC ticks, is the offset; dividing by
  // 10000000 turns it back into seconds.
  return static_cast<int32_t>((l - ft) / 10000000);
#else
  struct tm tm;
  // tm_gmtoff is the offset localtime_r applied, already in seconds east of UTC, so no difference
  // needs computing.
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
#endif
}
}  // namespace

// Carries whole seconds out of nsec so nsec_ ends in 0..999999999 even for negative input: Unix(0,
// -1) becomes second -1 with nanosecond 999999999.
Time Time::Unix(int64_t sec, int64_t nsec) {
  sec += FloorDiv(nsec, 1000000000);
  nsec -= FloorDiv(nsec, 1000000000) * 1000000000;
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::UnixMilli(int64_t ms) {
  // Floor division keeps the millisecond remainder non-negative: -1 ms gives second -1 and 999 ms,
  // that is 999000000 ns.
  return Unix(FloorDiv(ms, 1000), (ms - FloorDiv(ms, 1000) * 1000) * 1000000);
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // Passes a zero second and the whole nanosecond count so Unix() does the split, then shows the
  // result with the local offset.
  return Unix(0, ns).Local();
}

Time Time::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Unix(ts.tv_sec, ts.tv_nsec).Local();
}

// Builds the time_point from UnixNano(); the display offset plays no part.
std::chrono::system_clock::time_point Time::ToSystem() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(UnixNano())));
}

// UTC, Local and In change only offset_, so Before, After, Equal and Sub give the same results for
// the copy; operator== also compares offset_ and can tell them apart.
Time Time::UTC() const {
  Time t = *this;
  t.offset_ = 0;
  return t;
}
Time Time::Local() const {
  Time t = *this;
  // The zero time keeps offset 0, so it still formats as 0001-01-01T00:00:00Z.
  t.offset_ = IsZero() ? 0 : LocalOffset(sec_);
  return t;
}
Time Time::In(int32_t off) const {
  Time t = *this;
  t.offset_ = off;
  return t;
}
// Adds the whole seconds of d and its nanosecond remainder separately; the remainder may be
// negative, and FloorDiv moves the borrow or carry into sec_. Example: 100 s 900000000 ns plus 200
// ms gives ns 1100000000, hence second 101 and nanosecond 100000000.
Time Time::Add(Duration d) const {
  Time t = *this;
  int64_t ns = static_cast<int64_t>(nsec_) + d.count() % 1000000000;
  t.sec_ = sec_ + d.count() / 1000000000 + FloorDiv(ns, 1000000000);
  t.nsec_ = static_cast<int32_t>(ns - FloorDiv(ns, 1000000000) * 1000000000);
  return t;
}
Duration Time::Sub(const Time& o) const {
  // The nanosecond difference may be negative; adding it to the scaled seconds difference absorbs
  // it.
  return Duration((sec_ - o.sec_) * 1000000000 + (nsec_ - o.nsec_));
}
// A non-positive d returns the time unchanged. Otherwise the nanoseconds since the zero time are
// formed in 128 bits, the remainder modulo d is dropped, and the result is split back into seconds
// and nanoseconds with the offset kept.
Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  // Relative to the zero time, like Go.
  __int128 ns = static_cast<__int128>(sec_ - kZeroSec) * 1000000000 + nsec_;
  ns -= ns % d.count();
  Time t = *this;
  t.sec_ = static_cast<int64_t>(ns / 1000000000) + kZeroSec;
  t.nsec_ = static_cast<int32_t>(ns % 1000000000);
  return t;
}

Time::Civil Time::Date() const {
  // Adds the offset first so the fields are the wall clock at that offset, then floors to days so
  // instants before 1970 still leave rem in 0..86399. Example: second -1 at offset 0 is day -1
  // with rem 86399, that is 1969-12-31 23:59:59.
  int64_t s = sec_ + offset_;
  int64_t days = FloorDiv(s, 86400);
  int64_t rem = s - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  return {static_cast<int>(y),
          static_cast<int>(m),
          static_cast<int>(d),
          static_cast<int>(rem / 3600),
          static_cast<int>(rem % 3600 / 60),
          static_cast<int>(rem % 60)};
}

std::string Time::FormatWith(int frac_digits, bool trim) const {
  Civil c = Date();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  std::string out = buf;
  // frac_digits keeps that many of the nine zero-padded nanosecond digits, so 3 cuts 123456789 to
  // 123; with trim, trailing zeros are removed and an all-zero fraction leaves no dot at all, so
  // 120000000 prints as .12.
  if (frac_digits > 0) {
    char f[16];
    std::snprintf(f, sizeof f, "%09d", nsec_);
    std::string frac(f, static_cast<size_t>(frac_digits));
    if (trim) {
      while (!frac.empty() && frac.back() == '0')
        frac.pop_back();
    }
    if (!frac.empty()) out += "." + frac;
  }
  // Offset 0 is written as Z and any other as a sign with hh:mm, dropping leftover seconds; -19800
  // gives -05:30.
  if (offset_ == 0) {
    out += 'Z';
  } else {
    int off = offset_;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off % 3600 / 60);
    out += buf;
  }
  return out;
}

std::string Time::FormatRFC3339Nano() const {
  return FormatWith(9, true);
}
std::string Time::FormatRFC3339() const {
  return FormatWith(0, false);
}
std::string Time::FormatRFC3339Milli() const {
  return FormatWith(3, false);
}

// Go's String layout: a space between date and time, a fraction only when nsec_ is nonzero and
// then without trailing zeros, and a numeric zone as a sign with hhmm even in UTC, which shows
// +0000.
std::string Time::String() const {
  Civil c = Date();
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  std::string out = buf;
  if (nsec_) {
    char f[16];
    std::snprintf(f, sizeof f, "%09d", nsec_);
    std::string frac = f;
    // frac cannot become empty here because nsec_ is nonzero, so at least one digit is not 0.
    while (frac.back() == '0')
      frac.pop_back();
    out += "." + frac;
  }
  int off = offset_;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, " %c%02d%02d", sign, off / 3600, off % 3600 / 60);
  return out + buf;
}

// Accepts exactly YYYY-MM-DD, T or t, HH:MM:SS, an optional dot with 1 to 9 digits, then Z, z or a
// sign with hh:mm ending the string; every failure returns the same error naming Go's reference
// layout.
Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&]() {
    return Fail(Errorf("parsing time %s as \"2006-01-02T15:04:05Z07:00\": cannot parse", Quote(s)));
  };
  // Reads n decimal digits starting at pos into out, failing on a short string or any non-digit,
  // so signs and spaces are refused.
  auto num = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int y, mo, d, h, mi, se;
  // At least 20 bytes, the 19-byte date and time plus one zone byte, puts every fixed index used
  // in this check inside s.
  if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se)) {
    return bad();
  }
  // February is listed with 29 days and the leap test refuses the 29th in other years: 2023-02-29
  // fails while 2024-02-29 passes. Hours stop at 23, so 24:00:00 fails.
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > mdays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 ||
      mi > 59 || se > 59) {
    return bad();
  }
  size_t i = 19;
  int64_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      ++i;
    size_t n = i - start;
    if (n == 0 || n > 9) return bad();
    // Pads the fraction on the right to nine digits: .5 becomes 500000000 and .120 becomes
    // 120000000.
    for (size_t k = 0; k < 9; ++k)
      nsec = nsec * 10 + (k < n ? s[start + k] - '0' : 0);
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (!num(i + 1, 2, oh) || !num(i + 4, 2, om) || oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // Subtracting the offset turns the wall time into UTC seconds: 12:30:45+02:00 is 10:30:45 UTC.
  int64_t sec = days * 86400 + h * 3600 + mi * 60 + se - offset;
  Time t = Unix(sec, nsec);
  // Unix() yields offset 0, so the parsed offset is set afterwards to keep the text's zone for
  // formatting.
  t.offset_ = offset;
  return t;
}

// ---- durations ---------------------------------------------------------------

Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&]() { return Fail(Errorf("time: invalid duration %s", Quote(orig))); };
  std::string_view s = orig;
  bool neg = false;
  // One leading sign is taken; a lone sign leaves s empty and fails below.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare 0 needs no unit; any other number without one fails as a missing unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // Sums in 128 bits against limit 2^63 so going past INT64_MAX can be detected; exactly 2^63 is
  // accepted only for a negative result.
  unsigned __int128 total = 0;
  const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    unsigned __int128 v = 0;
    size_t i = 0;
    bool pre = false, post = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      // The integer part is refused as soon as it exceeds 2^63, which also stops the 128-bit value
      // from growing further.
      if (v > limit) return invalid();
      ++i;
      pre = true;
    }
    unsigned __int128 frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      bool overflow = false;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (!overflow) {
          // Once scale exceeds 2^62, after 19 fraction digits, further digits are still consumed
          // but no longer added.
          if (scale > (static_cast<unsigned __int128>(1) << 62)) {
            overflow = true;
          } else {
            frac = frac * 10 + static_cast<unsigned>(s[i] - '0');
            scale *= 10;
          }
        }
        ++i;
        post = true;
      }
    }
    // A number needs digits before or after the dot: "s" fails here, while ".5s" and "1.s" pass.
    if (!pre && !post) return invalid();
    s.remove_prefix(i);
    size_t u = 0;
    // The unit runs up to the next digit or dot, so in "1.2.3s" the unit after "1.2" is empty and
    // parsing fails as a missing unit.
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9'))
      ++u;
    if (u == 0) return Fail(Errorf("time: missing unit in duration %s", Quote(orig)));
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t mul;
    if (unit == "ns")
      mul = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mul = 1000;
    else if (unit == "ms")
      mul = 1000000;
    else if (unit == "s")
      mul = 1000000000ULL;
    else if (unit == "m")
      mul = 60ULL * 1000000000ULL;
    else if (unit == "h")
      mul = 3600ULL * 1000000000ULL;
    else
      return Fail(Errorf("time: unknown unit %s in duration %s", Quote(unit), Quote(orig)));
    // Checks before multiplying that the integer part times the unit stays within 2^63; 2562048h
    // fails here.
    if (v > limit / mul) return invalid();
    v *= mul;
    if (frac > 0) {
      // The fraction is scaled in double and truncated toward zero: in "1.0000000005s" frac is 5
      // and scale 10^10, adding 0.5 ns, which truncates to 0 and leaves exactly one second.
      v += static_cast<uint64_t>(static_cast<double>(frac) *
                                 (static_cast<double>(mul) / static_cast<double>(scale)));
      if (v > limit) return invalid();
    }
    total += v;
    if (total > limit) return invalid();
  }
  // A positive total may reach at most 2^63 - 1; exactly 2^63 passes only with a '-' sign.
  if (total > limit - 1 && !neg) return invalid();
  int64_t r = static_cast<int64_t>(total);
  if (total == limit) r = INT64_MIN;
  return Duration(neg ? -r : r);
}

namespace {
// Writes v/10^prec with trailing zeros of the fraction removed, as Go's fmtFrac.
void FmtFrac(std::string& out, uint64_t& v, int prec) {
  std::string frac;
  bool print = false;
  // Takes the prec lowest decimal digits of v, least significant first, skips zeros until the
  // first nonzero digit, and leaves v divided by 10^prec. Example: v 1500 with prec 3 yields ".5"
  // and leaves v 1.
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  // The fraction is placed in front of whatever out already holds.
  if (print) out = "." + frac + out;
}
}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // The magnitude is taken in unsigned arithmetic so INT64_MIN gets its positive form,
  // 9223372036854775808.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  // Below one second the unit is chosen by size and printed with a fraction; from one second up,
  // seconds with up to nine fraction digits come first, then minutes and hours are split off with
  // % 60, so 5400000000000 gives 1h30m0s.
  if (u < 1000000000ULL) {
    int prec;
    std::string unit;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string num;
    FmtFrac(num, u, prec);
    // FmtFrac has already divided u by 10^prec, so u is the whole part: 1500 ns gives 1, ".5" and
    // the unit.
    out = std::to_string(u) + num + unit;
  } else {
    std::string tail = "s";
    std::string frac;
    FmtFrac(frac, u, 9);
    // Once minutes or hours appear, the lower units are always written, even when zero, as in
    // 36h0m0.005s.
    tail = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      tail = std::to_string(u % 60) + "m" + tail;
      u /= 60;
      if (u > 0) tail = std::to_string(u) + "h" + tail;
    }
    out = tail;
  }
  return neg ? "-" + out : out;
}

}  // namespace base
