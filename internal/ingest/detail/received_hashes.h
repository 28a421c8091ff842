// The SHA-256 of the encrypted bytes of items being received, taken as the store writes
// them to their staging files, so that filing need not read each file a second time
// only to hash it: on a small machine that pass is a third of a filing's work.
//
// A kept hash stands for its file only while every byte of that file went through it:
// the appends take it up exactly where it stopped, on the same file as the last one
// left it (same file, size and modification time), and any append that may have left
// other bytes than it hashed drops it. Without one (after a restart, a failed append),
// filing hashes the file itself as before. The content is authenticated chunk by chunk
// in any case; this hash is the one the phone announced for the encrypted file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/encoding.h"

namespace ingest::detail {

class ReceivedHashes {
 public:
  // The hash of an upload in progress; Update it with each byte written, in order.
  struct Hashing {
    struct stat file {};  // the staging file as the last append left it
    base::Sha256 sha;     // until every byte of the item is in
    std::string hex;      // then its result
  };

  // At most this many uploads at once keep a hash; the others are hashed at filing.
  static constexpr size_t kMaxKept = 64;

  // The hash to go on with for an append to the staging file `file` (as it is before
  // the append), taken out until Keep gives it back: the kept one when it covers exactly
  // that file, a new one for an empty file, else none.
  std::unique_ptr<Hashing> Take(std::string_view item_id, const struct stat& file);
  // Keeps h after an append whose every written byte it hashed, leaving the staging
  // file as `file` (as it is after the append), for an item of `size` bytes; h is
  // dropped unless the file holds `total` bytes, every one of them hashed.
  void Keep(std::string_view item_id, std::unique_ptr<Hashing> h, const struct stat& file,
            int64_t total, int64_t size);
  // The hexadecimal SHA-256 of the staging file `file` (as it is now), when kept for
  // all of it; else "".
  std::string Whole(std::string_view item_id, const struct stat& file) const;
  void Forget(std::string_view item_id);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Hashing>> kept_;
};

}  // namespace ingest::detail
