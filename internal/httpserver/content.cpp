// Ranges, conditional requests and HTTP dates for ServeContent.
#include "httpserver/content.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/sys.h"

namespace httpserver {

base::Result<size_t> FileReaderAt::ReadAt(std::span<char> buf, int64_t off) {
  while (true) {
    ssize_t n = base::sys::pread(fd_, buf.data(), buf.size(), off);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Fail(base::PathError("read", "", errno));
  }
}

base::Result<size_t> BytesReaderAt::ReadAt(std::span<char> buf, int64_t off) {
  if (off < 0 || static_cast<uint64_t>(off) >= data_.size()) return 0;
  size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(off));
  std::copy_n(data_.data() + off, n, buf.data());
  return n;
}

// ---- HTTP dates ----------------------------------------------------------------

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over a date text; every step fails once one has failed.
struct Scan {
  std::string_view s;
  bool ok = true;

  void Lit(std::string_view lit) {
    if (ok && s.starts_with(lit)) {
      s.remove_prefix(lit.size());
    } else {
      ok = false;
    }
  }
  int Num(size_t digits, bool space_pad = false) {
    if (!ok) return 0;
    if (space_pad && !s.empty() && s.front() == ' ') {
      s.remove_prefix(1);
      digits = 1;
    }
    if (s.size() < digits) return ok = false, 0;
    int v = 0;
    for (size_t i = 0; i < digits; ++i) {
      if (s[i] < '0' || s[i] > '9') return ok = false, 0;
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(digits);
    return v;
  }
  void OneOf(const char* const* names, size_t n) {
    if (!ok) return;
    for (size_t i = 0; i < n; ++i) {
      if (s.starts_with(names[i])) {
        s.remove_prefix(std::string_view(names[i]).size());
        return;
      }
    }
    ok = false;
  }
  int Month() {
    if (!ok) return 0;
    for (int i = 0; i < 12; ++i) {
      if (s.starts_with(kMonths[i])) {
        s.remove_prefix(3);
        return i + 1;
      }
    }
    return ok = false, 0;
  }
  // HH:MM:SS
  void Clock(int& h, int& mi, int& sec) {
    h = Num(2);
    Lit(":");
    mi = Num(2);
    Lit(":");
    sec = Num(2);
  }
  // A zone abbreviation: every one reads as UTC, as HTTP dates are always GMT.
  void Zone() {
    size_t n = 0;
    while (n < s.size() && s[n] >= 'A' && s[n] <= 'Z')
      ++n;
    if (!ok || n < 3 || n > 5) {
      ok = false;
      return;
    }
    s.remove_prefix(n);
  }
};

std::optional<base::Time> MakeTime(int y, int mo, int d, int h, int mi, int sec) {
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1]) return std::nullopt;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return std::nullopt;
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  int64_t days = base::DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return base::Time::Unix(days * 86400 + h * 3600 + mi * 60 + sec);
}

}  // namespace

std::string FormatHTTPTime(const base::Time& t) {
  int64_t sec = t.Unix();
  int64_t days = sec >= 0 ? sec / 86400 : (sec - 86399) / 86400;
  int64_t rem = sec - days * 86400;
  int64_t y;
  unsigned m, d;
  base::CivilFromDays(days, y, m, d);
  int wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  // Written digit by digit: every served file carries one, and printf costs more than
  // the rest of the reply's head. Years outside 0-9999 keep their full width.
  std::string out;
  out.reserve(32);
  auto two = [&](int64_t v) {
    out += static_cast<char>('0' + v / 10);
    out += static_cast<char>('0' + v % 10);
  };
  out += kDays[wday];
  out += ", ";
  two(d);
  out += ' ';
  out += kMonths[m - 1];
  out += ' ';
  if (y >= 0 && y <= 9999) {
    two(y / 100);
    two(y % 100);
  } else {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(y));
    out += buf;
  }
  out += ' ';
  two(rem / 3600);
  out += ':';
  two(rem / 60 % 60);
  out += ':';
  two(rem % 60);
  out += " GMT";
  return out;
}

