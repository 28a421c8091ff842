#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/format.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenWithReason) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  EXPECT_FALSE(child.Done());
  EXPECT_EQ(child.Err(), Error());
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err(), ErrCanceled());
  EXPECT_TRUE(Is(Errorf("op: %w", child.Err()), ErrCanceled()));
  // Cancelling a child leaves its parent running.
  auto [p2, c2] = WithCancel(Context::Background());
  auto [k2, kc2] = WithCancel(p2);
  kc2();
  EXPECT_TRUE(k2.Done());
  EXPECT_FALSE(p2.Done());
  c2();
}

TEST(ContextTest, DeadlineEndsSleepsAndWaits) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.SleepFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded());
  auto [child, cc] = WithCancel(ctx);
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded());  // born of an ended parent
  // A child deadline never outlives its parent's.
  auto [late, lc] = WithTimeout(Context::Background(), 1h);
  auto [early, ec] = WithTimeout(late, 1ms);
  EXPECT_LT(*early.Deadline(), *late.Deadline());
  auto [later, lc2] = WithTimeout(early, 1h);
  EXPECT_EQ(*later.Deadline(), *early.Deadline());
}

TEST(ContextTest, WaitWakesOnCancelFromOtherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable_any cv;
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  std::unique_lock lk(mu);
  EXPECT_FALSE(ctx.Wait(cv, lk, [] { return false; }));
  t.join();
  int calls = 0;
  {
    OnDone hook(ctx, [&] { ++calls; });  // already done: runs at once
  }
  EXPECT_EQ(calls, 1);
}

// A hook may end while the thread that ends its context is still running it: its end
// then waits for that run to finish, and must be woken when it does. (Some C++ runtimes
// lose that wake-up now and then, and the hook's thread hangs for ever; the loop below
// meets the race thousands of times.)
TEST(ContextTest, HookEndingWhileItsCallbackRunsIsWoken) {
  constexpr int kRounds = 20000;
  struct shared {
    std::atomic<int> round{0}, registered{0}, done{0};
    std::atomic<bool> fired{false};
    std::mutex mu;
    Context ctx;
  };
  auto s = std::make_shared<shared>();
  auto spinUntil = [](const std::function<bool()>& ok, std::chrono::steady_clock::time_point end) {
    while (!ok()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  };
  std::thread worker([s] {
    for (int r = 1; r <= kRounds; ++r) {
      while (s->round.load() < r)
        std::this_thread::yield();
      Context ctx;
      {
        std::lock_guard lk(s->mu);
        ctx = s->ctx;
      }
      {
        OnDone hook(ctx, [&] { s->fired.store(true); });
        s->registered.store(r);
        while (!s->fired.load())
          std::this_thread::yield();
      }  // ends at once, often while the cancelling thread is still inside the hook
      s->done.store(r);
    }
  });
  const auto end = std::chrono::steady_clock::now() + 60s;
  int r = 1;
  for (; r <= kRounds; ++r) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    {
      std::lock_guard lk(s->mu);
      s->ctx = ctx;
    }
    s->fired.store(false);
    s->round.store(r);
    if (!spinUntil([&] { return s->registered.load() == r; }, end)) break;
    cancel();
    if (!spinUntil([&] { return s->done.load() == r; }, end)) break;
  }
  if (r <= kRounds) {
    // The worker is stuck for good: leave it behind rather than hang the test program.
    worker.detach();
    FAIL() << "a hook's end was never woken, round " << r;
  }
  worker.join();
}

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_TRUE(bg.SleepFor(1ms));
}

TEST(FakeClockTest, SleepersWakeOnAdvance) {
  FakeClock clock;
  Time start = clock.Now();
  bool woke = false;
  std::thread t([&] { woke = clock.Sleep(Context::Background(), 1h); });
  ASSERT_TRUE(clock.WaitForSleepers(Context::Background(), 1));
  clock.Advance(30min);
  EXPECT_EQ(clock.Sleepers(), 1u);
  clock.Advance(30min);
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.Now().Sub(start), 1h);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(clock.Sleep(ctx, 1s));
}

}  // namespace
}  // namespace base
