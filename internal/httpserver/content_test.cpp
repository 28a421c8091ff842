/*
 * Checks HTTP date formatting and parsing, then drives ServeContent over a 36-byte in-memory body
 * with a fixed modification time. A table of methods and headers gives the expected status, body
 * and Content-Range for each case. For successful replies the table also checks Accept-Ranges,
 * Last-Modified and Content-Length; for 304 replies it checks that Content-Type is gone. Further
 * cases rebuild a full multipart body around the boundary the server chose, and check that a Range
 * on empty content still gets a plain 200.
 */
#include "httpserver/content.h"

#include <gtest/gtest.h>

#include <string>

namespace httpserver {
namespace {

TEST(HTTPTimeTest, FormatAndParse) {
  base::Time t = base::Time::Unix(1136214245);  // 2006-01-02T15:04:05Z, a Monday
  EXPECT_EQ(FormatHTTPTime(t), "Mon, 02 Jan 2006 15:04:05 GMT");
  // The epoch falls on a Thursday, which fixes the weekday offset used in formatting.
  EXPECT_EQ(FormatHTTPTime(base::Time::Unix(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  // 29 February 2000 exists because 2000 is divisible by 400.
  EXPECT_EQ(FormatHTTPTime(base::Time::Unix(951782400)), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPTime(base::Time::Unix(1700000000)), "Tue, 14 Nov 2023 22:13:20 GMT");
  // The ends of four-digit years, and past them.
  EXPECT_EQ(FormatHTTPTime(base::Time::Unix(-62135596800)), "Mon, 01 Jan 0001 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPTime(base::Time::Unix(253402300799)), "Fri, 31 Dec 9999 23:59:59 GMT");
  // Past year 9999 the year is printed at full width, here five digits.
  EXPECT_EQ(FormatHTTPTime(base::Time::Unix(253402300800)), "Sat, 01 Jan 10000 00:00:00 GMT");
  // A negative unix value marks text that must be refused. "UTC" fails because the first form
  // needs the literal GMT. A one-digit day fails because that form reads two digits. 29 February
  // 2001 and hour 24 are rejected by the calendar checks.
  struct Case {
    const char* text;
    int64_t unix;  // -1: refused
  } cases[] = {
      {"Mon, 02 Jan 2006 15:04:05 GMT", 1136214245},
      {"Monday, 02-Jan-06 15:04:05 GMT", 1136214245},
      {"Mon Jan  2 15:04:05 2006", 1136214245},
      {"Mon Jan 02 15:04:05 2006", 1136214245},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Mon, 02 Jan 2006 15:04:05 UTC", -1},
      {"Mon, 2 Jan 2006 15:04:05 GMT", -1},
      {"Mon, 29 Feb 2001 00:00:00 GMT", -1},
      {"Mon, 02 Jan 2006 24:00:00 GMT", -1},
      {"2006-01-02T15:04:05Z", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    auto got = ParseHTTPTime(c.text);
    if (c.unix < 0) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->Unix(), c.unix) << c.text;
    }
  }
}

constexpr std::string_view kData = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 bytes
// The half second must not matter: times are compared in whole seconds, so kModText, which drops
// the fraction, still counts as equal to kMod.
const base::Time kMod = base::Time::Unix(1700000000, 500000000);            // fraction ignored
const std::string kModText = FormatHTTPTime(kMod);
// One second on either side of kMod gives dates that are strictly earlier and strictly later.
const std::string kBefore = FormatHTTPTime(base::Time::Unix(1699999999));
const std::string kAfter = FormatHTTPTime(base::Time::Unix(1700000001));

struct Served {
  int code;
  std::string body;
  ResponseRecorder rec;
};

// A Content-Type is set before serving, so replies must carry application/x-test rather than the
// default. The Etag header is set only when one is given, for the tag conditions to compare
// against.
void Serve(ResponseRecorder& rec, const char* method,
           std::vector<std::pair<std::string, std::string>> headers, std::string etag = "") {
  auto r = Request::Make(method, "/f.bin");
  ASSERT_TRUE(r);
  for (auto& [k, v] : headers)
    r->header.Add(k, v);
  rec.header().Set("Content-Type", "application/x-test");
  if (!etag.empty()) rec.header().Set("Etag", etag);
  BytesReaderAt content(kData);
  ServeContent(rec, *r, kMod, static_cast<int64_t>(kData.size()), content);
}

// Range and condition cases with their numbers. "bytes=-6" on 36 bytes starts at 30 and reports
// 30-35/36. "bytes=30-1000" clips its end to 35. "bytes=36-40" starts at the size, so it has no
// overlap. "bytes=0-35,0-35" asks for 72 bytes, more than 36, so the ranges are dropped and the
// full body goes out with 200. "bytes=-0,2-3" keeps only 2-3. In the If-None-Match list, W/"v1"
// matches "v1" weakly and gives 304.
TEST(ServeContentTest, ConditionsAndRanges) {
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    int code;
    std::string body;
    std::string content_range;
    std::string etag = "";
  } cases[] = {
      {"plain", "GET", {}, 200, std::string(kData), ""},
      {"head", "HEAD", {}, 200, "", ""},
      {"first ten", "GET", {{"Range", "bytes=0-9"}}, 206, "0123456789", "bytes 0-9/36"},
      {"suffix", "GET", {{"Range", "bytes=-6"}}, 206, "uvwxyz", "bytes 30-35/36"},
      {"open end", "GET", {{"Range", "bytes=30-"}}, 206, "uvwxyz", "bytes 30-35/36"},
      {"end clipped", "GET", {{"Range", "bytes=30-1000"}}, 206, "uvwxyz", "bytes 30-35/36"},
      {"beyond the end",
       "GET",
       {{"Range", "bytes=36-40"}},
       416,
       "invalid range: failed to overlap\n",
       "bytes */36"},
      // A suffix of no bytes selects nothing: alone it cannot be met, beside another
      // range it drops out.
      {"empty suffix",
       "GET",
       {{"Range", "bytes=-0"}},
       416,
       "invalid range: failed to overlap\n",
       "bytes */36"},
      {"empty suffix beside a range",
       "GET",
       {{"Range", "bytes=-0,2-3"}},
       206,
       "23",
       "bytes 2-3/36"},
      {"malformed", "GET", {{"Range", "bytes=9-3"}}, 416, "invalid range\n", ""},
      {"other unit", "GET", {{"Range", "items=0-1"}}, 416, "invalid range\n", ""},
      {"overlapping sum too big",
       "GET",
       {{"Range", "bytes=0-35,0-35"}},
       200,
       std::string(kData),
       ""},
      {"not modified", "GET", {{"If-Modified-Since", kModText}}, 304, "", ""},
      {"modified", "GET", {{"If-Modified-Since", kBefore}}, 200, std::string(kData), ""},
      {"ims ignored for POST",
       "POST",
       {{"If-Modified-Since", kModText}},
       200,
       std::string(kData),
       ""},
      {"unmodified since ok",
       "GET",
       {{"If-Unmodified-Since", kAfter}},
       200,
       std::string(kData),
       ""},
      {"unmodified since fails", "GET", {{"If-Unmodified-Since", kBefore}}, 412, "", ""},
      {"if-range date matches",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", kModText}},
       206,
       "01",
       "bytes 0-1/36"},
      {"if-range date stale",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", kBefore}},
       200,
       std::string(kData),
       ""},
      {"if-range etag",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}},
       206,
       "01",
       "bytes 0-1/36",
       "\"v1\""},
      {"if-none-match", "GET", {{"If-None-Match", "\"x\", W/\"v1\""}}, 304, "", "", "\"v1\""},
      {"if-match fails", "GET", {{"If-Match", "\"v2\""}}, 412, "", "", "\"v1\""},
      {"if-match star", "GET", {{"If-Match", "*"}}, 200, std::string(kData), ""},
  };
  for (auto& c : cases) {
    ResponseRecorder rec;
    Serve(rec, c.method, c.headers, c.etag);
    EXPECT_EQ(rec.code(), c.code) << c.name;
    EXPECT_EQ(rec.body(), c.body) << c.name;
    EXPECT_EQ(rec.headers().Get("Content-Range"), c.content_range) << c.name;
    // A HEAD reply has no body, yet its Content-Length must still be the full 36 bytes.
    if (c.code == 200 || c.code == 206) {
      EXPECT_EQ(rec.headers().Get("Accept-Ranges"), "bytes") << c.name;
      EXPECT_EQ(rec.headers().Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT") << c.name;
      std::string want_len = c.method == std::string("HEAD") ? std::to_string(kData.size())
                                                             : std::to_string(c.body.size());
      EXPECT_EQ(rec.headers().Get("Content-Length"), want_len) << c.name;
    }
    // A 304 reply must have had its Content-Type removed.
    if (c.code == 304) {
      EXPECT_FALSE(rec.headers().Has("Content-Type")) << c.name;
    }
  }
}

// The boundary is random, so it is read back from the Content-Type header before the expected body
// is built.
TEST(ServeContentTest, MultipleRanges) {
  ResponseRecorder rec;
  Serve(rec, "GET", {{"Range", "bytes=0-1, 10-12"}});
  ASSERT_EQ(rec.code(), 206);
  std::string ctype = rec.headers().Get("Content-Type");
  ASSERT_TRUE(ctype.starts_with("multipart/byteranges; boundary=")) << ctype;
  std::string b = ctype.substr(ctype.find('=') + 1);
  // The first part starts with "--" and no CRLF. Each later part begins with CRLF, and a closing
  // delimiter ends the body.
  std::string want = "--" + b +
                     "\r\nContent-Range: bytes 0-1/36\r\nContent-Type: application/x-test\r\n\r\n01"
                     "\r\n--" +
                     b +
                     "\r\nContent-Range: bytes 10-12/36\r\nContent-Type: application/x-test\r\n\r\n"
                     "abc\r\n--" +
                     b + "--\r\n";
  EXPECT_EQ(rec.body(), want);
  // The Content-Length announced in advance must equal the exact size of the multipart body.
  EXPECT_EQ(rec.headers().Get("Content-Length"), std::to_string(want.size()));
}

// With size 0, "0-10" starts at the end and "-5" clips to zero bytes; "-0" selects none. Each
// counts as no overlap, and ServeContent sends empty content as a 200 rather than a 416. The zero
// time also means no Last-Modified header.
TEST(ServeContentTest, EmptyContentIgnoresRange) {
  for (const char* range : {"bytes=0-10", "bytes=-5", "bytes=-0"}) {
    ResponseRecorder rec;
    auto r = Request::Make("GET", "/");
    ASSERT_TRUE(r);
    r->header.Set("Range", range);
    BytesReaderAt empty("");
    ServeContent(rec, *r, base::Time(), 0, empty);
    EXPECT_EQ(rec.code(), 200) << range;
    EXPECT_EQ(rec.headers().Get("Content-Length"), "0") << range;
    EXPECT_FALSE(rec.headers().Has("Content-Range")) << range;
    EXPECT_EQ(rec.headers().Get("Content-Type"), "application/octet-stream") << range;
    EXPECT_FALSE(rec.headers().Has("Last-Modified")) << range;  // no time, no header
  }
}

}  // namespace
}  // namespace httpserver
