// The background worker on a real store and a fake clock: the first scan and prune,
// offers, the full queue, timed scans and prunes, the busy flag, and its end.
#include "ingest/worker.h"

#include <thread>

#include "base/context.h"
#include "base/strings.h"
#include "ingest/testfixture.h"

namespace ingest {
namespace {

using namespace std::chrono_literals;
using testing_::Env;

// A worker running in its own thread until the test ends it, past its first scan and
// prune (the trash purge ends the prune).
class Running {
 public:
  Running(Env& e, WorkerOptions opts = {}) : clock_(e.clock) {
    opts.Clock = &e.clock;
    auto user = std::move(opts.PurgeTrash);
    opts.PurgeTrash = [this, user](base::Duration retention) -> base::Result<void> {
      purges_++;
      return user ? user(retention) : base::Result<void>();
    };
    w = e.store->NewWorker(std::move(opts));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::thread([this] { w->Run(ctx_); });
    EXPECT_TRUE(testutil::WaitFor([&] { return purges_ >= 1; }));
    // Both timers wait on the clock: an Advance ticks them.
    EXPECT_TRUE(clock_.WaitForSleepers(ctx_, 2));
  }
  ~Running() { Stop(); }
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  int purges() const { return purges_; }

  std::unique_ptr<Worker> w;