std::optional<base::Time> ParseHTTPTime(std::string_view text) {
  {  // Mon, 02 Jan 2006 15:04:05 GMT
    Scan s{text};
    s.OneOf(kDays, 7);
    s.Lit(", ");
    int d = s.Num(2);
    s.Lit(" ");
    int mo = s.Month();
    s.Lit(" ");
    int y = s.Num(4);
    s.Lit(" ");
    int h, mi, sec;
    s.Clock(h, mi, sec);
    s.Lit(" GMT");
    if (s.ok && s.s.empty()) return MakeTime(y, mo, d, h, mi, sec);
  }
  {  // Monday, 02-Jan-06 15:04:05 GMT
    Scan s{text};
    s.OneOf(kLongDays, 7);
    s.Lit(", ");
    int d = s.Num(2);
    s.Lit("-");
    int mo = s.Month();
    s.Lit("-");
    int y = s.Num(2);
    s.Lit(" ");
    int h, mi, sec;
    s.Clock(h, mi, sec);
    s.Lit(" ");
    s.Zone();
    y += y >= 69 ? 1900 : 2000;
    if (s.ok && s.s.empty()) return MakeTime(y, mo, d, h, mi, sec);
  }
  {  // Mon Jan _2 15:04:05 2006
    Scan s{text};
    s.OneOf(kDays, 7);
    s.Lit(" ");
    int mo = s.Month();
    s.Lit(" ");
    int d = s.Num(2, /*space_pad=*/true);
    s.Lit(" ");
    int h, mi, sec;
    s.Clock(h, mi, sec);
    s.Lit(" ");
    int y = s.Num(4);
    if (s.ok && s.s.empty()) return MakeTime(y, mo, d, h, mi, sec);
  }
  return std::nullopt;
}

// ---- ranges and conditions --------------------------------------------------------

namespace {

enum class Cond { kNone, kTrue, kFalse };

std::string_view TrimHTTPSpace(std::string_view s) {
  return base::Trim(s, " \t\r\n");
}

// strconv.ParseInt(s, 10, 64): an optional sign, decimal digits, no overflow.
bool ParseDecimal(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (limit - digit) / 10) return false;
    v = v * 10 + digit;
  }
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// An entity tag at the start of s ("x" or W/"x"), and what follows; empty when none.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimHTTPSpace(s);
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {};
  }
  return {};
}

bool ETagStrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}

bool ETagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

bool IsZeroTime(const base::Time& t) {
  return t.IsZero() || t.Unix() == 0;
}

enum class TagList { kStar, kMatch, kNoMatch };

// Walks a comma-separated list of entity tags ("*" or tags compared with etag, weakly
// or strongly); a malformed tag ends the walk.
TagList MatchTagList(std::string_view list, std::string_view etag, bool weak) {
  while (true) {
    list = TrimHTTPSpace(list);
    if (list.empty()) return TagList::kNoMatch;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return TagList::kStar;
    auto [tag, rest] = ScanETag(list);
    if (tag.empty()) return TagList::kNoMatch;
    if (weak ? ETagWeakMatch(tag, etag) : ETagStrongMatch(tag, etag)) return TagList::kMatch;
    list = rest;
  }
}

