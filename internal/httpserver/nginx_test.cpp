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

using testing::Nginx;

TEST(NginxCompareTest, RangesAndConditions) {
  QB_REQUIRE_PROGRAM("curl");
  QB_REQUIRE_PROGRAM("nginx");
  base::TempDir dir;
  ASSERT_TRUE(base::MkdirAll(dir.Join("www")));
  // 100 KiB of random bytes, so each range returns content unlike any other range.
  std::string data = base::RandomString(100 << 10);
  std::string file = dir.Join("www/photo.jpg");
  ASSERT_TRUE(base::WriteFile(file, data));
  // Both servers read the file's times, so pinning them to kReferenceModTime makes Last-Modified
  // and conditional answers comparable.
  ASSERT_TRUE(base::SetFileTimes(file, testing::kReferenceModTime * 1000000000,
                                 testing::kReferenceModTime * 1000000000));

  Nginx nginx(dir);
  ASSERT_TRUE(nginx.WaitReady()) << nginx.ErrorLog();

  testing::TestServer srv([&](ResponseWriter& w, Request& r) {
    auto fd = base::OpenFile(file, O_RDONLY);
    // The file is opened on each request; a failure to open answers 404.
    if (!fd) return NotFound(w);
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) return NotFound(w);
    w.header().Set("Content-Type", "image/jpeg");
    FileReaderAt content(fd->get());
    // Modification time and size come from fstat on the same descriptor that content reads.
    ServeContent(w, r, base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), st.st_size,
                 content);
  });
  ASSERT_TRUE(srv.ok());

  // The same requests go to both servers, and each answer is checked against data.
  testing::CompareWithNginx(dir, nginx, "/photo.jpg", srv.URL("/photo.jpg"), data);
}

}  // namespace
}  // namespace httpserver
