// nginx as a reference server and curl fetches to compare with it.
#include "httpserver/testing/nginx.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "httpserver/testing/process.h"
#include "testutil/testutil.h"

namespace httpserver::testing {

// Builds a whole nginx.conf inside dir, writes it there and spawns nginx on it; when writing the
// file fails, pid_ stays -1 and started() reports false.
Nginx::Nginx(const base::TempDir& dir, std::string root) : dir_(dir) {
  if (root.empty()) root = dir.Join("www");
  socket_ = dir.Join("nginx.sock");
  // daemon off and master_process off keep nginx in the one process Spawn starts, so pid_ is the
  // process the destructor signals and reaps. The pid file and error log go into dir, so nothing
  // outside the temporary folder is written.
  std::string conf = "daemon off;\nmaster_process off;\npid " + dir.Join("nginx.pid") +
                     ";\nerror_log " + dir.Join("error.log") + ";\nevents {}\nhttp {\n" +
                     "  access_log off;\n";
  // Each temp path points into dir so nginx never falls back to its built-in folders; for example
  // "client_body" becomes "  client_body_temp_path <dir>/client_body;".
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf += std::string("  ") + t + "_temp_path " + dir.Join(t) + ";\n";
  }
  // Only .jpg and .mp4 get named types and everything else is application/octet-stream. With etag
  // off, replies carry no ETag that the server under test would have to match.
  conf +=
      "  types { image/jpeg jpg; video/mp4 mp4; }\n  default_type application/octet-stream;\n"
      "  server { listen unix:" +
      socket_ + "; root " + root + "; etag off; }\n}\n";
  std::string conf_path = dir.Join("nginx.conf");
  if (!base::WriteFile(conf_path, conf)) return;
  // -p sets the prefix to dir and -e sends the early error log to the same file the config names,
  // before the config has been read.
  std::vector<std::string> args = {
      "nginx", "-c", conf_path, "-p", dir.path(), "-e", dir.Join("error.log")};
  pid_ = Spawn(args);
}

// SIGTERM, then WaitExit reaps the child so no zombie outlives the test; when nginx never started
// there is nothing to signal.
Nginx::~Nginx() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    WaitExit(pid_);
  }
}

// Retries a plain curl on the socket for up to 20 seconds. Without -f, curl exits 0 for any HTTP
// status, so even a 404 for "/" counts as ready.
bool Nginx::WaitReady() const {
  return started() && testutil::WaitFor(
                          [&] {
                            return testutil::Run({"curl", "-s", "-o", "/dev/null", "--unix-socket",
                                                  socket_, URL("/")})
                                       .exit_code == 0;
                          },
                          std::chrono::seconds(20));
}

// An unreadable or missing log reads as "" rather than failing the test.
std::string Nginx::ErrorLog() const {
  return base::ReadFile(dir_.Join("error.log")).value_or("");
}

// Fetch stores names lower-cased, so lower_name must already be lower-case or it never matches.
std::string Fetched::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

std::vector<std::pair<std::string, std::string>> Fetched::Parts() const {
  std::vector<std::pair<std::string, std::string>> parts;
  std::string ct = Header("content-type");
  size_t eq = ct.find("boundary=");
  if (eq == std::string::npos) return parts;
  // The boundary is the rest of the Content-Type after "boundary=" (9 characters). For example
  // "multipart/byteranges; boundary=abc" gives the delimiter "--abc".
  std::string delim = "--" + ct.substr(eq + 9);
  size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    // "--" straight after a delimiter marks the closing one, so there are no more parts.
    if (body.compare(pos, 2, "--") == 0) break;
    // Part headers end at the first blank line. The part's bytes run from after it up to the CRLF
    // before the next delimiter, e.g. "--abc\r\nContent-Range: bytes
    // 0-9/100\r\n\r\n0123456789\r\n--abc" yields ("bytes 0-9/100", "0123456789").
    size_t head_end = body.find("\r\n\r\n", pos);
    size_t next = body.find("\r\n" + delim, head_end);
    if (head_end == std::string::npos || next == std::string::npos) break;
    std::string range;
    for (const std::string& line : base::Split(body.substr(pos, head_end - pos), "\r\n")) {
      auto [k, v, found] = base::Cut(line, ":");
      if (found && base::AsciiEqualFold(k, "Content-Range")) range = base::Trim(v, " ");
    }
    parts.emplace_back(range, body.substr(head_end + 4, next - head_end - 4));
    // Searching from next skips the CRLF and lands on the following delimiter, which the loop then
    // steps over.
    pos = body.find(delim, next);
  }
  return parts;
}

Fetched Fetch(const base::TempDir& dir, const std::vector<std::string>& args,
              const std::string& url, const std::string& unix_socket) {
  // Random file names keep fetches that share one dir from reading an earlier fetch's headers or
  // body.
  std::string hdr = dir.Join("h-" + base::RandomHexToken(4));
  std::string out = dir.Join("b-" + base::RandomHexToken(4));
  std::vector<std::string> argv = {"curl", "-sS", "--http1.1", "--max-time", "60",
                                   "-D",   hdr,   "-o",        out};
  if (!unix_socket.empty()) argv.insert(argv.end(), {"--unix-socket", unix_socket});
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  auto res = testutil::Run(argv);
  // EXPECT rather than ASSERT, so a failed transfer still returns what was parsed and the caller's
  // comparisons report too.
  EXPECT_EQ(res.exit_code, 0) << res.err;
  Fetched r;
  std::string head = base::ReadFile(hdr).value_or("");
  for (const std::string& line : base::Split(head, "\r\n")) {
    if (line.starts_with("HTTP/")) {
      // Depends on the nine-character "HTTP/1.1 " prefix that --http1.1 asks for. For example
      // "HTTP/1.1 206 Partial Content" gives "206".
      r.code = std::atoi(line.substr(9, 3).c_str());
      // Every status line starts a new reply, so only the last reply's status and headers are
      // kept.
      r.headers.clear();
      continue;
    }
    auto [k, v, found] = base::Cut(line, ":");
    if (found) r.headers[base::AsciiLower(k)] = std::string(base::Trim(v, " "));
  }
  r.body = base::ReadFile(out).value_or("");
  return r;
}

