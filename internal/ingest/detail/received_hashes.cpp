/*
 * Holds each item's running SHA-256 between appends in a mutex-guarded map of at most kMaxKept
 * entries. Take removes the entry, so only the current append holds it. Keep returns it once the
 * file's size equals the bytes hashed, Whole reads a finished hex in place, and Forget drops the
 * entry. A hash is reused only while the file's identity, size and mtime match what Keep recorded.
 */
#include "ingest/detail/received_hashes.h"

#include "base/sys.h"

namespace ingest::detail {

namespace {

// The file the kept hash was left on, unchanged since.
bool Unchanged(const struct stat& kept, const struct stat& now) {
  return base::sys::SameFile(kept, now) && kept.st_size == now.st_size &&
         base::sys::MtimeNs(kept) == base::sys::MtimeNs(now);
}

}  // namespace

std::unique_ptr<ReceivedHashes::Hashing> ReceivedHashes::Take(std::string_view item_id,
                                                              const struct stat& file) {
  std::unique_ptr<Hashing> h;
  {
    std::lock_guard g(mu_);
    if (auto it = kept_.find(std::string(item_id)); it != kept_.end()) {
      h = std::move(it->second);
      kept_.erase(it);
    } else if (file.st_size == 0 && kept_.size() >= kMaxKept) {
      return nullptr;
    }
  }
  // The entry was already erased above, so a hash that no longer matches is dropped for good; an
  // empty file still gets a fresh one below.
  if (h && Unchanged(h->file, file)) return h;
  if (file.st_size != 0) return nullptr;
  return std::make_unique<Hashing>();
}

void ReceivedHashes::Keep(std::string_view item_id, std::unique_ptr<Hashing> h,
                          const struct stat& file, int64_t total, int64_t size) {
  if (!h || file.st_size != total) return;
  h->file = file;
  if (total == size && h->hex.empty()) h->hex = h->sha.FinalHex();
  std::lock_guard g(mu_);
  if (kept_.size() >= kMaxKept) return;
  kept_[std::string(item_id)] = std::move(h);
}

std::string ReceivedHashes::Whole(std::string_view item_id, const struct stat& file) const {
  std::lock_guard g(mu_);
  auto it = kept_.find(std::string(item_id));
  if (it == kept_.end() || !Unchanged(it->second->file, file)) return {};
  return it->second->hex;
}

void ReceivedHashes::Forget(std::string_view item_id) {
  std::lock_guard g(mu_);
  kept_.erase(std::string(item_id));
}

}  // namespace ingest::detail
