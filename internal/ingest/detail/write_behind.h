// A file writer that writes one buffer in a background thread while the caller fills
// the next, so that producing the content (decrypting, hashing) and writing it overlap,
// and that starts each buffer's way to the disk at once, so that the final flush finds
// little left to do. The file must be written from offset 0.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <sys/types.h>

#include "base/error.h"

namespace ingest::detail {

// Sends the bytes written to a file on their way to the disk at once, and waits for
// those written long enough ago: the disk works while the next bytes are made, a final
// flush finds little left to do, and dirty memory stays bounded. Advisory: where the
// file system lacks it, the final flush does it all.
//
// A write to the disk that failed is reported once per open file, to whichever call
// waits first: here, and not again to the final flush. Err must be checked with it.
class Settler {
 public:
  // The bytes before offset `from` were settled by someone else.
  explicit Settler(int fd, off_t from = 0) : fd_(fd), written_(from), settled_(from) {}
  // n more bytes were just written at the end of what was written before.
  void Written(size_t n);
  // The first failure met on the way to the disk, as an error on path.
  base::Result<void> Err(std::string_view path) const;

 private:
  void Failed(int err);

  const int fd_;
  off_t written_ = 0;  // bytes written
  off_t settled_ = 0;  // bytes known to be on the disk
  int err_ = 0;        // the first failure's errno
};

class WriteBehind {
 public:
  // Memory stays at two buffers of buffer_size whatever is written.
  WriteBehind(int fd, std::string path, size_t buffer_size);
  // Stops after the write in progress, if any; a buffer handed over but not yet
  // started is dropped (call Flush first to keep it).
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // The buffer to fill next.
  std::span<char> buffer() { return {bufs_[cur_].get(), size_}; }
  // Hands over the first n bytes of buffer() to be written at the end of the file and
  // switches to the other buffer once its own write is over. Fails with the first
  // write failure met so far.
  base::Result<void> Push(size_t n);
  // Waits until everything handed over is written; the first write failure, if any.
  base::Result<void> Flush();

 private:
  void Run();

  const int fd_;
  const std::string path_;
  const size_t size_;
  std::unique_ptr<char[]> bufs_[2];
  int cur_ = 0;  // the caller's buffer; the other one may be being written

  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = -1;  // the buffer handed over and not yet written
  size_t pending_len_ = 0;
  bool stop_ = false;
  base::Error err_;
  Settler settler_;     // by the writer thread only
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace ingest::detail
