// Linux: the kernel starts each range's write-back at once and waits for old ones.
#include <fcntl.h>

#include <cerrno>

#include "ingest/detail/write_behind.h"

namespace ingest::detail {
namespace {
// Bytes written but not yet known to be on the disk, at most.
constexpr off_t kInFlight = 64 << 20;
}  // namespace

void Settler::Written(size_t n) {
  if (::sync_file_range(fd_, written_, static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE) != 0) {
    Failed(errno);
  }
  written_ += static_cast<off_t>(n);
  if (written_ - settled_ > kInFlight) {
    const off_t upto = written_ - kInFlight / 2;
    if (::sync_file_range(fd_, settled_, upto - settled_,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                              SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
      Failed(errno);
    }
    settled_ = upto;
  }
}

}  // namespace ingest::detail
