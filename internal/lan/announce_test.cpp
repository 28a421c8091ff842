// The announcement's service record and the keeper's loop, with a scripted clock,
// address lister and announcer.
#include "lan/announce.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "lan/detail/announce.h"
#include "mdns/responder.h"

namespace lan::detail {
namespace {

using namespace std::chrono_literals;
using V = std::vector<std::string>;

TEST(AnnounceTest, ServiceRecord) {
  // domain is left at mdns::Service's value, "local", since ServiceRecord does not set it.
  auto s = ServiceRecord("Bureau de Zoé", "7c1e", 47820);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->instance, "Bureau de Zoé");
  EXPECT_EQ(s->type, "_quillbrook._tcp");
  EXPECT_EQ(s->domain, "local");
  EXPECT_EQ(s->port, 47820);
  EXPECT_EQ(s->txt, (V{"v=1", "agent_id=7c1e"}));

  struct Case {
    std::string in;
    std::string want;
  } cuts[] = {
      {std::string(63, 'a'), std::string(63, 'a')},
      {std::string(64, 'a'), std::string(63, 'a')},
      {std::string(61, 'a') + "é", std::string(61, 'a') + "é"},  // exactly 63 bytes
      {std::string(62, 'a') + "é", std::string(62, 'a')},        // é would end at 64
      {std::string(60, 'a') + "😀", std::string(60, 'a')},
  };
  // The cut counts bytes: é takes two and 😀 four, and a character that would end past byte 63 is
  // dropped whole.
  for (const auto& c : cuts) {
    auto r = ServiceRecord(c.in, "id", 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->instance, c.want) << c.in;
  }
  // 0, negative ports and 65536 fail, while 65535, the upper edge, still passes.
  for (int port : {0, -1, 65536})
    EXPECT_FALSE(ServiceRecord("x", "id", port)) << port;
  EXPECT_TRUE(ServiceRecord("x", "id", 65535));
  EXPECT_FALSE(ServiceRecord("", "id", 47820));
}

// These fail while building the record or the responder, before Run, so a context that never ends
// is enough.
TEST(AnnounceTest, BadRecordOrInterfaceFailsAtOnce) {
  EXPECT_FALSE(Announce(base::Context(), "", "id", 47820, {}));
  EXPECT_FALSE(Announce(base::Context(), "x", "id", 0, {}));
  auto r = Announce(base::Context(), "x", "id", 47820, {"no-such-if0"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), mdns::ErrNoInterface())) << r.error().text();
}

// ---- the keeper ---------------------------------------------------------------

// A clock whose sleeps end only when the test releases them (or their context ends).
// It keeps the sleeps that ran to their end, in order.
class ScriptedClock final : public base::Clock {
 public:
  // Time never moves: the keeper only sleeps.
  base::Time Now() override { return base::Time::Unix(0); }

  // Each sleep gets an id and waits in pending_ until Release marks it or ctx ends. Only released
  // sleeps reach completed_, so a cancelled one never shows there. Both notifications wake Release
  // and WaitPending.
  bool Sleep(const base::Context& ctx, base::Duration d) override {
    std::unique_lock lk(mu_);
    if (ctx.Done()) return false;
    int id = next_++;
    pending_[id] = d;
    cv_.notify_all();
    bool released = ctx.Wait(cv_, lk, [&] { return released_.contains(id); });
    pending_.erase(id);
    released_.erase(id);
    if (released) completed_.push_back(d);
    cv_.notify_all();
    return released;
  }

  // Ends the next sleep of duration d once one is waiting; false when none comes.
  bool Release(base::Duration d) {
    // Marks the first waiting sleep of length d, then waits until its sleeper has removed itself,
    // so the keeper has moved past it when this returns. Each wait gives up after 20 s.
    std::unique_lock lk(mu_);
    int id = -1;
    bool found = cv_.wait_for(lk, 20s, [&] {
      for (auto& [i, pd] : pending_) {
        if (pd == d) {
          id = i;
          return true;
        }
      }
      return false;
    });
    if (!found) return false;
    released_.insert(id);
    cv_.notify_all();
    return cv_.wait_for(lk, 20s, [&] { return !pending_.contains(id); });
  }

  // Waits until a sleep of duration d is waiting.
  bool WaitPending(base::Duration d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] {
      for (auto& [i, pd] : pending_) {
        if (pd == d) return true;
      }
      return false;
    });
  }

  std::vector<base::Duration> Completed() {
    std::lock_guard lk(mu_);
    return completed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int next_ = 0;
  // Sleeps now waiting, by id.
  std::map<int, base::Duration> pending_;
  std::set<int> released_;
  std::vector<base::Duration> completed_;
};

// What one announcer call does.
enum class Act { kFail, kRun };

