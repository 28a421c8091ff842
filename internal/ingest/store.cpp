// The upload store: opening, announcements, staging with resumable offsets, status,
// pending and abandoned items.
#include "ingest/store.h"

#include "ingest/library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "age/age.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/sys.h"
#include "i18n/i18n.h"
#include "ingest/db.h"
#include "ingest/detail/received_hashes.h"
#include "ingest/detail/write_behind.h"
#include "ingest/disk.h"
#include "ingest/files.h"
#include "ingest/worker.h"
#include "protocol/ids.h"

namespace ingest {
namespace {

// Staged bytes gather in one buffer of this size per append, which stays within the
// processor's own cache while it is copied into the page cache.
constexpr size_t kAppendBuffer = 256 * 1024;
// They are written out in pieces of this size (a TLS record's worth). The kernel sizes
// the page-cache memory it takes for a write by that write's length, and large pieces
// of memory are costly to come by: where free memory is handed back to a virtual
// machine's host, every one must be supplied again on first touch. Measured on such a
// machine, the copy into the page cache took most of an upload's processor time with
// 256 KiB writes and a fraction of it with 16 KiB ones.
constexpr size_t kWritePiece = 16 * 1024;

bool ValidSource(std::string_view s) {
  return s == kSourceLAN || s == kSourceRelay;
}

// The staging file of an item, opened for writing and created (0600) when missing.
// A new file's name is flushed into its folder at once: the count an append returns
// must still be true after a power cut.
base::Result<base::Fd> OpenStaging(const std::string& path) {
  auto fd = base::OpenFile(path, O_WRONLY);
  if (fd || !base::IsNotExist(fd.error())) return fd;
  fd = base::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return fd;
  QB_RETURN_IF_ERROR(base::SyncDir(base::DirName(path)));
  return fd;
}

}  // namespace

Store::Store(Config cfg, sqlitedb::DB db) : cfg_(std::move(cfg)), db_(std::move(db)) {
  for (const auto& id : cfg_.Identities)
    ids_.push_back(id.get());
}

Store::~Store() = default;

base::Result<std::unique_ptr<Store>> Store::Open(Config cfg) {
  bool ids_ok = !cfg.Identities.empty() &&
                std::ranges::none_of(cfg.Identities, [](const auto& id) { return id == nullptr; });
  if (!cfg.Dest || !ids_ok) {
    return base::Fail(i18n::New("ingest: destination et clés obligatoires"));
  }
  if (cfg.Margin == 0) cfg.Margin = kDefaultMargin;
  if (cfg.MaxAttempts == 0) cfg.MaxAttempts = kDefaultMaxAttempts;
  if (!cfg.Now) cfg.Now = [] { return base::SystemClock().Now(); };
  if (!cfg.FreeSpace) cfg.FreeSpace = [](std::string_view p) { return FreeSpace(p); };
  if (cfg.TrashRetention <= base::Duration::zero()) cfg.TrashRetention = kDefaultTrashRetention;

  QB_RETURN_IF_ERROR(base::MkdirAll(base::DirName(cfg.DBPath), 0700));
  QB_ASSIGN_OR_RETURN(sqlitedb::DB db, openItemsDB(cfg.DBPath));
  // An item that was being filed when the agent stopped still has its whole staging
  // file: back to "receiving", it is complete again and the next scan files it.
  auto reset =
      db.Exec("UPDATE items SET state = ? WHERE state = ?", kStateReceiving, kStateVerifying);
  if (!reset) {
    (void)db.Close();
    return base::Fail(reset.error());
  }
  auto s = std::unique_ptr<Store>(new Store(std::move(cfg), std::move(db)));
  s->removeLeftStaging();
  return s;
}

void Store::removeLeftStaging() const {
  // A filing stopped between its record and the removal of its staging file (or whose
  // removal failed) leaves a whole copy of the item behind that nothing would ever
  // remove: the item is stored or has failed for good. Receiving items keep theirs.
  auto entries = base::ReadDir(cfg_.Dest->stagingDir());
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!e.is_regular() || !e.name.ends_with(kStagingSuffix)) continue;
    std::string id = e.name.substr(0, e.name.size() - kStagingSuffix.size());
    if (!protocol::IsValidUUID(id)) continue;
    auto row = getRow(db_, id);
    if (!row && !base::Is(row.error(), errNoRow())) continue;
    if (row && row->State == kStateReceiving) continue;
    removeStaging(id);
  }
}

base::Result<void> Store::Close() {
  return db_.Close();
}

