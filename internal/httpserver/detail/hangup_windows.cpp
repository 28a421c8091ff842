// Windows has no readiness notice for a peer's hang-up that would not take the
// connection's own reads: no socket is watched (Add answers 0, as when the watcher
// cannot start), and a hang-up is seen at the handler's next read or write.
#include "httpserver/detail/hangup.h"

namespace httpserver::detail {

HangupWatcher::HangupWatcher() = default;

HangupWatcher::~HangupWatcher() = default;

uint64_t HangupWatcher::Add(int, std::function<void()>) {
  return 0;
}

void HangupWatcher::Remove(uint64_t) {}

void HangupWatcher::Loop() {}

}  // namespace httpserver::detail
