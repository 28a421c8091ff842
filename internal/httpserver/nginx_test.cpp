// File serving compared, status by status and byte by byte, with nginx serving the same
// file: ranges, conditional requests and HEAD as curl sends them.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/strings.h"
#include "httpserver/content.h"
#include "httpserver/testing/nginx.h"
#include "httpserver/testing/server_testing.h"
#include "testutil/testutil.h"

namespace httpserver {
namespace {

using testing::ExpectSameReply;
using testing::Fetch;
using testing::Fetched;
using testing::Nginx;

TEST(NginxCompareTest, RangesAndConditions) {
  QB_REQUIRE_PROGRAM("curl");
  QB_REQUIRE_PROGRAM("nginx");
  base::TempDir dir;
  ASSERT_TRUE(base::MkdirAll(dir.Join("www")));
  std::string data = base::RandomString(100 << 10);
  std::string file = dir.Join("www/photo.jpg");
  ASSERT_TRUE(base::WriteFile(file, data));
  ASSERT_TRUE(base::SetFileTimes(file, 1700000000LL * 1000000000, 1700000000LL * 1000000000));

  Nginx nginx(dir);
  ASSERT_TRUE(nginx.WaitReady()) << nginx.ErrorLog();

  testing::TestServer srv([&](ResponseWriter& w, Request& r) {
    auto fd = base::OpenFile(file, O_RDONLY);
    if (!fd) return NotFound(w);
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) return NotFound(w);
    w.header().Set("Content-Type", "image/jpeg");
    FileReaderAt content(fd->get());
    ServeContent(w, r, base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), st.st_size,
                 content);
  });
  ASSERT_TRUE(srv.ok());

  const std::string mtime = "Tue, 14 Nov 2023 22:13:20 GMT";
  const std::string earlier = "Mon, 13 Nov 2023 10:00:00 GMT";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {"whole file", {}, 200},
      {"first hundred bytes", {"-r", "0-99"}, 206},
      {"two ranges", {"-r", "0-9,20-29"}, 206},
      {"last hundred bytes", {"-r", "-100"}, 206},
      {"end past the size", {"-r", "102300-999999"}, 206},
      {"range beyond the end", {"-r", "200000-300000"}, 416},
      {"not modified since", {"-z", mtime}, 304},
      {"modified since", {"-z", earlier}, 200},
      {"unmodified since fails", {"-z", "-" + earlier}, 412},
      {"unmodified since holds", {"-z", "-" + mtime}, 200},
      {"head", {"-I"}, 200},
      {"if-range current", {"-r", "0-99", "-H", "If-Range: " + mtime}, 206},
      {"if-range stale", {"-r", "0-99", "-H", "If-Range: " + earlier}, 200},
  };
  for (const auto& c : cases) {
    Fetched want = Fetch(dir, c.args, Nginx::URL("/photo.jpg"), nginx.socket());
    Fetched got = Fetch(dir, c.args, srv.URL("/photo.jpg"));
    EXPECT_EQ(want.code, c.code) << c.name;  // the reference itself
    ExpectSameReply(got, want, c.name, !c.args.empty() && c.args[0] == "-I");
  }
  // The ranges really are the file's bytes.
  Fetched two = Fetch(dir, {"-r", "0-9,20-29"}, srv.URL("/photo.jpg"));
  auto parts = two.Parts();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].first, "bytes 0-9/102400");
  EXPECT_TRUE(parts[0].second == data.substr(0, 10));
  EXPECT_EQ(parts[1].first, "bytes 20-29/102400");
  EXPECT_TRUE(parts[1].second == data.substr(20, 10));
}

}  // namespace
}  // namespace httpserver
