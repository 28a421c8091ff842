// The hang-up watcher on Windows: every watched socket signals one shared event when
// its peer closes or resets the connection (WSAEventSelect for FD_CLOSE alone, which
// takes none of the connection's own reads); one thread waits for that event and asks
// each socket whether the close was its own.
#include <winsock2.h>
// winsock2.h before the others
#include <vector>

#include "base/sys.h"
#include "httpserver/detail/hangup.h"

namespace httpserver::detail {

namespace {

SOCKET S(int fd) {
  return static_cast<SOCKET>(base::sys::SocketOf(fd));
}

}  // namespace

HangupWatcher::HangupWatcher() {
  WSAEVENT ev = WSACreateEvent();
  if (ev == WSA_INVALID_EVENT) return;
  event_ = ev;
  wake_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (wake_ == nullptr) return;
  thread_ = std::thread([this] { Loop(); });
}

HangupWatcher::~HangupWatcher() {
  if (thread_.joinable()) {
    SetEvent(wake_);
    thread_.join();
  }
  for (auto& [key, e] : entries_)
    WSAEventSelect(S(e.fd), nullptr, 0);
  if (wake_ != nullptr) CloseHandle(wake_);
  if (event_ != nullptr) WSACloseEvent(event_);
}

uint64_t HangupWatcher::Add(int fd, std::function<void()> fn) {
  if (!thread_.joinable()) return 0;
  std::lock_guard lock(mu_);
  // A peer gone already is recorded at once, and signals the event.
  if (WSAEventSelect(S(fd), event_, FD_CLOSE) != 0) return 0;
  uint64_t key = next_++;
  entries_.emplace(key, Entry{fd, std::move(fn)});
  return key;
}

void HangupWatcher::Remove(uint64_t key) {
  if (key == 0) return;
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  WSAEventSelect(S(it->second.fd), nullptr, 0);
  entries_.erase(it);
}

void HangupWatcher::Loop() {
  while (true) {
    HANDLE handles[2] = {wake_, event_};
    DWORD w = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (w != WAIT_OBJECT_0 + 1) return;  // woken to stop, or the wait failed
    std::vector<std::function<void()>> fire;
    {
      std::lock_guard lock(mu_);
      // Reset before asking: a close recorded meanwhile signals the event again.
      WSAResetEvent(event_);
      for (auto it = entries_.begin(); it != entries_.end();) {
        WSANETWORKEVENTS ne{};
        if (WSAEnumNetworkEvents(S(it->second.fd), nullptr, &ne) == 0 &&
            (ne.lNetworkEvents & FD_CLOSE)) {
          // Reported once, then dropped.
          WSAEventSelect(S(it->second.fd), nullptr, 0);
          fire.push_back(std::move(it->second.fn));
          it = entries_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& fn : fire)
      fn();
  }
}

}  // namespace httpserver::detail