// An announcer that fails at once or runs until its context ends, call by call, and
// an address list the test changes.
struct Fakes {
  // mu guards every field below, and cv signals changes to calls, running and the address list's
  // readers.
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<Act> script;  // when empty: kRun
  int calls = 0;
  // Announcer calls now blocked until their context ends.
  int running = 0;
  int lists = 0;
  bool list_fails = false;
  V addrs = {"192.168.1.20:47820"};
  // Each announce call's instance, agent id, port and interfaces, in call order.
  std::vector<std::tuple<std::string, std::string, int, V>> args;
  std::vector<base::Error> reported;
  const base::Error failure = base::New("multicast port unavailable");
  const base::Error late = base::New("error after the end");

  Keeper Make(base::Clock* clock) {
    Keeper k;
    k.clock = clock;
    k.local_addrs = [this](int, int n) -> base::Result<V> {
      std::lock_guard lk(mu);
      ++lists;
      // The keeper must always ask for kKeeperAddrs, here 16.
      EXPECT_EQ(n, 16);
      if (list_fails) return base::Fail(base::New("netlink failed"));
      return addrs;
    };
    k.announce = [this](const base::Context& ctx, std::string_view inst, std::string_view id,
                        int port, const V& ifaces) -> base::Result<void> {
      std::unique_lock lk(mu);
      ++calls;
      args.emplace_back(std::string(inst), std::string(id), port, ifaces);
      Act act = script.empty() ? Act::kRun : script.front();
      if (!script.empty()) script.pop_front();
      cv.notify_all();
      if (act == Act::kFail) return base::Fail(failure);
      ++running;
      cv.notify_all();
      // The predicate never holds, so this returns only when ctx ends. The late error that follows
      // must be dropped when the agent's context ended, but reported when only the child was
      // cancelled for an address change.
      ctx.Wait(cv, lk, [] { return false; });
      --running;
      cv.notify_all();
      // An error that comes with the end must not be reported.
      return base::Fail(late);
    };
    return k;
  }

  AnnounceErrorFunc OnError() {
    return [this](const base::Error& e) {
      std::lock_guard lk(mu);
      reported.push_back(e);
    };
  }

  bool WaitCalls(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return calls >= n; });
  }
  int Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  bool WaitRunning() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return running > 0; });
  }
  void SetAddrs(V a) {
    std::lock_guard lk(mu);
    addrs = std::move(a);
  }
};

class KeeperTest : public ::testing::Test {
 protected:
  // The keeper runs on a thread of its own, so this thread can drive the scripted clock.
  void Start() {
    keeper_ = fakes_.Make(&clock_);
    thread_ = std::thread([this] {
      KeepAnnouncingWith(keeper_, ctx_, "Bureau", "7c1e", 47820, fakes_.OnError());
      returned_ = true;
    });
  }
  // Cancelling the test's context must make KeepAnnouncingWith return, and returned_ shows that it
  // did.
  void Stop() {
    cancel_();
    thread_.join();
    EXPECT_TRUE(returned_);
  }
  void TearDown() override {
    if (thread_.joinable()) Stop();
  }

  ScriptedClock clock_;
  Fakes fakes_;
  Keeper keeper_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
  std::atomic<bool> returned_ = false;

 public:
  // ctx_ is cancellable, so Stop can end the keeper.
  KeeperTest() { std::tie(ctx_, cancel_) = base::WithCancel(base::Context()); }
};

// Eight failing calls: one at the start and one after each of the seven released back-offs. The
// eighth leaves a 300 s sleep that only Stop ends, so it is missing from Completed.
TEST_F(KeeperTest, BacksOffAfterFailuresUpTo300Seconds) {
  fakes_.script.assign(20, Act::kFail);
  Start();
  // Doubling from 10 s: 160 doubled is 320, which is capped at 300 and stays there.
  std::vector<base::Duration> want = {10s, 20s, 40s, 80s, 160s, 300s, 300s};
  for (auto d : want)
    ASSERT_TRUE(clock_.Release(d)) << "no back-off of " << d.count();
  ASSERT_TRUE(clock_.WaitPending(300s));
  Stop();
  EXPECT_EQ(clock_.Completed(), want);
  std::lock_guard lk(fakes_.mu);
  EXPECT_EQ(fakes_.calls, 8);
  ASSERT_EQ(fakes_.reported.size(), 8u);
  for (const auto& e : fakes_.reported)
    EXPECT_EQ(e, fakes_.failure);
  // Every announcement covers every interface.
  for (const auto& [inst, id, port, ifaces] : fakes_.args) {
    EXPECT_EQ(inst, "Bureau");
    EXPECT_EQ(id, "7c1e");
    EXPECT_EQ(port, 47820);
    EXPECT_TRUE(ifaces.empty());
  }
}

