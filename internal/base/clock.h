// Time as a dependency: loops that wait take a Clock so tests can run an hour of
// ticks without sleeping.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>

#include "base/context.h"
#include "base/time.h"

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (local zone).
  virtual Time Now() = 0;
  // Waits d unless ctx ends first; false when it ended.
  virtual bool Sleep(const Context& ctx, Duration d) = 0;
};

// The real clock.
Clock& SystemClock();

// A clock that moves only when told to. Sleepers wake when Advance passes their time.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time::Unix(1700000000));
  Time Now() override;
  bool Sleep(const Context& ctx, Duration d) override;
  // Moves time forward and wakes every sleeper whose time has come.
  void Advance(Duration d);
  // Blocks until at least n sleepers are waiting (so a test can advance after a loop
  // reached its wait); false if ctx ends first.
  bool WaitForSleepers(const Context& ctx, size_t n);
  size_t Sleepers();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  Time now_;
  size_t sleepers_ = 0;
};

}  // namespace base
