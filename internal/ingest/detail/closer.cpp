#include "ingest/detail/closer.h"

#include <system_error>

namespace ingest::detail {

void Closer::Close(base::Fd fd) {
  std::lock_guard lock(mu_);
  if (!thread_.joinable()) {
    try {
      thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    } catch (const std::system_error&) {
      return;  // out of threads for now: fd closes as this call returns
    }
  }
  queue_.push_back(std::move(fd));
  work_.notify_one();
}

void Closer::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

void Closer::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Once stopped, what is left is still closed before the thread ends.
    work_.wait(lock, stop, [&] { return !queue_.empty(); });
    if (queue_.empty()) return;
    std::vector<base::Fd> taken;
    taken.swap(queue_);
    busy_ = true;
    lock.unlock();
    taken.clear();
    lock.lock();
    busy_ = false;
    idle_.notify_all();
  }
}

}  // namespace ingest::detail
