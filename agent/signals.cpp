// The parts of the signal handling every system shares.
#include "agent/signals.h"

namespace agent {

base::Result<signalContext> notifyContext(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  auto watch = signalWatch::Start([cancel = cancel](int) { cancel(); });
  if (!watch) {
    // Ends the context just derived from parent before the watch's error is returned.
    cancel();
    return base::Fail(watch.error());
  }
  return signalContext{ctx, std::move(*watch)};
}

bool signalQueue::Offer(int sig) {
  {
    std::lock_guard lock(mu_);
    // A signal already waiting means this one is dropped, so at most one is held.
    if (sig_) return false;
    sig_ = sig;
  }
  // Notified after the lock is released; Take rechecks sig_ under mu_ before returning.
  cv_.notify_all();
  return true;
}

std::optional<int> signalQueue::Take(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  // Returns once a signal waits or ctx ends; when both hold, the waiting signal is still returned.
  ctx.Wait(cv_, lock, [&] { return sig_.has_value(); });
  std::optional<int> out = sig_;
  sig_.reset();
  return out;
}

}  // namespace agent