TEST_F(KeeperTest, AddressChangeRestartsAndResetsTheBackOff) {
  // Two failures give back-offs of 10 s and 20 s. The third call runs, and the fourth, made after
  // the restart, fails.
  fakes_.script = {Act::kFail, Act::kFail, Act::kRun, Act::kFail};
  Start();
  ASSERT_TRUE(clock_.Release(10s));
  ASSERT_TRUE(clock_.Release(20s));
  ASSERT_TRUE(fakes_.WaitCalls(3));
  ASSERT_TRUE(fakes_.WaitRunning());
  // Same addresses: the announcement goes on.
  ASSERT_TRUE(clock_.Release(30s));
  // The keeper is back in its 30 s check, so the unchanged list did not restart anything.
  ASSERT_TRUE(clock_.WaitPending(30s));
  EXPECT_EQ(fakes_.Calls(), 3);
  // New addresses: restarted at once, and the next failure waits 10 s again.
  fakes_.SetAddrs({"192.168.1.20:47820", "10.0.0.4:47820"});
  // This check sees the new list: the child is cancelled and the running announcer's late error is
  // reported. The fourth call then fails and waits 10 s again rather than 40 s.
  ASSERT_TRUE(clock_.Release(30s));
  ASSERT_TRUE(fakes_.WaitCalls(4));
  ASSERT_TRUE(clock_.Release(10s));
  ASSERT_TRUE(fakes_.WaitCalls(5));
  Stop();
  EXPECT_EQ(clock_.Completed(), (std::vector<base::Duration>{10s, 20s, 30s, 30s, 10s}));
  std::lock_guard lk(fakes_.mu);
  EXPECT_EQ(fakes_.running, 0);
  // The restarted announcer's own error still counts while the agent runs.
  EXPECT_EQ(fakes_.reported, (std::vector<base::Error>{fakes_.failure, fakes_.failure, fakes_.late,
                                                       fakes_.failure}));
}

TEST_F(KeeperTest, WaitsForAnAddressWithoutAnnouncing) {
  // With no address the keeper only sleeps kAddrCheckEvery and lists again.
  fakes_.addrs = {};
  Start();
  ASSERT_TRUE(clock_.Release(30s));
  {
    std::lock_guard lk(fakes_.mu);
    fakes_.list_fails = true;  // counts as no address
  }
  ASSERT_TRUE(clock_.Release(30s));
  ASSERT_TRUE(clock_.Release(30s));
  {
    std::lock_guard lk(fakes_.mu);
    EXPECT_EQ(fakes_.calls, 0);
    // Three or more listings happened across the released sleeps, and none of them led to an
    // announce call.
    EXPECT_GE(fakes_.lists, 3);
    fakes_.list_fails = false;
    fakes_.addrs = {"10.0.0.4:47820"};
  }
  ASSERT_TRUE(clock_.Release(30s));
  ASSERT_TRUE(fakes_.WaitRunning());
  Stop();
  std::lock_guard lk(fakes_.mu);
  EXPECT_EQ(fakes_.calls, 1);
  // The run started by the new address ends by Stop's cancellation, so its late error is not
  // reported.
  EXPECT_TRUE(fakes_.reported.empty());
}

struct CancelCase {
  const char* what;
  V addrs;
  std::deque<Act> script;
  base::Duration waiting;  // the sleep the loop is in when cancelled
  bool announcing;
  size_t reported;
};

class KeeperCancelTest : public KeeperTest, public ::testing::WithParamInterface<CancelCase> {};

// In each state, cancelling makes the keeper return with no announcer left running and no sleep
// completed. Only the backing-off case has reported its one failure, from before the cancel.
TEST_P(KeeperCancelTest, ReturnsAtOnceWithoutReporting) {
  const auto& c = GetParam();
  fakes_.addrs = c.addrs;
  fakes_.script = c.script;
  Start();
  ASSERT_TRUE(clock_.WaitPending(c.waiting));
  if (c.announcing) {
    ASSERT_TRUE(fakes_.WaitRunning());
  }
  Stop();
  std::lock_guard lk(fakes_.mu);
  EXPECT_EQ(fakes_.running, 0);
  EXPECT_EQ(fakes_.reported.size(), c.reported);
  EXPECT_TRUE(clock_.Completed().empty());
}

INSTANTIATE_TEST_SUITE_P(
    States, KeeperCancelTest,
    ::testing::Values(CancelCase{"waiting for an address", {}, {}, 30s, false, 0},
                      CancelCase{"announcing", {"10.0.0.4:47820"}, {}, 30s, true, 0},
                      CancelCase{"backing off", {"10.0.0.4:47820"}, {Act::kFail}, 10s, false, 1}),
    [](const auto& info) {
      // Test names take the case text with spaces turned into underscores.
      std::string n = info.param.what;
      std::replace(n.begin(), n.end(), ' ', '_');
      return n;
    });

// SleepCtx is true when the sleep runs out and false when the context ends during it.
TEST(KeeperSleepTest, SleepCtxEndsWithTheContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::FakeClock clock;
  std::atomic<int> result = -1;
  std::thread t([&, ctx = ctx] { result = SleepCtx(clock, ctx, 30s) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForSleepers(base::Context(), 1));
  clock.Advance(30s);
  t.join();
  EXPECT_EQ(result, 1);
  std::thread t2([&, ctx = ctx] { result = SleepCtx(clock, ctx, 30s) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForSleepers(base::Context(), 1));
  cancel();
  t2.join();
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace lan::detail
