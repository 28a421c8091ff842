// Closes files on a thread of its own. The last close of a large file whose name is
// already gone gives its pages back, which takes a good part of a second per GiB that
// the caller need not wait for.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/file.h"

namespace ingest::detail {

class Closer {
 public:
  Closer() = default;
  // Closes what is still handed over, then stops the thread.
  ~Closer() = default;
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;

  // Closes fd soon, on the closer's thread (started on first use); at once, in the
  // caller, when no thread can be started.
  void Close(base::Fd fd);
  // Returns once every file handed over before the call is closed.
  void Wait();

 private:
  void run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any work_;
  std::condition_variable idle_;
  std::vector<base::Fd> queue_;
  bool busy_ = false;    // the thread is closing what it took from queue_
  std::jthread thread_;  // last, so that it is stopped and joined first
};

}  // namespace ingest::detail
