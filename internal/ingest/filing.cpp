// Filing: one pass over the staged file (encrypted hash, decryption, envelope checks,
// content written to a temporary file in its dated folder), then duplicate detection,
// placement under a free name and the recording of the outcome.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "age/age.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/sys.h"
#include "crypto/item.h"
#include "i18n/i18n.h"
#include "ingest/db.h"
#include "ingest/detail/write_behind.h"
#include "ingest/files.h"
#include "ingest/names.h"
#include "ingest/store.h"

namespace ingest {

struct Store::Outcome {
  std::string sha256;  // of the content
  int64_t size = 0;    // of the content
  std::string path;    // relative to the destination root, "/"
  bool duplicate = false;
  base::Fd staging;  // still open, so that removing its name frees nothing yet
};

struct Store::Placed {
  std::string path;        // full path of the file now in place
  bool identical = false;  // an identical file was already there; the temporary stays
  bool own = false;        // this item's own file, placed by an interrupted filing
};

namespace {

// The temporary file of one filing: removed on every way out unless it was moved
// into place.
class TempFile {
 public:
  TempFile(std::string path, base::Fd fd, const logging::Logger& log)
      : path_(std::move(path)), fd_(std::move(fd)), log_(log) {}
  ~TempFile() { discard(); }
  // Removes the file now (once); the failure, if any, is also logged.
  base::Result<void> discard() {
    fd_ = base::Fd();
    if (moved_) return {};
    moved_ = true;
    auto rm = base::Remove(path_);
    if (!rm && !base::IsNotExist(rm.error())) {
      log_.Warn("fichier temporaire non supprimé", {{"chemin", path_}, {"erreur", rm.error()}});
      return rm;
    }
    return {};
  }
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  base::Result<void> SyncAndClose() {
    QB_RETURN_IF_ERROR(base::Fsync(fd_.get(), path_));
    return fd_.Close();
  }
  void moved() { moved_ = true; }

