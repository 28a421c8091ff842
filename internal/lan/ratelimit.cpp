// The pairing route's limiter: at most n recorded attempts per key within the window.
#include "lan/detail/ratelimit.h"

#include <algorithm>

namespace lan::detail {

bool RateLimiter::Allow(std::string_view key) {
  std::lock_guard lock(mu_);
  const base::Time now = clock_.Now();
  const base::Time cutoff = now.Add(-window_);
  auto it = hits_.find(key);
  if (it == hits_.end()) it = hits_.emplace(std::string(key), std::vector<base::Time>{}).first;
  auto& times = it->second;
  // Times at or before the cutoff drop out: an attempt counts only while it is strictly newer than
  // now minus window_.
  std::erase_if(times, [&](const base::Time& t) { return !t.After(cutoff); });
  // Refused attempts are not recorded, so retries while blocked do not extend the block.
  if (static_cast<int>(times.size()) >= n_) return false;
  times.push_back(now);
  // The sweep drops keys whose newest time has expired; the current key has just been given now,
  // so it stays.
  if (hits_.size() > kSweepAbove) {
    std::erase_if(hits_, [&](const auto& kv) {
      return kv.second.empty() || !kv.second.back().After(cutoff);
    });
  }
  return true;
}

size_t RateLimiter::Keys() {
  std::lock_guard lock(mu_);
  return hits_.size();
}

}  // namespace lan::detail
