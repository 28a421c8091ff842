// One fuzzing step over the metadata readers, shared by the libFuzzer target and the
// deterministic corpus test: runs every reader on the bytes and aborts when an answer
// or a read breaks the readers' bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/media.h"

namespace media::detail {

// Counts and checks every read the readers make.
class CheckedReaderAt final : public ReaderAt {
 public:
  explicit CheckedReaderAt(std::string_view data) : inner_(data) {}
  size_t ReadAt(std::span<char> buf, int64_t off) const override {
    if (buf.size() > static_cast<size_t>(kMaxRead) || off < 0) std::abort();
    reads_++;
    return inner_.ReadAt(buf, off);
  }
  int reads() const { return reads_; }

 private:
  BytesReaderAt inner_;
  mutable int reads_ = 0;
};

inline void FuzzOne(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto n = static_cast<int64_t>(size);
  {
    CheckedReaderAt r(bytes);
    int o = Orientation(r, n, "image/jpeg");
    // The start marker, then at most 64 segment heads and 64 payloads.
    if (o < 1 || o > 8 || r.reads() > 1 + 2 * 64) std::abort();
  }
  {
    CheckedReaderAt r(bytes);
    int o = Orientation(r, n, "image/x-adobe-dng");
    if (o < 1 || o > 8 || r.reads() > 1) std::abort();
  }
  {
    CheckedReaderAt r(bytes);
    auto p = DNGPreview(r, n);
    // One head read and one magic check per visited directory.
    if (r.reads() > 1 + 32) std::abort();
    if (p) {
      if (p->length < 4 || p->offset < 0 || p->offset + p->length > n) std::abort();
      if (static_cast<unsigned char>(bytes[p->offset]) != 0xFF ||
          static_cast<unsigned char>(bytes[p->offset + 1]) != 0xD8) {
        std::abort();
      }
    }
  }
  {
    CheckedReaderAt r(bytes);
    if (Orientation(r, n, "image/png") != 1 || r.reads() != 0) std::abort();
  }
  if (auto m = MIME(bytes); m && m->empty()) std::abort();
}

}  // namespace media::detail