void ExpectSameReply(const Fetched& got, const Fetched& want, const std::string& what, bool head) {
  EXPECT_EQ(got.code, want.code) << what;
  EXPECT_EQ(got.Header("content-range"), want.Header("content-range")) << what;
  if (want.code == 200 || want.code == 206 || want.code == 304) {
    EXPECT_EQ(got.Header("last-modified"), want.Header("last-modified")) << what;
  }
  // For other codes, such as 412 and 416, only status and Content-Range are compared.
  if (want.code != 200 && want.code != 206) return;
  EXPECT_EQ(got.Header("accept-ranges"), "bytes") << what;
  auto want_parts = want.Parts();
  // No parts in the reference means nginx sent a single body, which is compared whole.
  if (want_parts.empty()) {
    EXPECT_EQ(got.Header("content-type"), want.Header("content-type")) << what;
    EXPECT_EQ(got.Header("content-length"), want.Header("content-length")) << what;
    // With -I curl writes the headers where the body would go: nothing to compare.
    if (!head) {
      EXPECT_TRUE(got.body == want.body) << what << ": bodies differ";
    }
  } else {
    EXPECT_TRUE(got.Header("content-type").starts_with("multipart/byteranges; boundary=")) << what;
    // The multipart framing need not match nginx's, so the length is checked against this reply's
    // own body and only the parts are compared.
    EXPECT_EQ(got.Header("content-length"), std::to_string(got.body.size())) << what;
    EXPECT_TRUE(got.Parts() == want_parts) << what << ": parts differ";
  }
}

void CompareWithNginx(const base::TempDir& dir, const Nginx& nginx, const std::string& path,
                      const std::string& url, const std::string& data,
                      const std::vector<std::string>& args) {
  const int64_t size = static_cast<int64_t>(data.size());
  // Must be kReferenceModTime written as an HTTP date, and earlier must fall before it, for the
  // conditional cases to give their listed codes.
  const std::string mtime = "Tue, 14 Nov 2023 22:13:20 GMT";  // kReferenceModTime
  const std::string earlier = "Mon, 13 Nov 2023 10:00:00 GMT";
  // For size 1000 this is "900-10000": the end lies past the file, so the reply is 206 for bytes
  // 900-999. This case and the two-range case assume the file is at least 100 bytes.
  const std::string tail = std::to_string(size - 100) + "-" + std::to_string(size * 10);
  // For size 1000 this is "2000-3000", which starts past the end and so must give 416.
  const std::string beyond = std::to_string(size * 2) + "-" + std::to_string(size * 3);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {"whole file", {}, 200},
      {"first hundred bytes", {"-r", "0-99"}, 206},
      {"two ranges", {"-r", "0-9,20-29"}, 206},
      {"last hundred bytes", {"-r", "-100"}, 206},
      {"end past the size", {"-r", tail}, 206},
      {"range beyond the end", {"-r", beyond}, 416},
      {"empty suffix", {"-r", "-0"}, 416},
      {"empty suffix beside a range", {"-r", "-0,20-29"}, 206},
      {"not modified since", {"-z", mtime}, 304},
      {"modified since", {"-z", earlier}, 200},
      {"unmodified since fails", {"-z", "-" + earlier}, 412},
      {"unmodified since holds", {"-z", "-" + mtime}, 200},
      {"head", {"-I"}, 200},
      {"if-range current", {"-r", "0-99", "-H", "If-Range: " + mtime}, 206},
      {"if-range stale", {"-r", "0-99", "-H", "If-Range: " + earlier}, 200},
  };
  // Puts the shared args (TLS options, a token) before each case's own. nginx gets only the case's
  // args because it is reached in plain HTTP over its socket.
  auto with = [&](const std::vector<std::string>& own) {
    std::vector<std::string> all = args;
    all.insert(all.end(), own.begin(), own.end());
    return all;
  };
  for (const auto& c : cases) {
    Fetched want = Fetch(dir, c.args, Nginx::URL(path), nginx.socket());
    Fetched got = Fetch(dir, with(c.args), url);
    // Checking the reference's own code separates a change in nginx from a fault in the server
    // under test.
    EXPECT_EQ(want.code, c.code) << c.name;  // the reference itself
    // Only a case whose args are exactly {"-I"} is treated as HEAD, so its body is not compared.
    ExpectSameReply(got, want, c.name, c.args == std::vector<std::string>{"-I"});
  }
  // The ranges really are the file's bytes.
  auto parts = Fetch(dir, with({"-r", "0-9,20-29"}), url).Parts();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].first, "bytes 0-9/" + std::to_string(size));
  EXPECT_TRUE(parts[0].second == data.substr(0, 10));
  EXPECT_EQ(parts[1].first, "bytes 20-29/" + std::to_string(size));
  EXPECT_TRUE(parts[1].second == data.substr(20, 10));
}

}  // namespace httpserver::testing
