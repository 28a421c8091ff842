// The hang-up watcher: one epoll thread waiting for EPOLLRDHUP on watched sockets.
#include "httpserver/detail/hangup.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>
#include "base/sys.h"

namespace httpserver::detail {

HangupWatcher::HangupWatcher()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // If either descriptor could not be made, no thread starts, so Add returns 0 for every fd and
  // the destructor has nothing to join.
  if (!epoll_.valid() || !wake_.valid()) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Key 0 marks the wake eventfd; Add hands out keys from next_, which starts at 1, so Loop can
  // tell a stop request from a watched socket.
  ev.data.u64 = 0;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) return;
  thread_ = std::thread([this] { Loop(); });
}

HangupWatcher::~HangupWatcher() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!base::sys::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
}

uint64_t HangupWatcher::Add(int fd, std::function<void()> fn) {
  if (!thread_.joinable()) return 0;
  std::lock_guard lock(mu_);
  uint64_t key = next_++;
  epoll_event ev{};
  // One-shot: a hang-up stays readable, so it is reported once and then dropped.
  ev.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLONESHOT;
  ev.data.u64 = key;
  // On failure the key taken from next_ is not given back, so keys may skip numbers but never
  // repeat.
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  entries_.emplace(key, Entry{fd, std::move(fn)});
  return key;
}

void HangupWatcher::Remove(uint64_t key) {
  if (key == 0) return;
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
  entries_.erase(it);
}

void HangupWatcher::Loop() {
  // At most 32 ready events per wait; any others stay ready for the next epoll_wait.
  epoll_event events[32];
  while (true) {
    int n = ::epoll_wait(epoll_.get(), events, 32, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::vector<std::function<void()>> fire;
    {
      std::lock_guard lock(mu_);
      for (int i = 0; i < n; ++i) {
        uint64_t key = events[i].data.u64;
        if (key == 0) return;  // woken to stop
        auto it = entries_.find(key);
        // An entry removed after epoll_wait returned is no longer in entries_ and is skipped.
        if (it == entries_.end()) continue;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
        fire.push_back(std::move(it->second.fn));
        entries_.erase(it);
      }
    }
    // Callbacks run after mu_ is released, so a callback may call Add or Remove without blocking
    // on the lock.
    for (auto& fn : fire)
      fn();
  }
}

}  // namespace httpserver::detail
