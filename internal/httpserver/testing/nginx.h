// Debian's nginx as the reference file server for tests, and curl fetches whose
// status, headers and body can be compared with it byte by byte.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"

namespace httpserver::testing {

// nginx in the foreground, in one process, without root, on a Unix socket in a
// temporary folder, serving the files of `root` (dir/www by default) with "image/jpeg"
// for ".jpg", "video/mp4" for ".mp4", no ETag and no access log.
class Nginx {
 public:
  explicit Nginx(const base::TempDir& dir, std::string root = "");
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool started() const { return pid_ > 0; }
  // Waits (generously) until nginx answers; false when it never does.
  bool WaitReady() const;
  const std::string& socket() const { return socket_; }
  // "http://localhost" + path, to fetch through socket().
  static std::string URL(const std::string& path) { return "http://localhost" + path; }
  std::string ErrorLog() const;

 private:
  const base::TempDir& dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

// One reply as curl received it (the last one when it followed several).
struct Fetched {
  int code = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  // The header's value, "" when absent.
  std::string Header(const std::string& lower_name) const;
  // The parts of a multipart/byteranges body: each part's Content-Range and bytes.
  std::vector<std::pair<std::string, std::string>> Parts() const;
};

// Runs curl (HTTP/1.1) with args then url, through unix_socket when given, keeping
// headers and body in files of dir.
Fetched Fetch(const base::TempDir& dir, const std::vector<std::string>& args,
              const std::string& url, const std::string& unix_socket = "");

// Compares a reply with the reference's for the same request: status, Content-Range,
// Last-Modified, and for 200 and 206 the ranges announcement, type, length and bytes
// (part by part for a multipart body). `what` names the case in failures.
void ExpectSameReply(const Fetched& got, const Fetched& want, const std::string& what,
                     bool head = false);

// Every case of the comparison with nginx, each fetched from both with curl: the whole
// file, single and multiple ranges, a range past the end, If-Modified-Since,
// If-Unmodified-Since, If-Range and HEAD. The file holds `data` and was last modified
// at kReferenceModTime; nginx serves it at `path`, the server under test at `url`.
// `args` come before each case's own (TLS options, a token). Also checks that the
// parts of a two-range reply are the file's bytes.
inline constexpr int64_t kReferenceModTime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
void CompareWithNginx(const base::TempDir& dir, const Nginx& nginx, const std::string& path,
                      const std::string& url, const std::string& data,
                      const std::vector<std::string>& args = {});

}  // namespace httpserver::testing