 private:
  base::FakeClock& clock_;
  std::atomic<int> purges_{0};
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

bool Stored(const Env& e, const std::string& id) {
  auto st = e.store->Status(id);
  return st && st->State == kStateStored;
}

TEST(WorkerTest, FilesWhatWasLeftStagedThenWhatIsOffered) {
  Env e;
  auto left = e.Make(testing_::Content(50000, 1), "left.jpg");
  e.Stage(left);
  Running run(e);  // its first scan files what an earlier run left
  EXPECT_TRUE(Stored(e, left.id));

  auto offered = e.Make(testing_::Content(50000, 2), "offered.jpg");
  e.Stage(offered);
  ASSERT_TRUE(run.w->Enqueue(offered.id));
  ASSERT_TRUE(run.w->Enqueue(offered.id));
  ASSERT_TRUE(testutil::WaitFor([&] { return Stored(e, offered.id); }));
  run.Stop();

  auto filed = e.capture->With("item rangé");
  ASSERT_EQ(filed.size(), 2u) << "each item filed once, whatever the offers";
  EXPECT_EQ(filed[0].attrs["item_id"], left.id);
  EXPECT_EQ(filed[1].attrs["item_id"], offered.id);
}

// An offer dropped by a full queue is an item never offered: the next scan files it.
TEST(WorkerTest, AnItemNeverOfferedIsFiledByTheNextScan) {
  Env e;
  Running run(e);
  auto late = e.Make(testing_::Content(40000));
  e.Stage(late);
  EXPECT_FALSE(Stored(e, late.id));
  e.clock.Advance(kScanEvery);
  ASSERT_TRUE(testutil::WaitFor([&] { return Stored(e, late.id); }));
}

TEST(WorkerTest, EnqueueNeverWaits) {
  Env e;
  auto w = e.store->NewWorker();
  for (size_t i = 0; i < kWorkerQueue; ++i)
    ASSERT_TRUE(w->Enqueue("x"));
  EXPECT_FALSE(w->Enqueue("y")) << "dropped, not waited for";
}

TEST(WorkerTest, BusyWhileFiling) {
  Env e;
  std::atomic<Worker*> worker{nullptr};
  std::atomic<int> seen_busy{0};
  e.cfg.Now = [&] {
    // Called by the filing itself, in the worker's thread.
    if (Worker* w = worker.load(); w && w->Busy()) seen_busy++;
    return e.clock.Now().Local();
  };
  e.Reopen();
  auto good = e.Make(testing_::Content(30000, 1), "good.jpg");
  auto bad = e.Make(testing_::Content(30000, 2), "bad.jpg");
  bad.header.sha256 = std::string(64, 'f');
  bad.enc = testing_::Seal(e.keys->Recipient(), bad.header, bad.content);
  e.Stage(good);
  e.Stage(bad);
  WorkerOptions opts;
  opts.PurgeTrash = [&](base::Duration) -> base::Result<void> {
    // The first scan, which filed both, is over: the flag is down again.
    EXPECT_FALSE(worker.load()->Busy());
    return {};
  };
  auto w = e.store->NewWorker(opts);
  EXPECT_FALSE(w->Busy());
  worker = w.get();
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread t([&w, ctx = ctx] { w->Run(ctx); });
    ASSERT_TRUE(testutil::WaitFor([&] {
      auto st = e.store->Status(bad.id);
      return Stored(e, good.id) && st && st->Attempts == 1;
    }));
    cancel();
    t.join();
  }
  EXPECT_FALSE(w->Busy()) << "after a failed filing too";
  EXPECT_GE(seen_busy.load(), 4) << "two filings, each reads the clock at its start and end";
}

TEST(WorkerTest, PrunesAtTheStartAndThenDaily) {
  Env e;
  const std::string old_part = e.Partial(100, 30);
  e.clock.Advance(24h * 2);
  const std::string younger = e.Partial(100, 30);
  e.clock.Advance(24h * 29);  // 31 and 29 days unchanged

  std::vector<base::Duration> purges;
  std::mutex mu;
  WorkerOptions opts;
  opts.PurgeTrash = [&](base::Duration retention) -> base::Result<void> {
    std::lock_guard g(mu);
    purges.push_back(retention);
    return {};
  };
  Running run(e, opts);
  EXPECT_EQ(e.store->Status(old_part).error(), ErrUnknownItem());
  EXPECT_EQ(e.store->Status(younger)->Offset, 30);
  {
    std::lock_guard g(mu);
    EXPECT_EQ(purges, std::vector<base::Duration>{kDefaultTrashRetention});
  }

  e.clock.Advance(kPruneEvery + 1h);  // over 30 days now for the younger one
  ASSERT_TRUE(testutil::WaitFor([&] { return !e.store->Status(younger).has_value(); }));
  ASSERT_TRUE(testutil::WaitFor([&] {
    std::lock_guard g(mu);
    return purges.size() == 2;
  }));
}

TEST(WorkerTest, AnUnavailableDestinationKeepsTheItemForLater) {
  Env e;
  auto it = e.Make(testing_::Content(20000));
  e.Stage(it);
  const std::string marker = base::JoinPath(e.dest->Root, kMarkerName);
  const std::string saved = *base::ReadFile(marker);
  ASSERT_TRUE(base::Remove(marker));
  Running run(e);
  auto warned = e.capture->With("destination indisponible, item gardé pour plus tard");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].attrs["item_id"], it.id);
  EXPECT_TRUE(e.store->Status(it.id)->Complete());

  // The disk is back: the next scan files the item.
  ASSERT_TRUE(base::WriteFile(marker, saved, 0600));
  e.clock.Advance(kScanEvery);
  ASSERT_TRUE(testutil::WaitFor([&] { return Stored(e, it.id); }));
}

TEST(WorkerTest, ScanFailuresAreLoggedAndTheLoopGoesOn) {
  Env e;
  Running run(e);
  ASSERT_TRUE(e.store->Close());  // every query fails from now on
  e.clock.Advance(kScanEvery);
  ASSERT_TRUE(
      testutil::WaitFor([&] { return e.capture->With("liste des items en attente").size() == 1; }));
  e.clock.Advance(kPruneEvery);
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return e.capture->With("nettoyage des envois abandonnés").size() == 1; }));
  run.Stop();
  EXPECT_EQ(e.capture->With("liste des items en attente")[0].level, logging::Level::kError);
}

}  // namespace
}  // namespace ingest