std::unique_lock<std::mutex> Store::lock(std::string_view item_id) {
  std::mutex* m;
  {
    std::lock_guard g(mu_);
    auto& slot = locks_[std::string(item_id)];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  return std::unique_lock(*m);
}

int64_t Store::stagedSize(std::string_view item_id) const {
  auto st = base::Stat(cfg_.Dest->stagingPath(item_id));
  if (!st) return 0;
  return st->st_size;
}

ingest::Status Store::status(const itemRow& row) const {
  ingest::Status s;
  s.ItemID = row.ItemID;
  s.State = row.State;
  s.Size = row.EncSize;
  s.Attempts = row.Attempts;
  // The path column also keeps where an interrupted filing placed the file; it is
  // the item's stored path only once the item is stored.
  if (row.State == kStateStored) s.Path = row.Path;
  s.Duplicate = row.Duplicate;
  s.LastError = row.LastError;
  if (row.State == kStateReceiving) s.Offset = stagedSize(row.ItemID);
  return s;
}

base::Result<void> Store::checkSpace(int64_t n) const {
  // The space of staging files removed a moment ago comes back once they are closed.
  closer_.Wait();
  auto free = cfg_.FreeSpace(cfg_.Dest->Root);
  if (!free) return base::Fail(i18n::Errorf("ingest: espace libre inconnu : %w", free.error()));
  uint64_t need = static_cast<uint64_t>(std::max<int64_t>(n, 0));
  need = need > UINT64_MAX - cfg_.Margin ? UINT64_MAX : need + cfg_.Margin;
  if (*free >= need) return {};
  return base::Fail(
      i18n::Errorf("%w: %d octets libres, %d nécessaires", ErrDiskFull(), *free, need));
}

base::Result<ingest::Status> Store::Begin(std::string_view item_id, int64_t size,
                                          std::string_view sha256, std::string_view source) {
  return BeginFrom(item_id, size, sha256, source, Sender{});
}

base::Result<ingest::Status> Store::BeginFrom(std::string_view item_id, int64_t size,
                                              std::string_view sha256, std::string_view source,
                                              const Sender& sender) {
  if (!protocol::IsValidUUID(item_id) || size < 1 || size > kMaxEncryptedSize ||
      !protocol::IsSHA256Hex(sha256) || !ValidSource(source)) {
    return base::Fail(ErrInvalidAnnounce());
  }
  auto held = lock(item_id);
  auto row = getRow(db_, item_id);
  if (!row) {
    if (!base::Is(row.error(), errNoRow())) return base::Fail(row.error());
    QB_RETURN_IF_ERROR(cfg_.Dest->Check());
    QB_RETURN_IF_ERROR(checkSpace(size > INT64_MAX / 2 ? INT64_MAX : 2 * size));
    QB_RETURN_IF_ERROR(mkdirAllSync(cfg_.Dest->stagingDir(), 0750));
    itemRow r;
    r.ItemID = std::string(item_id);
    r.Source = std::string(source);
    r.EncSize = size;
    r.EncSHA256 = std::string(sha256);
    r.State = std::string(kStateReceiving);
    r.DeviceID = sender.DeviceID;
    r.Folder = sender.Folder;
    QB_RETURN_IF_ERROR(insertRow(db_, r, now()));
    log().Info("item annoncé", {{"item_id", r.ItemID}, {"source", r.Source}, {"taille", size}});
    return status(r);
  }
  if (row->State != kStateStored && (row->EncSize != size || row->EncSHA256 != sha256)) {
    return base::Fail(ErrAlreadyAnnounced());
  }
  if (row->State == kStateReceiving) {
    QB_RETURN_IF_ERROR(cfg_.Dest->Check());
    QB_RETURN_IF_ERROR(checkSpace(2 * row->EncSize - stagedSize(item_id)));
  }
  return status(*row);
}

AppendResult Store::Append(std::string_view item_id, int64_t offset, base::Reader& body,
                           std::string_view device_id) {
  auto held = lock(item_id);
  auto row = getRow(db_, item_id);
  if (!row) {
    if (base::Is(row.error(), errNoRow())) return {0, ErrUnknownItem()};
    return {0, row.error()};
  }
  if (!device_id.empty() && !row->DeviceID.empty() && row->DeviceID != device_id) {
    return {0, ErrUnknownItem()};
  }
  if (row->State != kStateReceiving) return {0, ErrNotReceiving()};
  if (auto c = cfg_.Dest->Check(); !c) return {0, c.error()};

  const std::string path = cfg_.Dest->stagingPath(item_id);
  auto fd = OpenStaging(path);
  if (!fd) return {0, fd.error()};
  struct stat before {};
  if (base::sys::fstat(fd->get(), &before) != 0) return {0, base::PathError("stat", path, errno)};
  const int64_t staged = before.st_size;
  if (offset != staged) return {staged, NewOffsetError(staged)};

  // Hashed as they are written, when every byte before them was: filing then need not
  // hash the file again. Any return but the last drops it.
  auto hashing = received_.Take(item_id, before);

  // Read at most the rest of the item, then one byte more to tell a body that is
  // longer than the item; that byte is never written.
  const int64_t remaining = std::max<int64_t>(row->EncSize - staged, 0);
  auto buf = std::make_unique_for_overwrite<char[]>(kAppendBuffer);
  size_t fill = 0;
  int64_t copied = 0, written = 0;
  bool too_many = false;
  base::Error copy_err;
  // The bytes go on their way to the disk as they come: the flush before the answer
  // finds little left to do, and the memory waiting for the disk stays bounded.
  detail::Settler settle(fd->get(), staged);
  auto flush = [&]() -> base::Result<void> {
    for (size_t at = 0; at < fill; at += kWritePiece) {
      const size_t n = std::min(kWritePiece, fill - at);
      const std::string_view piece(buf.get() + at, n);
      QB_RETURN_IF_ERROR(base::PwriteAll(fd->get(), piece, staged + written, path));
      if (hashing) hashing->sha.Update(piece);
      written += static_cast<int64_t>(n);
    }
    settle.Written(fill);
    fill = 0;
    return {};
  };
  for (;;) {
    if (copied == remaining) {
      char probe;
      auto n = body.Read(std::span<char>(&probe, 1));
      if (!n) copy_err = n.error();
      too_many = n && *n > 0;
      break;
    }
    size_t ask = std::min<int64_t>(kAppendBuffer - fill, remaining - copied);
    auto n = body.Read(std::span<char>(buf.get() + fill, ask));
    if (!n) {
      copy_err = n.error();
      break;
    }
    if (*n == 0) break;
    fill += *n;
    copied += static_cast<int64_t>(*n);
    if (fill == kAppendBuffer) {
      if (auto f = flush(); !f) return {staged, diskFull(f.error())};
    }
  }
  if (auto f = flush(); !f) return {staged, diskFull(f.error())};

  AppendResult res{staged + copied, diskFull(copy_err)};
  if (too_many) {
    if (staged + copied > row->EncSize) {
      hashing.reset();  // no longer what the file holds
      if (base::sys::ftruncate(fd->get(), row->EncSize) != 0) {
        return {staged, base::PathError("truncate", path, errno)};
      }
    }
    res = {row->EncSize, ErrTooManyBytes()};
  }
  // Bytes that failed on their way to the disk stay in the page cache while the disk
  // lacks them: they are cut off, so that the sender resumes where the disk's bytes end.
  auto lost = [&](const base::Error& err) -> AppendResult {
    if (base::sys::ftruncate(fd->get(), staged) == 0) (void)base::Fsync(fd->get(), path);
    return {staged, diskFull(err)};
  };
  if (auto s = settle.Err(path); !s) return lost(s.error());
  if (auto s = base::Fsync(fd->get(), path); !s) return lost(s.error());
  if (auto t = touch(db_, item_id, now()); !t) return {res.Staged, t.error()};
  if (struct stat after{}; hashing && base::sys::fstat(fd->get(), &after) == 0) {
    received_.Keep(item_id, std::move(hashing), after, staged + written, row->EncSize);
  }
  return res;
}

base::Result<ingest::Status> Store::Status(std::string_view item_id) const {
  auto row = getRow(db_, item_id);
  if (!row) {
    if (base::Is(row.error(), errNoRow())) return base::Fail(ErrUnknownItem());
    return base::Fail(row.error());
  }
  return status(*row);
}

base::Result<std::vector<std::string>> Store::Pending() const {
  QB_ASSIGN_OR_RETURN(std::vector<itemRow> rows, rowsWhere(db_, "state = ?", kStateReceiving));
  std::vector<std::string> out;
  for (const auto& r : rows) {
    if (stagedSize(r.ItemID) == r.EncSize) out.push_back(r.ItemID);
  }
  return out;
}

PruneResult Store::PruneStale(base::Duration max_age) {
  const int64_t limit = now().Add(-max_age).Unix();
  auto rows = rowsWhere(db_, "state = ? AND updated_at < ?", kStateReceiving, limit);
  if (!rows) return {0, rows.error()};
  if (afterPruneSelect_) afterPruneSelect_();
  PruneResult res;
  for (const auto& candidate : *rows) {
    auto held = lock(candidate.ItemID);
    // Look again under the lock: an append may have landed since the selection, and
    // its bytes and row must stay.
    auto row = getRow(db_, candidate.ItemID);
    if (!row) {
      if (base::Is(row.error(), errNoRow())) continue;
      return {res.Forgotten, row.error()};
    }
    if (row->State != kStateReceiving || row->UpdatedAt.Unix() >= limit) continue;
    received_.Forget(row->ItemID);
    auto rm = base::Remove(cfg_.Dest->stagingPath(row->ItemID));
    if (!rm && !base::IsNotExist(rm.error())) return {res.Forgotten, rm.error()};
    auto del =
        db_.Exec("DELETE FROM items WHERE item_id = ? AND state = ?", row->ItemID, kStateReceiving);
    if (!del) return {res.Forgotten, del.error()};
    held.unlock();
    log().Info("envoi abandonné oublié", {{"item_id", row->ItemID}});
    ++res.Forgotten;
  }
  return res;
}

DestState Store::DestStatus() const {
  if (!cfg_.Dest->Check()) return {};
  auto free = cfg_.FreeSpace(cfg_.Dest->Root);
  return {true, free ? *free : 0};
}

std::unique_ptr<Worker> Store::NewWorker() {
  return NewWorker(WorkerOptions{});
}

std::unique_ptr<Worker> Store::NewWorker(WorkerOptions opts) {
  // A store's worker also empties its trash of entries past the retention.
  if (!opts.PurgeTrash) opts.PurgeTrash = TrashPurge(*this);
  return std::make_unique<Worker>(*this, std::move(opts));
}

}  // namespace ingest
