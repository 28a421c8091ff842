// The background worker's loop: queue, timed scans and prunes, busy flag.
#include "ingest/worker.h"

#include <thread>

#include "ingest/store.h"

namespace ingest {

Worker::Worker(Store& s, WorkerOptions opts) : s_(s), opts_(std::move(opts)) {
  if (!opts_.Clock) opts_.Clock = &base::SystemClock();
}

bool Worker::Enqueue(std::string_view item_id) {
  {
    std::lock_guard g(mu_);
    if (q_.size() >= kWorkerQueue) return false;
    q_.emplace_back(item_id);
  }
  cv_.notify_one();
  return true;
}

void Worker::Run(const base::Context& ctx) {
  auto [tick_ctx, stop_ticks] = base::WithCancel(ctx);
  auto ticker = [this, tctx = tick_ctx](base::Duration every, bool Worker::*due) {
    while (opts_.Clock->Sleep(tctx, every)) {
      {
        std::lock_guard g(mu_);
        this->*due = true;
      }
      cv_.notify_one();
    }
  };
  // The tickers end with tick_ctx, which ends on every way out of Run (declared after
  // the threads, the guard runs before they are joined).
  std::jthread scan_ticks(ticker, opts_.ScanEvery, &Worker::scan_due_);
  std::jthread prune_ticks(ticker, opts_.PruneEvery, &Worker::prune_due_);
  struct StopTicks {
    base::CancelFunc f;
    ~StopTicks() { f(); }
  } guard{stop_ticks};

  scan();
  prune();
  // No event has priority: the kind looked at first turns, so a busy queue cannot
  // hold the scans back, nor the scans the queue.
  int first = 0;
  for (;;) {
    enum { kNone, kItem, kScan, kPrune } ev = kNone;
    std::string id;
    {
      std::unique_lock l(mu_);
      ctx.Wait(cv_, l, [&] { return !q_.empty() || scan_due_ || prune_due_; });
      if (ctx.Done()) return;
      for (int k = 0; k < 3 && ev == kNone; ++k) {
        switch ((first + k) % 3) {
          case 0:
            if (!q_.empty()) {
              ev = kItem;
              id = std::move(q_.front());
              q_.pop_front();
            }
            break;
          case 1:
            if (scan_due_) {
              ev = kScan;
              scan_due_ = false;
            }
            break;
          case 2:
            if (prune_due_) {
              ev = kPrune;
              prune_due_ = false;
            }
            break;
        }
      }
      first = (first + 1) % 3;
    }
    switch (ev) {
      case kItem:
        process(id);
        break;
      case kScan:
        scan();
        break;
      case kPrune:
        prune();
        break;
      case kNone:
        break;
    }
  }
}

void Worker::scan() {
  auto ids = s_.Pending();
  if (!ids) {
    s_.log().Error("liste des items en attente", {{"erreur", ids.error()}});
    return;
  }
  for (const auto& id : *ids)
    process(id);
}

void Worker::process(const std::string& item_id) {
  busy_.store(true);
  struct Idle {
    std::atomic<bool>& b;
    ~Idle() { b.store(false); }
  } idle{busy_};
  // Process logs the outcomes of filing itself.
  ProcessResult r = s_.Process(item_id);
  if (base::Is(r.Err, ErrDestinationUnavailable()) && !base::Is(r.Err, ErrIncomplete()) &&
      !base::Is(r.Err, ErrNotReceiving())) {
    s_.log().Warn("destination indisponible, item gardé pour plus tard", {{"item_id", item_id}});
  }
}

void Worker::prune() {
  PruneResult p = s_.PruneStale(kAbandonedAfter);
  if (p.Err) s_.log().Error("nettoyage des envois abandonnés", {{"erreur", p.Err}});
  if (opts_.PurgeTrash) {
    if (auto r = opts_.PurgeTrash(s_.config().TrashRetention); !r) {
      s_.log().Error("vidage de la corbeille", {{"erreur", r.error()}});
    }
  }
}

}  // namespace ingest
