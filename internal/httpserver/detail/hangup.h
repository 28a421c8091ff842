// Notices peers that hang up while their request is being handled, so the request's
// context can end even when the handler is not reading or writing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/file.h"

namespace httpserver::detail {

class HangupWatcher {
 public:
  HangupWatcher();
  ~HangupWatcher();  // stops and joins its thread
  HangupWatcher(const HangupWatcher&) = delete;
  HangupWatcher& operator=(const HangupWatcher&) = delete;

  // Calls fn once (on the watcher's thread) when fd's peer closes or resets the
  // connection. Returns a key for Remove, 0 when fd cannot be watched.
  uint64_t Add(int fd, std::function<void()> fn);
  // Stops watching. A hang-up already being reported may still call fn once just
  // after, so fn must stay harmless (cancelling a context).
  void Remove(uint64_t key);

 private:
  void Loop();

#ifdef _WIN32
  void* event_ = nullptr;  // the event every watched socket signals (WSAEventSelect)
  void* wake_ = nullptr;   // an event that ends the loop
#else
  base::Fd epoll_;
  base::Fd wake_;  // an eventfd that ends the loop
#endif
  std::mutex mu_;
  struct Entry {
    int fd;
    std::function<void()> fn;
  };
  std::map<uint64_t, Entry> entries_;
  uint64_t next_ = 1;
  std::thread thread_;
};

}  // namespace httpserver::detail
