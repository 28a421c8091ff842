// Interrupt and termination signals of the agent's long-running commands: blocked in
// every thread and read by one watcher thread, so that no task is interrupted at a
// random point and a stop is an ordinary cancellation.
#pragma once

#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace agent {

// Blocks the signals in the calling thread; threads it starts afterwards inherit the
// mask. Call before any thread starts.
base::Result<void> blockSignals(std::initializer_list<int> sigs);

// A watch of SIGINT and SIGTERM. Start blocks both in the calling thread (so call it
// before any thread starts) and hands every signal to onSignal on its own thread. The
// watch ends with Stop or its destruction: signals still pending are dropped and the
// previous mask and dispositions come back.
class signalWatch {
 public:
  static base::Result<std::unique_ptr<signalWatch>> Start(std::function<void(int)> onSignal);
  ~signalWatch();
  signalWatch(const signalWatch&) = delete;
  signalWatch& operator=(const signalWatch&) = delete;

  void Stop();

 private:
  struct state;
  explicit signalWatch(std::unique_ptr<state> s);
  std::unique_ptr<state> s_;
};

// A context that ends at the first SIGINT or SIGTERM, and the watch behind it.
struct signalContext {
  base::Context ctx;
  std::unique_ptr<signalWatch> watch;
};
base::Result<signalContext> notifyContext(const base::Context& parent);

// Received signals waiting to be handled, at most one: a signal that arrives while one
// waits is dropped, as the watcher never blocks.
class signalQueue {
 public:
  // False when the queue was full and sig was dropped.
  bool Offer(int sig);
  // The waiting signal; nullopt once ctx has ended and none waits.
  std::optional<int> Take(const base::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<int> sig_;
};

}  // namespace agent