Cond CheckIfMatch(ResponseWriter& w, const Request& r) {
  const std::string_view im = r.header.View("If-Match");
  if (im.empty()) return Cond::kNone;
  TagList m = MatchTagList(im, w.header().View("Etag"), /*weak=*/false);
  return m == TagList::kNoMatch ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfNoneMatch(ResponseWriter& w, const Request& r) {
  const std::string_view inm = r.header.View("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  TagList m = MatchTagList(inm, w.header().View("Etag"), /*weak=*/true);
  return m == TagList::kNoMatch ? Cond::kTrue : Cond::kFalse;
}

// Dates carry whole seconds, so the modification time is compared at that precision.
Cond CheckIfUnmodifiedSince(const Request& r, const base::Time& modtime) {
  const std::string_view ius = r.header.View("If-Unmodified-Since");
  if (ius.empty() || IsZeroTime(modtime)) return Cond::kNone;
  auto t = ParseHTTPTime(ius);
  if (!t) return Cond::kNone;
  return modtime.Unix() <= t->Unix() ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfModifiedSince(const Request& r, const base::Time& modtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  const std::string_view ims = r.header.View("If-Modified-Since");
  if (ims.empty() || IsZeroTime(modtime)) return Cond::kNone;
  auto t = ParseHTTPTime(ims);
  if (!t) return Cond::kNone;
  return modtime.Unix() <= t->Unix() ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfRange(ResponseWriter& w, const Request& r, const base::Time& modtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  const std::string_view ir = r.header.View("If-Range");
  if (ir.empty()) return Cond::kNone;
  auto [tag, rest] = ScanETag(ir);
  if (!tag.empty()) {
    return ETagStrongMatch(tag, w.header().View("Etag")) ? Cond::kTrue : Cond::kFalse;
  }
  if (modtime.IsZero()) return Cond::kFalse;
  auto t = ParseHTTPTime(ir);
  if (!t) return Cond::kFalse;
  return t->Unix() == modtime.Unix() ? Cond::kTrue : Cond::kFalse;
}

void WriteNotModified(ResponseWriter& w) {
  Headers& h = w.header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.View("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// Whether the request is already answered; otherwise the Range header still to apply.
bool CheckPreconditions(ResponseWriter& w, const Request& r, const base::Time& modtime,
                        std::string_view& range) {
  Cond ch = CheckIfMatch(w, r);
  if (ch == Cond::kNone) ch = CheckIfUnmodifiedSince(r, modtime);
  if (ch == Cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  switch (CheckIfNoneMatch(w, r)) {
    case Cond::kFalse:
      if (r.method == "GET" || r.method == "HEAD") {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Cond::kNone:
      if (CheckIfModifiedSince(r, modtime) == Cond::kFalse) {
        WriteNotModified(w);
        return true;
      }
      break;
    case Cond::kTrue:
      break;
  }
  range = r.header.View("Range");
  if (!range.empty() && CheckIfRange(w, r, modtime) == Cond::kFalse) range = {};
  return false;
}

struct ByteRange {
  int64_t start = 0, length = 0;
  // "bytes first-last/size".
  std::string ContentRange(int64_t size) const {
    std::string out = "bytes ";
    auto number = [&out](int64_t v) {
      char digits[20];  // an int64_t, its sign included
      out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
    };
    number(start);
    out += '-';
    number(start + length - 1);
    out += '/';
    number(size);
    return out;
  }
};

enum class RangeErr { kNone, kInvalid, kNoOverlap };

RangeErr ParseRange(std::string_view s, int64_t size, std::vector<ByteRange>& out) {
  out.clear();
  if (s.empty()) return RangeErr::kNone;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return RangeErr::kInvalid;
  bool no_overlap = false;
  std::string_view rest = s.substr(kPrefix.size());
  for (bool more = true; more;) {
    const size_t comma = rest.find(',');
    more = comma != std::string_view::npos;
    std::string_view ra = TrimHTTPSpace(rest.substr(0, comma));
    if (more) rest.remove_prefix(comma + 1);
    if (ra.empty()) continue;
    auto [start_s, end_s, found] = base::Cut(ra, "-");
    if (!found) return RangeErr::kInvalid;
    start_s = TrimHTTPSpace(start_s);
    end_s = TrimHTTPSpace(end_s);
    ByteRange r;
    if (start_s.empty()) {
      // "-N": the last N bytes.
      int64_t n;
      if (end_s.empty() || end_s.front() == '-' || !ParseDecimal(end_s, n) || n < 0) {
        return RangeErr::kInvalid;
      }
      n = std::min(n, size);
      // "-0", or any suffix of empty content, selects no byte: it cannot be met, and
      // a range of length 0 has no valid Content-Range.
      if (n == 0) {
        no_overlap = true;
        continue;
      }
      r.start = size - n;
      r.length = size - r.start;
    } else {
      int64_t i;
      if (!ParseDecimal(start_s, i) || i < 0) return RangeErr::kInvalid;
      if (i >= size) {
        no_overlap = true;
        continue;
      }
      r.start = i;
      if (end_s.empty()) {
        r.length = size - r.start;
      } else {
        int64_t e;
        if (!ParseDecimal(end_s, e) || r.start > e) return RangeErr::kInvalid;
        e = std::min(e, size - 1);
        r.length = e - r.start + 1;
      }
    }
    out.push_back(r);
  }
  if (no_overlap && out.empty()) return RangeErr::kNoOverlap;
  return RangeErr::kNone;
}

// Copies length bytes at start to w; false when the content or the writer failed.
bool CopyRange(ResponseWriter& w, ReaderAt& content, int64_t start, int64_t length,
               std::span<char> buf) {
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size())));
    auto n = content.ReadAt(std::span<char>(buf.data(), want), start);
    if (!n || *n == 0) return false;  // the content shrank or failed: the reply ends short
    if (!w.Write(std::string_view(buf.data(), *n))) return false;
    start += static_cast<int64_t>(*n);
    length -= static_cast<int64_t>(*n);
  }
  return true;
}

constexpr int64_t kCopyBuffer = 256 << 10;
// The copy buffer a thread keeps between replies: a phone's viewer asks 64 KiB at a time.
constexpr size_t kKeptBuffer = 64 << 10;

}  // namespace

void ServeContent(ResponseWriter& w, const Request& r, base::Time modtime, int64_t size,
                  ReaderAt& content) {
  if (!IsZeroTime(modtime)) w.header().Set("Last-Modified", FormatHTTPTime(modtime));
  std::string_view range_header;  // a view into r's fields, which do not change
  if (CheckPreconditions(w, r, modtime, range_header)) return;

  std::string ctype;
  if (w.header().Has("Content-Type")) {
    ctype = w.header().Get("Content-Type");
  } else {
    ctype = "application/octet-stream";
    w.header().Set("Content-Type", ctype);
  }
  if (size < 0) {
    Error(w, "negative content size computed", 500);
    return;
  }

  std::vector<ByteRange> ranges;
  switch (ParseRange(range_header, size, ranges)) {
    case RangeErr::kNone:
      break;
    case RangeErr::kNoOverlap:
      // Clients that add a Range to every request get an empty file as it is.
      if (size == 0) {
        ranges.clear();
        break;
      }
      w.header().Set("Content-Range", "bytes */" + std::to_string(size));
      Error(w, "invalid range: failed to overlap", 416);
      return;
    case RangeErr::kInvalid:
      Error(w, "invalid range", 416);
      return;
  }
  int64_t sum = 0;
  for (const ByteRange& ra : ranges)
    sum += ra.length;
  // More bytes asked than the whole content holds: a broken or hostile client.
  if (sum > size) ranges.clear();

  int code = 200;
  int64_t send_size = size;
  std::string boundary;
  std::vector<std::string> part_heads;
  std::string closing;
  if (ranges.size() == 1) {
    code = 206;
    send_size = ranges[0].length;
    w.header().Set("Content-Range", ranges[0].ContentRange(size));
  } else if (ranges.size() > 1) {
    code = 206;
    unsigned char rnd[30];
    base::RandomBytes(rnd);
    boundary = base::HexEncode(std::string_view(reinterpret_cast<const char*>(rnd), sizeof rnd));
    send_size = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      std::string head = (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
      head += "Content-Range: " + ranges[i].ContentRange(size) + "\r\n";
      head += "Content-Type: " + ctype + "\r\n\r\n";
      send_size += static_cast<int64_t>(head.size()) + ranges[i].length;
      part_heads.push_back(std::move(head));
    }
    closing = "\r\n--" + boundary + "--\r\n";
    send_size += static_cast<int64_t>(closing.size());
    w.header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.header().Set("Accept-Ranges", "bytes");
  if (w.header().View("Content-Encoding").empty()) {
    w.header().Set("Content-Length", std::to_string(send_size));
  }
  w.WriteHeader(code);
  if (r.method == "HEAD") return;

  // Filled by the reads before it is sent: no need to clear it first. Each thread keeps
  // one of up to kKeptBuffer, so that a connection serving range after range does not
  // take and give back the same block of memory for every one; a larger reply, whose
  // copying dwarfs that, takes its own, so that an idle connection holds no more.
  thread_local std::unique_ptr<char[]> kept;
  const auto buf_size = static_cast<size_t>(std::clamp<int64_t>(send_size, 1, kCopyBuffer));
  std::unique_ptr<char[]> own;
  char* storage = nullptr;
  if (buf_size <= kKeptBuffer) {
    if (!kept) kept = std::make_unique_for_overwrite<char[]>(kKeptBuffer);
    storage = kept.get();
  } else {
    own = std::make_unique_for_overwrite<char[]>(buf_size);
    storage = own.get();
  }
  std::span<char> buf(storage, buf_size);
  if (ranges.size() <= 1) {
    int64_t start = ranges.empty() ? 0 : ranges[0].start;
    CopyRange(w, content, start, send_size, buf);
    return;
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (!w.Write(part_heads[i])) return;
    if (!CopyRange(w, content, ranges[i].start, ranges[i].length, buf)) return;
  }
  (void)w.Write(closing);
}

}  // namespace httpserver
