// Serving a file or any random-access content with byte ranges and conditional
// requests, with the behaviour of Go's http.ServeContent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "httpserver/request.h"
#include "httpserver/response.h"

namespace httpserver {

// Content read at any offset (a file with pread, bytes in memory).
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Up to buf.size() bytes at off; 0 at or past the end.
  virtual base::Result<size_t> ReadAt(std::span<char> buf, int64_t off) = 0;
};

// Reads an open file it does not own.
class FileReaderAt final : public ReaderAt {
 public:
  explicit FileReaderAt(int fd) : fd_(fd) {}
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t off) override;

 private:
  int fd_;
};

// Reads bytes that outlive it (built-in files).
class BytesReaderAt final : public ReaderAt {
 public:
  explicit BytesReaderAt(std::string_view data) : data_(data) {}
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t off) override;

 private:
  std::string_view data_;
};

// Answers r with `size` bytes of content, streamed in pieces and never held whole.
//  - "Last-Modified" from modtime (none when modtime is the zero time or the epoch),
//    "Accept-Ranges: bytes";
//  - If-Match / If-Unmodified-Since failing: 412; If-None-Match / If-Modified-Since
//    satisfied: 304 (against the "ETag" the caller may have set);
//  - "Range": one range gives 206 with "Content-Range", several give a
//    "multipart/byteranges" body, none overlapping gives 416 with "bytes */size";
//    If-Range that no longer matches serves the whole content;
//  - the "Content-Type" is the one the caller set in w.header() before the call, else
//    "application/octet-stream";
//  - HEAD gets the headers only.
void ServeContent(ResponseWriter& w, const Request& r, base::Time modtime, int64_t size,
                  ReaderAt& content);

// HTTP dates: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPTime(const base::Time& t);
// Reads the three date forms of HTTP/1.1 (IMF-fixdate, RFC 850, asctime), in GMT.
std::optional<base::Time> ParseHTTPTime(std::string_view s);

}  // namespace httpserver
