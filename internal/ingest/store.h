// The item store of one profile: announcements, resumable staging of the encrypted
// bytes, item status, and the filing of completely staged items into the profile's
// photos folder (Process, in filing.cpp).
//
// One item goes: BeginFrom (again on every resume), Append until its Status is
// Complete, then Process (directly, or through the store's Worker). Every change to
// one item runs under that item's lock; "verifying" keeps other operations away while
// an item is decrypted and placed without the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "ingest/destination.h"
#include "ingest/detail/closer.h"
#include "ingest/detail/received_hashes.h"
#include "ingest/errors.h"
#include "ingest/item.h"
#include "logging/logging.h"
#include "sqlitedb/sqlitedb.h"

namespace age {
class Identity;
}

namespace ingest {

struct itemRow;
class Worker;
struct WorkerOptions;

// The phone that announces an item; both fields may be empty.
struct Sender {
  std::string DeviceID;
  std::string Folder;  // the phone's folder name in the photos folder
};

// What the store says about one item.
struct Status {
  std::string ItemID;
  ingest::State State;
  int64_t Offset = 0;  // bytes staged, while "receiving"; otherwise 0
  int64_t Size = 0;    // announced encrypted size
  int Attempts = 0;    // failed verifications
  std::string Path;    // stored path relative to the destination root, "/"; "" until stored
  bool Duplicate = false;
  std::string LastError;  // text of the last failed verification

  // Every announced byte is staged and the item waits for filing.
  bool Complete() const { return State == kStateReceiving && Offset == Size; }
  friend bool operator==(const Status&, const Status&) = default;
};

using FreeSpaceFunc = std::function<base::Result<uint64_t>(std::string_view path)>;

// The options of a store. Zero fields take the defaults noted.
struct Config {
  std::string DBPath;                       // the profile's items database; required
  std::shared_ptr<const Destination> Dest;  // required
  // The keys that can open items (the agent's identity); at least one.
  std::vector<std::shared_ptr<const age::Identity>> Identities;
  logging::Logger Logger;            // discards everything by default
  uint64_t Margin = 0;               // free space left after an item; 0: 1 GiB
  int MaxAttempts = 0;               // failed verifications before "error"; 0: 3
  std::function<base::Time()> Now;   // the store's clock; empty: the system clock
  FreeSpaceFunc FreeSpace;           // empty: ingest::FreeSpace
  base::Duration TrashRetention{0};  // 0 or below: 30 days
};

inline constexpr uint64_t kDefaultMargin = uint64_t{1} << 30;
inline constexpr int kDefaultMaxAttempts = 3;
inline constexpr base::Duration kDefaultTrashRetention = std::chrono::hours(24 * 30);
// The largest announced item: 10 GiB of content, 16 bytes per 64 KiB chunk, 1 MiB of
// headers.
inline constexpr int64_t kMaxEncryptedSize =
    (int64_t{10} << 30) + (int64_t{10} << 30) / 65536 * 16 + (int64_t{1} << 20);
static_assert(kMaxEncryptedSize == 10741088256);

// The staged count after an append, and why it stopped early (none when the body
// ended normally). The count is valid with every error: it is where the sender resumes.
struct AppendResult {
  int64_t Staged = 0;
  base::Error Err;
};

// The item's status after a filing, with the failure if any. See Store::Process.
struct ProcessResult {
  ingest::Status Status;
  base::Error Err;
};

// How many abandoned uploads were forgotten, and the first failure met.
struct PruneResult {
  int Forgotten = 0;
  base::Error Err;
};

struct DestState {
  bool Available = false;  // the destination passes its check
  uint64_t Free = 0;       // its free bytes (0 when unknown)
};

class Store {
 public:
  // Opens the items database (creating its folder, mode 0700) and puts the items that
  // were being filed when the agent stopped back to "receiving": their staging files
  // are complete, so the next scan files them. Staging files left by items already
  // stored or failed for good are removed.
  static base::Result<std::unique_ptr<Store>> Open(Config cfg);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  base::Result<void> Close();

  // Announces an item, or asks where to resume a known one. A new item needs a usable
  // destination and twice its size (plus the margin) free. A known item must come
  // with its first size and hash unless it is already stored; nothing of it changes.
  base::Result<ingest::Status> BeginFrom(std::string_view item_id, int64_t size,
                                         std::string_view sha256, std::string_view source,
                                         const Sender& sender);
  base::Result<ingest::Status> Begin(std::string_view item_id, int64_t size,
                                     std::string_view sha256, std::string_view source);

