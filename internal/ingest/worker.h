// The background filer of one store: files the items offered to it one at a time,
// looks for completely staged items by itself every minute (an offer lost to a full
// queue, a filing interrupted), and once a day forgets abandoned uploads and empties
// the trash of old photos.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace ingest {

class Store;

inline constexpr size_t kWorkerQueue = 1024;
inline constexpr base::Duration kScanEvery = std::chrono::seconds(60);
inline constexpr base::Duration kPruneEvery = std::chrono::hours(24);
// Uploads unchanged for this long are forgotten.
inline constexpr base::Duration kAbandonedAfter = std::chrono::seconds(2592000);

struct WorkerOptions {
  base::Clock* Clock = nullptr;  // the timers' clock; null: the system clock
  base::Duration ScanEvery = kScanEvery;
  base::Duration PruneEvery = kPruneEvery;
  // Empties the store's trash of photos trashed longer ago than the retention; run
  // after each prune of abandoned uploads. Empty: no trash to empty.
  std::function<base::Result<void>(base::Duration retention)> PurgeTrash;
};

class Worker {
 public:
  Worker(Store& s, WorkerOptions opts = {});
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Offers an item for filing without waiting. False when the queue is full and the
  // identifier was dropped: the next scan files the item anyway.
  bool Enqueue(std::string_view item_id);
  // True while an item is being filed.
  bool Busy() const { return busy_.load(); }

  // Scans and prunes once, then files offered items and runs the timed scans and
  // prunes until ctx ends. An item being filed is finished first; identifiers still
  // queued then are left to the first scan of the next run.
  void Run(const base::Context& ctx);

 private:
  void scan();
  void process(const std::string& item_id);
  void prune();

  Store& s_;
  WorkerOptions opts_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> q_;  // at most kWorkerQueue
  bool scan_due_ = false;      // ticks that pile up count as one
  bool prune_due_ = false;
  std::atomic<bool> busy_{false};
};

}  // namespace ingest
