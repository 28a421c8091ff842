// The background writer of filing.
#include "ingest/detail/write_behind.h"

#include <cerrno>

#include "base/file.h"

namespace ingest::detail {
base::Result<void> Settler::Err(std::string_view path) const {
  if (err_ == 0) return {};
  return base::Fail(base::PathError("sync_file_range", path, err_));
}

void Settler::Failed(int err) {
  // Where the call does not apply to this file, the final flush does the work.
  if (err == ENOSYS || err == ESPIPE || err == EINVAL || err == EOPNOTSUPP) return;
  // Only the first real failure is kept; later ones leave err_ as it is.
  if (err_ == 0) err_ = err;
}

WriteBehind::WriteBehind(int fd, std::string path, size_t buffer_size)
    : fd_(fd), path_(std::move(path)), size_(buffer_size), settler_(fd) {
  // The buffers start uninitialised; only the first n bytes the caller filled are ever written.
  for (auto& b : bufs_)
    b = std::make_unique_for_overwrite<char[]>(size_);
  // Started last in the body, so the thread only ever sees buffers already allocated.
  thread_ = std::thread([this] { Run(); });
}

WriteBehind::~WriteBehind() {
  {
    std::lock_guard g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void WriteBehind::Run() {
  std::unique_lock l(mu_);
  for (;;) {
    // stop_ wins over a pending buffer, so a buffer handed over but not yet started is dropped on
    // destruction.
    cv_.wait(l, [&] { return stop_ || pending_ >= 0; });
    if (stop_) return;
    const int b = pending_;
    const size_t n = pending_len_;
    l.unlock();
    // Written while holding no lock: the caller fills the other buffer meanwhile.
    auto w = base::WriteAll(fd_, std::string_view(bufs_[b].get(), n), path_);
    if (w) {
      settler_.Written(n);
      w = settler_.Err(path_);
    }
    l.lock();
    // Only the first error is kept; Push and Flush return it from then on, so every later call
    // fails too.
    if (!w && !err_) err_ = w.error();
    // Reset even after a failure, so a Push or Flush waiting for pending_ < 0 wakes.
    pending_ = -1;
    cv_.notify_all();
  }
}

base::Result<void> WriteBehind::Push(size_t n) {
  std::unique_lock l(mu_);
  // Waits until the other buffer's write is over before switching to it; e.g. cur_ 0 hands over
  // buffer 0 and becomes 1, and the next Push waits for buffer 0 before reusing it.
  cv_.wait(l, [&] { return pending_ < 0; });
  if (err_) return base::Fail(err_);
  // Zero bytes hands nothing over but still reports an earlier failure.
  if (n == 0) return {};
  pending_ = cur_;
  pending_len_ = n;
  cur_ = 1 - cur_;
  cv_.notify_all();
  return {};
}

base::Result<void> WriteBehind::Flush() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return pending_ < 0; });
  if (err_) return base::Fail(err_);
  return {};
}

}  // namespace ingest::detail
