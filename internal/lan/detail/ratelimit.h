// A sliding-window limiter of attempts per key (the pairing route's, per address).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/time.h"

namespace lan::detail {

class RateLimiter {
 public:
  // n attempts per key within any window; clock must outlive the limiter.
  RateLimiter(int n, base::Duration window, base::Clock& clock)
      : n_(n), window_(window), clock_(clock) {}

  // Records an attempt and says whether it is allowed. Refused attempts are not
  // recorded, so they neither extend a block nor count later.
  bool Allow(std::string_view key);

  // Keys held, for tests of the sweep.
  size_t Keys();

  // Past this many keys, keys with no attempt inside the window are swept.
  static constexpr size_t kSweepAbove = 10000;

 private:
  std::mutex mu_;
  const int n_;
  const base::Duration window_;
  base::Clock& clock_;
  std::map<std::string, std::vector<base::Time>, std::less<>> hits_;  // oldest first
};

}  // namespace lan::detail