 private:
  std::string path_;
  base::Fd fd_;
  const logging::Logger& log_;
  bool moved_ = false;
};

// Whether path is a regular file (not followed if a link) with this content; a file
// of another size is not read.
base::Result<bool> sameFile(const std::string& path, int64_t size, const std::string& sha256) {
  auto st = base::Lstat(path);
  if (!st) return base::Fail(st.error());
  if (!S_ISREG(st->st_mode) || st->st_size != size) return false;
  return fileHasHash(path, sha256);
}

// The file that an interrupted filing of this item placed (the path is recorded just
// before the rename), when it is there with this content; none otherwise.
base::Result<std::optional<std::string>> placedBefore(const std::string& root, const itemRow& row,
                                                      int64_t size, const std::string& sha256) {
  if (row.Path.empty() || !base::IsLocalPath(row.Path)) return std::nullopt;
  std::string full = base::JoinPath(root, row.Path);
  auto s = sameFile(full, size, sha256);
  if (!s) {
    if (base::IsNotExist(s.error())) return std::nullopt;
    return base::Fail(s.error());
  }
  if (!*s) return std::nullopt;
  return full;
}

// Sets a file's access and modification times to t. A time taken that nanoseconds
// since 1970 cannot hold (before 1678 or after 2262, as a phone may send) is refused
// instead of wrapping around.
base::Result<void> setTimes(const std::string& path, const base::Time& t) {
  constexpr int64_t kLimit = INT64_MAX / 1000000000 - 1;
  if (t.Unix() > kLimit || t.Unix() < -kLimit) {
    return base::Fail(base::PathError("chtimes", path, EOVERFLOW));
  }
  return base::SetFileTimes(path, t.UnixNano(), t.UnixNano());
}

}  // namespace

std::optional<ProcessResult> Store::startProcess(std::string_view item_id, itemRow& row,
                                                 std::string& encrypted_sha256) {
  auto held = lock(item_id);
  auto r = getRow(db_, item_id);
  if (!r) {
    if (base::Is(r.error(), errNoRow())) return ProcessResult{{}, ErrUnknownItem()};
    return ProcessResult{{}, r.error()};
  }
  row = std::move(*r);
  if (row.State == kStateStored) return ProcessResult{status(row), nullptr};
  if (row.State != kStateReceiving) return ProcessResult{status(row), ErrNotReceiving()};
  auto staged = base::Stat(cfg_.Dest->stagingPath(item_id));
  if (!staged || staged->st_size != row.EncSize) return ProcessResult{status(row), ErrIncomplete()};
  if (auto c = cfg_.Dest->Check(); !c) return ProcessResult{status(row), c.error()};
  if (auto s = setState(db_, item_id, kStateVerifying, now()); !s) {
    return ProcessResult{{}, s.error()};
  }
  encrypted_sha256 = received_.Whole(item_id, *staged);
  return std::nullopt;
}

ProcessResult Store::Process(std::string_view item_id) {
  itemRow row;
  std::string encrypted_sha256;
  if (auto early = startProcess(item_id, row, encrypted_sha256)) return std::move(*early);

  auto out = ingest(row, encrypted_sha256);

  auto held = lock(item_id);
  const base::Time t = now();
  if (!out && isIOError(out.error())) {
    if (auto s = setState(db_, item_id, kStateReceiving, t); !s) return {{}, s.error()};
    log().Warn("rangement interrompu, à reprendre",
               {{"item_id", row.ItemID}, {"erreur", out.error()}});
    row.State = std::string(kStateReceiving);
    row.UpdatedAt = t;
    return {status(row), out.error()};
  }
  if (!out) {
    const int attempt = row.Attempts + 1;
    const std::string_view state = attempt < cfg_.MaxAttempts ? kStateReceiving : kStateError;
    const std::string text = out.error().text();
    if (auto s = markFailed(db_, item_id, state, attempt, text, t); !s) return {{}, s.error()};
    removeStaging(item_id);
    log().Warn(
        "vérification échouée",
        {{"item_id", row.ItemID}, {"essai", attempt}, {"état", state}, {"erreur", out.error()}});
    row.State = std::string(state);
    row.Attempts = attempt;
    row.LastError = text;
    row.UpdatedAt = t;
    return {status(row), base::Errorf("%w: %w", ErrVerificationFailed(), out.error())};
  }
  if (auto s = markStored(db_, item_id, out->sha256, out->size, out->path, out->duplicate, t); !s) {
    return {{}, s.error()};
  }
  removeStaging(item_id, std::move(out->staging));
  log().Info("item rangé",
             {{"item_id", row.ItemID}, {"chemin", out->path}, {"doublon", out->duplicate}});
  auto stored = getRow(db_, item_id);
  if (!stored) return {{}, stored.error()};
  return {status(*stored), nullptr};
}

void Store::removeStaging(std::string_view item_id, base::Fd open) const {
  received_.Forget(item_id);
#ifdef _WIN32
  open = base::Fd();  // a file still open cannot be removed there
#endif
  auto rm = base::Remove(cfg_.Dest->stagingPath(item_id));
  if (!rm && !base::IsNotExist(rm.error())) {
    log().Warn("suppression du staging impossible",
               {{"item_id", std::string(item_id)}, {"erreur", rm.error()}});
  }
  if (open.valid()) closer_.Close(std::move(open));
}

base::Result<Store::Outcome> Store::ingest(const itemRow& row,
                                           const std::string& encrypted_sha256) {
  const Destination& dest = *cfg_.Dest;
  const std::string staging = dest.stagingPath(row.ItemID);
  auto sfd = base::OpenFile(staging, O_RDONLY);
  if (!sfd) return base::Fail(ioErr(sfd.error()));
#ifndef _WIN32
  (void)::posix_fadvise(sfd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  // Reads, hashes and decrypts the staging file on threads of its own; each buffer of
  // content it hands out was authenticated first, so only verified bytes reach the
  // photos folder. A failure counts as an input/output failure when reading the
  // staging file failed, else as a failed verification. The encrypted bytes are only
  // hashed here when their hash was not kept as they arrived.
  crypto::ItemFile item(sfd->get(), staging,
                        encrypted_sha256.empty() ? crypto::ItemFile::EncryptedHash::kCompute
                                                 : crypto::ItemFile::EncryptedHash::kSkip);
  auto wrap = [&item](base::Error err) {
    item.Stop();
    base::Error read = item.ReadError();
    return read ? ioErr(read) : err;
  };
  if (auto st = item.Start(ids_, row.ItemID); !st) return base::Fail(wrap(st.error()));
  const protocol::Header& h = item.header();

  const base::Time taken = h.taken_at ? *h.taken_at : now();
  const std::string dated = dest.datedDir(row.Folder, h.album, taken);
  if (auto m = mkdirAllSync(dated, 0750); !m) return base::Fail(ioErr(m.error()));
  const std::string tmp_path = base::JoinPath(dated, "." + row.ItemID + ".part");
  auto tfd = base::OpenFile(tmp_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!tfd) return base::Fail(ioErr(tfd.error()));
  TempFile tmp(tmp_path, std::move(*tfd), log());

  {
    // The content comes exactly to the header's size, then ends once the size and the
    // hash are verified and the whole staging file was read; damaged encrypted data
    // fails when it is reached.
    detail::Settler settle(tmp.fd());
    for (;;) {
      auto piece = item.Next();
      if (!piece) return base::Fail(wrap(piece.error()));
      if (piece->empty()) break;
      auto w = base::WriteAll(tmp.fd(), std::string_view(piece->data(), piece->size()), tmp.path());
      if (!w) {
        item.Stop();
        return base::Fail(ioErr(w.error()));
      }
      settle.Written(piece->size());
    }
    if (auto s = settle.Err(tmp.path()); !s) return base::Fail(ioErr(s.error()));
  }
  const std::string encrypted =
      encrypted_sha256.empty() ? item.EncryptedSha256() : encrypted_sha256;
  if (encrypted != row.EncSHA256) return base::Fail(ErrEncryptedHashMismatch());
  if (auto c = tmp.SyncAndClose(); !c) return base::Fail(ioErr(c.error()));

  std::string dir = dated;
  std::string name = SanitizeName(h.name);
  QB_ASSIGN_OR_RETURN(std::optional<std::string> earlier, storedPathByHash(db_, h.sha256));
  bool put_back = false;
  if (earlier) {
    auto v = vanished(*earlier, h.size, h.sha256);
    if (!v) return base::Fail(ioErr(v.error()));
    auto [full, gone] = *v;
    bool own = false;
    if (!gone) {
      // An interrupted filing of this very item may have placed its file already: that
      // placement is finished below (its folder flushed, its times set) like any other,
      // not taken for another item's copy.
      auto mine = placedBefore(dest.Root, row, h.size, h.sha256);
      if (!mine) return base::Fail(ioErr(mine.error()));
      own = mine->has_value();
      // Already filed: the item shares the earlier file. Its temporary goes first:
      // once the item is stored, nothing would ever look for it again.
      if (!own) {
        if (auto d = tmp.discard(); !d) return base::Fail(ioErr(d.error()));
        return Outcome{h.sha256, h.size, *earlier, true, std::move(*sfd)};
      }
    }
    if ((gone && h.resend) || (own && row.Path == *earlier)) {
      // A photo sent again after its file was deleted goes back where it was (or this
      // item's interrupted filing already put it back there).
      put_back = true;
      dir = base::DirName(full);
      name = base::BaseName(full);
      if (dir != dated) {
        if (auto m = mkdirAllSync(dir, 0750); !m) return base::Fail(ioErr(m.error()));
      }
    }
    // Otherwise the earlier file was deleted or moved to the trash (or this item has its
    // own file already): this item gets a file of its own, since the phone frees its
    // copy once it reads "stored".
  }

  auto placed = placeFile(row, tmp.path(), dir, name, h.size, h.sha256);
  if (placed && !placed->identical && !placed->own) tmp.moved();
  if (put_back && dir != dated) {
    (void)tmp.discard();
    (void)base::sys::rmdir(dated.c_str());  // only when nothing else is in it
  }
  if (!placed) return base::Fail(placed.error());
  if (placed->identical || placed->own) {
    if (auto d = tmp.discard(); !d) return base::Fail(ioErr(d.error()));
  }
  if (!placed->identical) {
    if (put_back && !placed->own) {
      log().Info("photo effacée renvoyée : remise en place",
                 {{"item_id", row.ItemID}, {"chemin", placed->path}});
    }
    if (auto st = setTimes(placed->path, taken); !st) {
      log().Warn("date du fichier non modifiable",
                 {{"chemin", placed->path}, {"erreur", st.error()}});
    }
  }
  QB_ASSIGN_OR_RETURN(std::string rel, base::RelPath(dest.Root, placed->path));
  const bool duplicate = placed->identical || (earlier && rel == *earlier);
  return Outcome{h.sha256, h.size, std::move(rel), duplicate, std::move(*sfd)};
}

base::Result<std::pair<std::string, bool>> Store::vanished(std::string_view stored, int64_t size,
                                                           const std::string& sha256) const {
  if (!base::IsLocalPath(stored)) {
    return base::Fail(i18n::Errorf("ingest: chemin enregistré invalide %q", std::string(stored)));
  }
  std::string full = base::JoinPath(cfg_.Dest->Root, stored);
  // A file that took the name since (another photo filed there after this one was
  // deleted) does not hold this photo: sharing it would report a photo stored that
  // is not on the disk.
  auto holds = sameFile(full, size, sha256);
  if (holds) return std::pair{full, !*holds};
  if (base::IsNotExist(holds.error())) return std::pair{full, true};
  return base::Fail(holds.error());
}

// Every failure here is an input/output failure but the one a relative path cannot be
// made for, which counts as a failed verification.
base::Result<Store::Placed> Store::placeFile(const itemRow& row, const std::string& tmp,
                                             const std::string& dir, const std::string& name,
                                             int64_t size, const std::string& sha256) {
  std::lock_guard held(place_);
  const std::string& root = cfg_.Dest->Root;

  auto same = [&](const std::string& full) { return sameFile(full, size, sha256); };

  // A filing interrupted after its rename (a crash, a failed flush of the folder)
  // recorded where it placed the file: that file is this item's own, not a
  // duplicate of someone else's.
  auto mine = placedBefore(root, row, size, sha256);
  if (!mine) return base::Fail(ioErr(mine.error()));
  if (*mine) {
    if (auto sync = base::SyncDir(base::DirName(**mine)); !sync) {
      return base::Fail(ioErr(sync.error()));
    }
    return Placed{**mine, false, true};
  }

  int looked_again = 0;  // the candidate number already examined twice
  for (int n = 1; n <= kMaxNames; ++n) {
    const std::string candidate = base::JoinPath(dir, n == 1 ? name : withSuffix(name, n));
    auto s = same(candidate);
    if (s) {
      if (*s) return Placed{candidate, true, false};
      continue;
    }
    if (!base::IsNotExist(s.error())) return base::Fail(ioErr(s.error()));

    QB_ASSIGN_OR_RETURN(std::string rel, base::RelPath(root, candidate));
    // Recorded before the rename, so that a filing interrupted after it knows the file.
    auto rec = db_.Exec("UPDATE items SET path = ? WHERE item_id = ?", rel, row.ItemID);
    if (!rec) return base::Fail(ioErr(rec.error()));
    if (beforeRename_) beforeRename_(candidate);
    auto mv = base::RenameNoReplace(tmp, candidate);
    if (!mv) {
      // A file took the name since it was examined: never replace it; look at it
      // again (it may be this very photo), then go on with the next names.
      if (base::IsExist(mv.error()) && looked_again != n) {
        looked_again = n;
        --n;
        continue;
      }
      if (base::IsExist(mv.error())) continue;
      return base::Fail(ioErr(mv.error()));
    }
    // The new name must be on disk before the item is recorded as stored.
    if (auto sync = base::SyncDir(dir); !sync) return base::Fail(ioErr(sync.error()));
    if (afterRename_) afterRename_();
    return Placed{candidate, false, false};
  }
  return base::Fail(ioErr(i18n::Errorf("ingest: trop de fichiers nommés %s", name)));
}

}  // namespace ingest
