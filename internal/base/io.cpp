/*
 * Implements the stream helpers and the readers and writers over strings, file descriptors and a
 * byte limit. The loops pull from Reader::Read until it returns 0, which marks the end. Failures
 * of Read or Write pass straight up through the QB_ macros.
 */
#include "base/io.h"

#include <algorithm>
#include <cstring>

#include "base/file.h"

namespace base {

// Function-local statics give one shared object per error kind, so callers can compare against it.
const Error& ErrUnexpectedEOF() {
  static const Error e = New("unexpected EOF");
  return e;
}
const Error& ErrShortWrite() {
  static const Error e = New("short write");
  return e;
}

Result<size_t> ReadFull(Reader& r, std::span<char> buf, bool allow_eof) {
  size_t got = 0;
  while (got < buf.size()) {
    QB_ASSIGN_OR_RETURN(size_t n, r.Read(buf.subspan(got)));
    // A zero read before any byte counts as a clean end only when allow_eof is set; a zero read
    // after some bytes means the stream was cut short.
    if (n == 0) {
      if (got == 0 && allow_eof) return size_t{0};
      return Fail(ErrUnexpectedEOF());
    }
    got += n;
  }
  return got;
}

Result<std::string> ReadAll(Reader& r, size_t max, const Error& too_large) {
  std::string out;
  char buf[32768];
  while (true) {
    QB_ASSIGN_OR_RETURN(size_t n, r.Read(buf));
    if (n == 0) return out;
    // The limit is checked before appending: with max 10 and chunks of 8 and 4, the second chunk
    // fails and out never grows past max.
    if (out.size() + n > max) return Fail(too_large);
    out.append(buf, n);
  }
}

Result<int64_t> Copy(Writer& w, Reader& r) {
  int64_t total = 0;
  std::string buf(65536, '\0');
  while (true) {
    QB_ASSIGN_OR_RETURN(size_t n, r.Read(std::span<char>(buf.data(), buf.size())));
    if (n == 0) return total;
    QB_RETURN_IF_ERROR(w.Write(std::string_view(buf.data(), n)));
    total += static_cast<int64_t>(n);
  }
}

Result<size_t> StringReader::Read(std::span<char> buf) {
  // pos_ never passes data_.size(), so the subtraction cannot wrap, and a read at the end returns
  // 0.
  size_t n = std::min({buf.size(), step_, data_.size() - pos_});
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<void> FdWriter::Write(std::string_view data) {
  return WriteAll(fd_, data);
}

Result<size_t> FdReader::Read(std::span<char> buf) {
  return ReadSome(fd_, buf);
}

Result<size_t> LimitReader::Read(std::span<char> buf) {
  // Shortening the buffer to the bytes left means a limit of 5 with a 100-byte buffer asks the
  // inner reader for at most 5.
  if (left_ <= 0) return size_t{0};
  if (static_cast<int64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
  QB_ASSIGN_OR_RETURN(size_t n, r_.Read(buf));
  left_ -= static_cast<int64_t>(n);
  return n;
}

Writer& Stdout() {
  static FdWriter w(1);
  return w;
}
Writer& Stderr() {
  static FdWriter w(2);
  return w;
}

}  // namespace base
