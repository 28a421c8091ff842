/*
 * Provides a process-wide real clock that reads Time::Now and sleeps through the context, and a
 * fake clock whose time moves only in Advance. Fake sleepers wait on one condition variable under
 * mu_ and are counted, so a test can wait until a loop blocks before advancing time.
 */
#include "base/clock.h"

namespace base {

namespace {
class RealClock final : public Clock {
 public:
  Time Now() override { return Time::Now(); }
  bool Sleep(const Context& ctx, Duration d) override { return ctx.SleepFor(d); }
};
}  // namespace

Clock& SystemClock() {
  static RealClock c;
  return c;
}

FakeClock::FakeClock(Time start) : now_(start) {}

Time FakeClock::Now() {
  std::lock_guard lk(mu_);
  return now_;
}

bool FakeClock::Sleep(const Context& ctx, Duration d) {
  std::unique_lock lk(mu_);
  Time until = now_.Add(d);
  ++sleepers_;
  cv_.notify_all();
  bool ok = cv_.wait(lk, ctx.token(), [&] { return !now_.Before(until); });
  --sleepers_;
  cv_.notify_all();
  // A sleep that ctx ended returns false, even if the fake time was also reached.
  return ok && !ctx.Done();
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lk(mu_);
  now_ = now_.Add(d);
  cv_.notify_all();
}

bool FakeClock::WaitForSleepers(const Context& ctx, size_t n) {
  std::unique_lock lk(mu_);
  return cv_.wait(lk, ctx.token(), [&] { return sleepers_ >= n; });
}

size_t FakeClock::Sleepers() {
  std::lock_guard lk(mu_);
  return sleepers_;
}

}  // namespace base
