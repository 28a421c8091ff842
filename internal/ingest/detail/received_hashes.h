// The SHA-256 of the encrypted bytes of items being received, taken as the store writes
// them to their staging files, so that filing need not read each file a second time
// only to hash it: on a small machine that pass is a third of a filing's work.
//
// A kept hash stands for its file only while every byte of that file went through it:
// the appends take it up exactly where it stopped, and any append that may have left
// other bytes than it hashed drops it. Without one (after a restart, a failed append),
// filing hashes the file itself as before. The content is authenticated chunk by chunk
// in any case; this hash is the one the phone announced for the encrypted file.
#pragma once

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
    std::string path;    // the staging file it hashes
    int64_t hashed = 0;  // bytes hashed from the start of that file
    base::Sha256 sha;    // until every byte of the item is in
    std::string hex;     // then its result
  };

  // At most this many uploads at once keep a hash; the others are hashed at filing.
  static constexpr size_t kMaxKept = 64;

  // The hash to go on with for an append at `staged` bytes of the file at path, taken
  // out until Keep gives it back: the kept one when it covers exactly those bytes of
  // that file, a new one for an empty file, else none.
  std::unique_ptr<Hashing> Take(std::string_view item_id, std::string_view path, int64_t staged);
  // Keeps h after an append whose every written byte it hashed, `total` bytes in all
  // of an item of `size` bytes.
  void Keep(std::string_view item_id, std::unique_ptr<Hashing> h, int64_t total, int64_t size);
  // The hexadecimal SHA-256 of all `size` bytes of the file at path, when kept; else "".
  std::string Whole(std::string_view item_id, std::string_view path, int64_t size) const;
  void Forget(std::string_view item_id);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Hashing>> kept_;
};

}  // namespace ingest::detail
