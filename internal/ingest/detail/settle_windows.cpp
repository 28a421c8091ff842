// Windows has no call that starts the write-back of part of a file: the cache manager
// writes dirty pages on its own, and the final FlushFileBuffers does whatever is left.
#include "ingest/detail/write_behind.h"

namespace ingest::detail {

void Settler::Written(size_t n) {
  written_ += static_cast<off_t>(n);
  settled_ = written_;
}

}  // namespace ingest::detail
