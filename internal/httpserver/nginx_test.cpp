// File serving compared, status by status and byte by byte, with nginx serving the same
// file: ranges, conditional requests and HEAD as curl sends them.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "base/encoding.h"
#include "base/file.h"
#include "base/strings.h"
#include "httpserver/content.h"
#include "httpserver/testing/process.h"
#include "httpserver/testing/server_testing.h"
#include "testutil/testutil.h"

namespace httpserver {
namespace {

// nginx in the foreground, in one process, on a Unix socket in a temporary folder.
class Nginx {
 public:
  explicit Nginx(const base::TempDir& dir) : dir_(dir) {
    socket_ = dir.Join("nginx.sock");
    std::string conf = "daemon off;\nmaster_process off;\npid " + dir.Join("nginx.pid") +
                       ";\nerror_log " + dir.Join("error.log") + ";\nevents {}\nhttp {\n" +
                       "  access_log off;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf += std::string("  ") + t + "_temp_path " + dir.Join(t) + ";\n";
    }
    conf +=
        "  types { image/jpeg jpg; }\n  default_type application/octet-stream;\n"
        "  server { listen unix:" +
        socket_ + "; root " + dir.Join("www") + "; etag off; }\n}\n";
    std::string conf_path = dir.Join("nginx.conf");
    if (!base::WriteFile(conf_path, conf)) return;
    std::vector<std::string> args = {
        "nginx", "-c", conf_path, "-p", dir.path(), "-e", dir.Join("error.log")};
    pid_ = testing::Spawn(args);
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      testing::WaitExit(pid_);
    }
  }
  bool started() const { return pid_ > 0; }
  const std::string& socket() const { return socket_; }
  std::string ErrorLog() const { return base::ReadFile(dir_.Join("error.log")).value_or(""); }

 private:
  const base::TempDir& dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

struct Reply {
  int code = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

Reply Fetch(const base::TempDir& dir, std::vector<std::string> args, const std::string& url,
            const std::string& unix_socket = "") {
  std::string hdr = dir.Join("h-" + base::RandomHexToken(4));
  std::string out = dir.Join("b-" + base::RandomHexToken(4));
  std::vector<std::string> argv = {"curl", "-sS", "--http1.1", "--max-time", "60",
                                   "-D",   hdr,   "-o",        out};
  if (!unix_socket.empty()) argv.insert(argv.end(), {"--unix-socket", unix_socket});
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  auto res = testutil::Run(argv);
  EXPECT_EQ(res.exit_code, 0) << res.err;
  Reply r;
  std::string head = base::ReadFile(hdr).value_or("");
  for (const std::string& line : base::Split(head, "\r\n")) {
    if (line.starts_with("HTTP/")) {
      r.code = std::atoi(line.substr(9, 3).c_str());
      r.headers.clear();
      continue;
    }
    auto [k, v, found] = base::Cut(line, ":");
    if (found) r.headers[base::AsciiLower(k)] = std::string(base::Trim(v, " "));
  }
  r.body = base::ReadFile(out).value_or("");
  return r;
}

// The parts of a multipart/byteranges body: each part's range and bytes.
std::vector<std::pair<std::string, std::string>> Parts(const Reply& r) {
  std::vector<std::pair<std::string, std::string>> parts;
  auto ct = r.headers.find("content-type");
  if (ct == r.headers.end()) return parts;
  size_t eq = ct->second.find("boundary=");
  if (eq == std::string::npos) return parts;
  std::string delim = "--" + ct->second.substr(eq + 9);
  size_t pos = r.body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    if (r.body.compare(pos, 2, "--") == 0) break;
    size_t head_end = r.body.find("\r\n\r\n", pos);
    size_t next = r.body.find("\r\n" + delim, head_end);
    if (head_end == std::string::npos || next == std::string::npos) break;
    std::string range;
    for (const std::string& line : base::Split(r.body.substr(pos, head_end - pos), "\r\n")) {
      auto [k, v, found] = base::Cut(line, ":");
      if (found && base::AsciiEqualFold(k, "Content-Range")) range = base::Trim(v, " ");
    }
    parts.emplace_back(range, r.body.substr(head_end + 4, next - head_end - 4));
    pos = r.body.find(delim, next);
  }
  return parts;
}

std::string Header(const Reply& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "" : it->second;
}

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
  ASSERT_TRUE(nginx.started());
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        return testutil::Run({"curl", "-s", "-o", "/dev/null", "--unix-socket", nginx.socket(),
                              "http://localhost/photo.jpg"})
                   .exit_code == 0;
      },
      std::chrono::seconds(20)))
      << nginx.ErrorLog();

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
    Reply want = Fetch(dir, c.args, "http://localhost/photo.jpg", nginx.socket());
    Reply got = Fetch(dir, c.args, srv.URL("/photo.jpg"));
    EXPECT_EQ(want.code, c.code) << c.name;  // the reference itself
    EXPECT_EQ(got.code, want.code) << c.name;
    EXPECT_EQ(Header(got, "content-range"), Header(want, "content-range")) << c.name;
    if (c.code == 200 || c.code == 206 || c.code == 304) {
      EXPECT_EQ(Header(got, "last-modified"), Header(want, "last-modified")) << c.name;
    }
    if (c.code == 200 || c.code == 206) {
      EXPECT_EQ(Header(got, "accept-ranges"), "bytes") << c.name;
      auto want_parts = Parts(want);
      if (want_parts.empty()) {
        EXPECT_EQ(Header(got, "content-type"), Header(want, "content-type")) << c.name;
        EXPECT_EQ(Header(got, "content-length"), Header(want, "content-length")) << c.name;
        // With -I curl writes the headers where the body would go: nothing to compare.
        if (c.args.empty() || c.args[0] != "-I") {
          EXPECT_TRUE(got.body == want.body) << c.name << ": bodies differ";
        }
      } else {
        EXPECT_TRUE(Header(got, "content-type").starts_with("multipart/byteranges; boundary="))
            << c.name;
        EXPECT_EQ(Header(got, "content-length"), std::to_string(got.body.size())) << c.name;
        EXPECT_TRUE(Parts(got) == want_parts) << c.name << ": parts differ";
      }
    }
  }
  // The ranges really are the file's bytes.
  Reply two = Fetch(dir, {"-r", "0-9,20-29"}, srv.URL("/photo.jpg"));
  auto parts = Parts(two);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].first, "bytes 0-9/102400");
  EXPECT_TRUE(parts[0].second == data.substr(0, 10));
  EXPECT_EQ(parts[1].first, "bytes 20-29/102400");
  EXPECT_TRUE(parts[1].second == data.substr(20, 10));
}

}  // namespace
}  // namespace httpserver
