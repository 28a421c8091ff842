// Byte streams: pull readers and writers, as Go's io.Reader and io.Writer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

const Error& ErrUnexpectedEOF();  // "unexpected EOF"
const Error& ErrShortWrite();     // "short write"

// Read fills up to buf.size() bytes and returns how many; 0 means the end of the
// stream (never returned for a non-empty buf before the end).
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual Result<void> Write(std::string_view data) = 0;
};

// Reads exactly buf.size() bytes: ErrUnexpectedEOF() when the stream ends partway,
// and also when it ends before the first byte if allow_eof is false.
// Returns the count read (0 only at a clean end with allow_eof).
Result<size_t> ReadFull(Reader& r, std::span<char> buf, bool allow_eof = false);
// Reads everything, failing with ErrTooLarge-like `too_large` past max bytes.
Result<std::string> ReadAll(Reader& r, size_t max, const Error& too_large);
// Copies until the end of r; returns the byte count.
Result<int64_t> Copy(Writer& w, Reader& r);

// A reader over a string, and a writer into one. A step hands out at most that many
// bytes per read (tests use it to reach every buffering boundary).
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data, size_t step = SIZE_MAX)
      : data_(std::move(data)), step_(step ? step : 1) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

class StringWriter final : public Writer {
 public:
  Result<void> Write(std::string_view data) override {
    s_.append(data);
    return {};
  }
  const std::string& str() const { return s_; }
  void clear() { s_.clear(); }

 private:
  std::string s_;
};

// Writes to a file descriptor it does not own (standard error, a pipe).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<void> Write(std::string_view data) override;

 private:
  int fd_;
};

// Reads from a file descriptor it does not own.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  int fd_;
};

// At most n bytes of another reader.
class LimitReader final : public Reader {
 public:
  LimitReader(Reader& r, int64_t n) : r_(r), left_(n) {}
  Result<size_t> Read(std::span<char> buf) override;
  int64_t left() const { return left_; }

 private:
  Reader& r_;
  int64_t left_;
};

// Process-wide standard output and error writers.
Writer& Stdout();
Writer& Stderr();

}  // namespace base