  // Appends body to the item's staging file when offset is the staged count, and
  // flushes it to disk before returning the new count. A wrong offset stages nothing
  // and fails with an OffsetError carrying the staged count; a body longer than the
  // rest of the item stages up to the announced size and fails with ErrTooManyBytes;
  // a full disk fails with an error matching ErrDiskFull, keeping what was staged;
  // bytes that failed on their way to the disk are cut off with the rest of the
  // append, back to the count it started from (ErrDiskFull when the disk was full).
  // With a device, an item announced by another device is ErrUnknownItem, so that one
  // phone cannot spoil another's upload; an item announced without a sender takes
  // bytes from any device.
  AppendResult Append(std::string_view item_id, int64_t offset, base::Reader& body,
                      std::string_view device_id = {});

  // The item's status (no lock: it may be seen between two steps of another call).
  base::Result<ingest::Status> Status(std::string_view item_id) const;
  // The items that are "receiving" with every byte staged, in the database's order.
  base::Result<std::vector<std::string>> Pending() const;
  // Forgets the "receiving" items unchanged for longer than max_age, with their
  // staging files.
  PruneResult PruneStale(base::Duration max_age);
  DestState DestStatus() const;

  // Files a completely staged item in the calling thread: decrypts and verifies it,
  // recognises content already filed, places it under a free name in its dated folder
  // and records it "stored". Results:
  //   no error, "stored"                 filed (or already filed): Path/Duplicate final
  //   ErrUnknownItem                     no such item (zero Status)
  //   ErrIncomplete / ErrNotReceiving    not all bytes staged / being filed or "error"
  //   wraps ErrDestinationUnavailable    destination unavailable, nothing changed
  //   ioError                            interrupted: "receiving", bytes kept, no attempt
  //   ErrVerificationFailed + cause      attempt counted, staging removed; "receiving"
  //                                      (to be sent again from 0) or "error"
  //   anything else, zero Status         the database could not record the step
  ProcessResult Process(std::string_view item_id);
  // Returns once the staging files of the items filed so far are closed. Filing takes
  // a staging file's name away at once but leaves its last close, which gives a large
  // file's memory back and takes a while, to a thread of the store's.
  void WaitReleased() { closer_.Wait(); }

  // The background filer of this store.
  std::unique_ptr<Worker> NewWorker();
  std::unique_ptr<Worker> NewWorker(WorkerOptions opts);

  const Config& config() const { return cfg_; }
  const sqlitedb::DB& db() const { return db_; }
  const logging::Logger& log() const { return cfg_.Logger; }

 private:
  friend struct StoreTestHooks;
  struct Outcome;

  Store(Config cfg, sqlitedb::DB db);
  std::unique_lock<std::mutex> lock(std::string_view item_id);
  base::Time now() const { return cfg_.Now(); }
  ingest::Status status(const itemRow& row) const;
  int64_t stagedSize(std::string_view item_id) const;
  base::Result<void> checkSpace(int64_t n) const;

  // Filing steps (filing.cpp).
  // Filing starts (the row is "verifying" and read into row), or what Process returns.
  // encrypted_sha256: the staging file's hash kept from its upload, or "".
  std::optional<ProcessResult> startProcess(std::string_view item_id, itemRow& row,
                                            std::string& encrypted_sha256);
  // encrypted_sha256: the hash of the staging file kept from its upload, or "" to hash it
  // here.
  base::Result<Outcome> ingest(const itemRow& row, const std::string& encrypted_sha256);
  struct Placed;
  base::Result<Placed> placeFile(const itemRow& row, const std::string& tmp, const std::string& dir,
                                 const std::string& name, int64_t size, const std::string& sha256);
  // The full path of an earlier item's stored file, and whether its photo is gone
  // from there: no file, or no longer that content.
  base::Result<std::pair<std::string, bool>> vanished(std::string_view stored, int64_t size,
                                                      const std::string& sha256) const;
  // open: the staging file, when the caller still has it open; closed after its name
  // is gone, on the closer's thread.
  void removeStaging(std::string_view item_id, base::Fd open = {}) const;
  // The staging files of items that are no longer receiving (at opening).
  void removeLeftStaging() const;

  Config cfg_;
  sqlitedb::DB db_;
  std::vector<const age::Identity*> ids_;  // cfg_.Identities, as DecryptItem takes them
  std::mutex mu_;                          // guards locks_ only
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks_;
  std::mutex place_;  // held while a free name is chosen and the file renamed into place
  // The encrypted hashes of the items received since the store opened (removeStaging
  // forgets them, hence mutable).
  mutable detail::ReceivedHashes received_;
  mutable detail::Closer closer_;  // const for removeStaging, as received_

  // Test seams: called, when set, right before a file is renamed into place, and right
  // after PruneStale has chosen its candidates.
  std::function<void(const std::string& target)> beforeRename_;
  std::function<void()> afterRename_;
  std::function<void()> afterPruneSelect_;
};

// The item store of one profile: Store::Open.
inline base::Result<std::unique_ptr<Store>> Open(Config cfg) {
  return Store::Open(std::move(cfg));
}

}  // namespace ingest
