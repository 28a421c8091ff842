#include "ingest/detail/received_hashes.h"

namespace ingest::detail {

std::unique_ptr<ReceivedHashes::Hashing> ReceivedHashes::Take(std::string_view item_id,
                                                              std::string_view path,
                                                              int64_t staged) {
  std::unique_ptr<Hashing> h;
  {
    std::lock_guard g(mu_);
    if (auto it = kept_.find(std::string(item_id)); it != kept_.end()) {
      h = std::move(it->second);
      kept_.erase(it);
    } else if (staged == 0 && kept_.size() >= kMaxKept) {
      return nullptr;
    }
  }
  if (h && h->path == path && h->hashed == staged) return h;
  if (staged != 0) return nullptr;
  h = std::make_unique<Hashing>();
  h->path = std::string(path);
  return h;
}

void ReceivedHashes::Keep(std::string_view item_id, std::unique_ptr<Hashing> h, int64_t total,
                          int64_t size) {
  if (!h || total > size || (!h->hex.empty() && total != h->hashed)) return;
  h->hashed = total;
  if (total == size && h->hex.empty()) h->hex = h->sha.FinalHex();
  std::lock_guard g(mu_);
  if (kept_.size() >= kMaxKept) return;
  kept_[std::string(item_id)] = std::move(h);
}

std::string ReceivedHashes::Whole(std::string_view item_id, std::string_view path,
                                  int64_t size) const {
  std::lock_guard g(mu_);
  auto it = kept_.find(std::string(item_id));
  if (it == kept_.end()) return {};
  const Hashing& h = *it->second;
  if (h.path != path || h.hashed != size) return {};
  return h.hex;
}

void ReceivedHashes::Forget(std::string_view item_id) {
  std::lock_guard g(mu_);
  kept_.erase(std::string(item_id));
}

}  // namespace ingest::detail
