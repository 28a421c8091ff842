// The trash: requests from phones with the hold on mass deletions, the moves into
// the trash folder, listing, confirmation of held deletions, restore and purge.
#include "ingest/trash.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "i18n/i18n.h"
#include "ingest/errors.h"
#include "ingest/files.h"
#include "ingest/item.h"
#include "ingest/library.h"
#include "ingest/moves.h"

namespace ingest {
namespace {

constexpr std::string_view kAll = "all";

base::Time localTime(int64_t unix_seconds) {
  return base::Time::Unix(unix_seconds).Local();
}

}  // namespace

bool holdDeletion(int64_t n, int64_t total) {
  return n > kHoldAlways || (n >= kHoldFrom && total < 5 * n);
}

base::Result<bool> Library::fileInUse(std::string_view item_id, const storedRow& row,
                                      const std::set<std::string>& leaving) const {
  // Items that share a file have its content: the content index finds them.
  QB_ASSIGN_OR_RETURN(
      sqlitedb::Rows rows,
      db_->Query("SELECT item_id FROM items WHERE plain_sha256 = ? AND plain_sha256 != '' "
                 "AND +state = ? AND path = ? AND item_id <> ? AND NOT EXISTS "
                 "(SELECT 1 FROM trash t WHERE t.item_id = items.item_id AND t.state = ?)",
                 row.sha, kStateStored, row.path, item_id, kTrashStateTrashed));
  for (;;) {
    QB_ASSIGN_OR_RETURN(bool more, rows.Next());
    if (!more) return false;
    std::string other;
    QB_RETURN_IF_ERROR(rows.Scan(other));
    if (!leaving.contains(other)) return true;
  }
}

TrashResult Library::Trash(std::string_view device_id, const std::vector<std::string>& ids) const {
  TrashResult res;
  if (ids.size() > static_cast<size_t>(kMaxLibraryIDs)) {
    res.Err = i18n::Errorf("%w: plus de %d items", ErrInvalidAnnounce(), kMaxLibraryIDs);
    return res;
  }
  if (auto c = dest_->Check(); !c) {
    res.Err = c.error();
    return res;
  }

  struct candidate {
    std::string id;
    storedRow row;
  };
  std::vector<candidate> candidates;
  for (const std::string& id : ids) {
    auto row = stored(id);
    if (!row) {
      res.Err = row.error();
      return res;
    }
    bool take = *row && (*row)->trash.empty();
    if (take) {
      auto path = full((*row)->path);
      auto st = path ? base::Stat(*path) : base::Fail(path.error());
      // What lies there now may be another photo, filed under the name this one left.
      take = st && holdsPhoto(*st, **row);
    }
    if (!take) {
      ++res.Skipped;
      continue;
    }
    candidates.push_back({id, std::move(**row)});
  }
  // A file that another photo still uses stays: that photo, maybe another phone's,
  // would otherwise read "gone" and the file be purged with this one.
  {
    std::set<std::string> leaving;
    for (const auto& c : candidates)
      leaving.insert(c.id);
    std::vector<candidate> kept;
    for (auto& c : candidates) {
      auto in_use = fileInUse(c.id, c.row, leaving);
      if (!in_use) {
        res.Err = in_use.error();
        return res;
      }
      if (*in_use) {
        ++res.Skipped;
        continue;
      }
      kept.push_back(std::move(c));
    }
    candidates = std::move(kept);
  }

  int64_t total = 0;
  {
    auto rows =
        db_->QueryRow("SELECT count(*) FROM items WHERE state = ? AND duplicate = 0", kStateStored);
    if (!rows) {
      res.Err = rows.error();
      return res;
    }
    if (auto s = rows->Scan(total); !s) {
      res.Err = s.error();
      return res;
    }
  }
  const bool held = holdDeletion(static_cast<int64_t>(candidates.size()), total);
  const int64_t t = now().Unix();

  for (const auto& c : candidates) {
    auto row = stored(c.id);
    if (!row) {
      res.Err = row.error();
      return res;
    }
    if (!*row) {  // no longer a stored item
      ++res.Skipped;
      continue;
    }
    if (auto ins = db_->Exec("INSERT INTO trash (item_id, device_id, path, state, created_at) "
                             "VALUES (?, ?, ?, ?, ?)",
                             c.id, device_id, (*row)->path, kTrashStatePending, t);
        !ins) {
      res.Err = ins.error();
      return res;
    }
    if (held) {
      ++res.Pending;
      continue;
    }
    if (auto mv = moveToTrash(c.id, (*row)->path); !mv) {
      res.Err = mv.error();
      return res;
    }
    ++res.Trashed;
  }

  if (held) {
    log_.Warn(
        "beaucoup de photos supprimées de l'appareil d'un coup : corbeille en attente de "
        "confirmation sur l'ordinateur",
        {{"appareil", std::string(device_id)}, {"photos", res.Pending}});
  } else if (res.Trashed > 0) {
    log_.Info("photos supprimées de l'appareil mises à la corbeille",
              {{"appareil", std::string(device_id)}, {"photos", res.Trashed}});
  }
  return res;
}

base::Result<bool> Library::movedBefore(std::string_view item_id, const std::string& file,
                                        std::string* at) const {
  QB_ASSIGN_OR_RETURN(std::optional<storedRow> row, stored(item_id));
  if (!row || row->trashPath.empty()) return false;
  auto target = full(row->trashPath);
  if (!target) return false;
  auto there = base::Lstat(*target);
  if (!there || !holdsPhoto(*there, *row)) return false;
  // The photo still at its place was not moved: the recorded target is someone else's.
  if (auto here = base::Stat(file); here && holdsPhoto(*here, *row)) return false;
  *at = std::move(*target);
  return true;
}

base::Result<void> Library::moveToTrash(std::string_view item_id,
                                        std::string_view stored_path) const {
  QB_ASSIGN_OR_RETURN(std::string file, full(stored_path));
  auto finish = [&](const std::string& target) -> base::Result<void> {
    // The new name must be on disk before the record says the photo is there.
    if (auto sync = base::SyncDir(base::DirName(target)); !sync) {
      return base::Fail(ioErr(sync.error()));
    }
    QB_ASSIGN_OR_RETURN(std::string trash_path, rel(target));
    QB_RETURN_IF_ERROR(
        db_->Exec("UPDATE trash SET state = ?, trash_path = ?, trashed_at = ? WHERE item_id = ?",
                  kTrashStateTrashed, trash_path, now().Unix(), item_id));
    return {};
  };
  // A move interrupted after its rename (a crash, a failed flush) recorded where the
  // photo went: finish it.
  std::string moved;
  QB_ASSIGN_OR_RETURN(bool done, movedBefore(item_id, file, &moved));
  if (done) return finish(moved);

  std::string inside;
  if (auto r = base::RelPath(photosRoot(), file); r && base::IsLocalPath(*r)) {
    inside = *r;
  } else {
    inside = base::BaseName(file);
  }
  // A photo the user moved away may have left its name to another one, filed since: that
  // one must not go to the trash in its place (it would read "gone", then be purged).
  if (auto st = base::Stat(file); st) {
    QB_ASSIGN_OR_RETURN(std::optional<storedRow> row, stored(item_id));
    if (row && !holdsPhoto(*st, *row)) {
      QB_RETURN_IF_ERROR(db_->Exec("DELETE FROM trash WHERE item_id = ?", item_id));
      return {};
    }
  }
  const std::string wanted = base::JoinPath(trashRoot(), inside);
  constexpr int kTries = 16;
  for (int i = 0;; ++i) {
    QB_ASSIGN_OR_RETURN(std::string target, freeName(wanted));
    if (auto m = mkdirAllSync(base::DirName(target), 0750); !m) return base::Fail(ioErr(m.error()));
    // Recorded before the rename (the row stays pending), so that a move interrupted
    // after it knows where the photo is instead of leaving it in the trash unrecorded.
    QB_ASSIGN_OR_RETURN(std::string target_rel, rel(target));
    QB_RETURN_IF_ERROR(
        db_->Exec("UPDATE trash SET trash_path = ? WHERE item_id = ?", target_rel, item_id));
    auto mv = base::RenameNoReplace(file, target);
    if (mv) return finish(target);
    if (base::IsNotExist(mv.error()) && !base::Exists(file)) {
      // Gone before it could be moved: nothing to keep in the trash.
      QB_RETURN_IF_ERROR(db_->Exec("DELETE FROM trash WHERE item_id = ?", item_id));
      return {};
    }
    // Another file took the free name in the meantime: take the next one.
    if (!base::IsExist(mv.error()) || i + 1 == kTries) return base::Fail(ioErr(mv.error()));
  }
}

base::Result<void> Library::finishTrashMoves() const {
  struct move {
    std::string id, path;
  };
  std::vector<move> moves;
  {
    // Pending rows with a target are moves under way, never held deletions (those get
    // a target only once confirmed, right before their move).
    QB_ASSIGN_OR_RETURN(sqlitedb::Rows rows,
                        db_->Query("SELECT item_id, path FROM trash WHERE state = ? AND "
                                   "trash_path <> ''",
                                   kTrashStatePending));
    for (;;) {
      QB_ASSIGN_OR_RETURN(bool more, rows.Next());
      if (!more) break;
      move m;
      QB_RETURN_IF_ERROR(rows.Scan(m.id, m.path));
      moves.push_back(std::move(m));
    }
  }
  for (const auto& m : moves)
    QB_RETURN_IF_ERROR(moveToTrash(m.id, m.path));
  return {};
}

base::Result<std::vector<TrashEntry>> Library::TrashList() const {
  QB_ASSIGN_OR_RETURN(
      sqlitedb::Rows rows,
      db_->Query("SELECT item_id, device_id, path, trash_path, state, created_at, trashed_at "
                 "FROM trash ORDER BY created_at DESC, path"));
  std::vector<TrashEntry> out;
  for (;;) {
    QB_ASSIGN_OR_RETURN(bool more, rows.Next());
    if (!more) break;
    TrashEntry e;
    std::string state;
    int64_t created = 0, trashed = 0;
    QB_RETURN_IF_ERROR(
        rows.Scan(e.ItemID, e.DeviceID, e.Path, e.TrashPath, state, created, trashed));
    e.Pending = state == kTrashStatePending;
    e.CreatedAt = localTime(created);
    if (trashed != 0) e.TrashedAt = localTime(trashed);
    out.push_back(std::move(e));
  }
  return out;
}

CountResult Library::ConfirmPending(bool confirm) const {
  if (!confirm) {
    // A move under way (it has its target) was never held: it is finished, not refused.
    auto del =
        db_->Exec("DELETE FROM trash WHERE state = ? AND trash_path = ''", kTrashStatePending);
    if (!del) return {0, del.error()};
    return {static_cast<int>(*del), nullptr};
  }
  if (auto c = dest_->Check(); !c) return {0, c.error()};
  auto list = TrashList();
  if (!list) return {0, list.error()};
  std::set<std::string> leaving;
  for (const auto& e : *list)
    if (e.Pending) leaving.insert(e.ItemID);

  CountResult res;
  for (const auto& e : *list) {
    if (!e.Pending) continue;
    auto row = stored(e.ItemID);
    if (!row) return {res.Count, row.error()};
    if (*row) {
      auto in_use = fileInUse(e.ItemID, **row, leaving);
      if (!in_use) return {res.Count, in_use.error()};
      if (*in_use) {
        // Another photo came to use the file while the deletion was held.
        if (auto d = db_->Exec("DELETE FROM trash WHERE item_id = ?", e.ItemID); !d) {
          return {res.Count, d.error()};
        }
        log_.Info("photo supprimée de l'appareil gardée : son fichier sert à une autre photo",
                  {{"item_id", e.ItemID}, {"chemin", e.Path}});
        continue;
      }
    }
    if (auto mv = moveToTrash(e.ItemID, e.Path); !mv) return {res.Count, mv.error()};
    ++res.Count;
  }
  return res;
}

CountResult Library::Restore(std::string_view item_id) const {
  if (auto c = dest_->Check(); !c) return {0, c.error()};
  auto list = TrashList();
  if (!list) return {0, list.error()};
  const bool all = item_id == kAll;

  CountResult res;
  for (const auto& e : *list) {
    if (!all && e.ItemID != item_id) continue;
    bool in_trash = !e.Pending;
    if (e.Pending && !e.TrashPath.empty()) {
      // A move into the trash under way: the photo may have gone already.
      auto here = full(e.Path);
      if (!here) return {res.Count, here.error()};
      std::string at;
      auto moved = movedBefore(e.ItemID, *here, &at);
      if (!moved) return {res.Count, moved.error()};
      in_trash = *moved;
    }
    auto from = full(e.TrashPath);
    if (in_trash && !from) return {res.Count, from.error()};
    // A photo that has left the trash (vanished, or put back by a restore interrupted
    // before its row went) has nothing more to move; its row goes.
    if (in_trash && !base::Exists(*from)) in_trash = false;
    if (in_trash) {
      auto back = full(e.Path);
      if (!back) return {res.Count, back.error()};
      auto target = freeName(*back);
      if (!target) return {res.Count, target.error()};
      if (auto m = mkdirAllSync(base::DirName(*target), 0750); !m) {
        return {res.Count, ioErr(m.error())};
      }
      if (*target != *back) {
        // Another file took the old place: the photo's rows (its own and those of its
        // duplicates) follow it, and a photo filed there since keeps its own path.
        // Recorded before the rename, with the trash row's place, so that a restore
        // interrupted after the rename finds the photo where it went.
        auto now_at = rel(*target);
        if (!now_at) return {res.Count, now_at.error()};
        auto moved = [&]() -> base::Result<void> {
          QB_ASSIGN_OR_RETURN(sqlitedb::Transaction tx, db_->Begin(sqlitedb::TxMode::kImmediate));
          QB_RETURN_IF_ERROR(
              tx.Exec("UPDATE items SET path = ? WHERE path = ? AND plain_sha256 = "
                      "(SELECT plain_sha256 FROM items WHERE item_id = ?)",
                      *now_at, e.Path, e.ItemID));
          QB_RETURN_IF_ERROR(
              tx.Exec("UPDATE trash SET path = ? WHERE item_id = ?", *now_at, e.ItemID));
          return tx.Commit();
        }();
        if (!moved) return {res.Count, moved.error()};
      }
      auto mv = base::RenameNoReplace(*from, *target);
      if (!mv && !(base::IsNotExist(mv.error()) && !base::Exists(*from))) {
        return {res.Count, ioErr(mv.error())};
      }
      // The photo's name must be on disk before its trash row goes.
      if (mv) {
        if (auto sync = base::SyncDir(base::DirName(*target)); !sync) {
          return {res.Count, ioErr(sync.error())};
        }
      }
    }
    if (auto d = db_->Exec("DELETE FROM trash WHERE item_id = ?", e.ItemID); !d) {
      return {res.Count, d.error()};
    }
    ++res.Count;
  }
  if (res.Count == 0 && !all) {
    return {0, i18n::Errorf("ingest: %s n'est pas dans la corbeille", std::string(item_id))};
  }
  removeEmptyTrashDirs();
  return res;
}

CountResult Library::Purge(base::Duration retention) const {
  if (!dest_->Check()) return {};
  // Moves into the trash interrupted since the last pass are finished first: their
  // photos lie in the trash folder already and must be recorded there.
  if (auto f = finishTrashMoves(); !f) return {0, f.error()};
  const base::Time t = now();
  const int64_t limit =
      retention == base::Duration::zero() ? t.Unix() + 1 : t.Add(-retention).Unix();

  struct victim {
    std::string id, trash_path;
  };
  std::vector<victim> victims;
  {
    auto rows =
        db_->Query("SELECT item_id, trash_path FROM trash WHERE state = ? AND trashed_at < ?",
                   kTrashStateTrashed, limit);
    if (!rows) return {0, rows.error()};
    for (;;) {
      auto more = rows->Next();
      if (!more) return {0, more.error()};
      if (!*more) break;
      victim v;
      if (auto s = rows->Scan(v.id, v.trash_path); !s) return {0, s.error()};
      victims.push_back(std::move(v));
    }
  }

  CountResult res;
  for (const auto& v : victims) {
    auto file = full(v.trash_path);
    if (!file) {
      res.Err = file.error();
      break;
    }
    if (auto rm = base::Remove(*file); !rm && !base::IsNotExist(rm.error())) {
      res.Err = ioErr(rm.error());
      break;
    }
    if (auto d = db_->Exec("DELETE FROM trash WHERE item_id = ?", v.id); !d) {
      res.Err = d.error();
      break;
    }
    ++res.Count;
  }
  if (res.Count > 0) log_.Info("corbeille vidée", {{"photos", res.Count}});
  // Also the folders that an interrupted pass could not remove.
  removeEmptyTrashDirs();
  return res;
}

std::function<base::Result<void>(base::Duration)> TrashPurge(const Store& s) {
  return [&s](base::Duration retention) -> base::Result<void> {
    CountResult r = Library(s).Purge(retention);
    if (r.Err) return base::Fail(r.Err);
    return {};
  };
}

void Library::removeEmptyTrashDirs() const {
  RemoveEmptyDirs(trashRoot(), false);
}

void to_json(nlohmann::ordered_json& j, const TrashEntry& e) {
  j = nlohmann::ordered_json::object();
  j["ItemID"] = e.ItemID;
  j["DeviceID"] = e.DeviceID;
  j["Path"] = e.Path;
  j["TrashPath"] = e.TrashPath;
  j["Pending"] = e.Pending;
  j["CreatedAt"] = e.CreatedAt.FormatRFC3339Nano();
  j["TrashedAt"] = e.TrashedAt.FormatRFC3339Nano();
}

base::Result<TrashEntry> ParseTrashEntry(const nlohmann::ordered_json& j) {
  base::JsonFields f(j);
  if (!f.ok()) return base::Fail(base::New("json: trash entry is not an object"));
  TrashEntry e;
  QB_RETURN_IF_ERROR(f.Str("ItemID", e.ItemID));
  QB_RETURN_IF_ERROR(f.Str("DeviceID", e.DeviceID));
  QB_RETURN_IF_ERROR(f.Str("Path", e.Path));
  QB_RETURN_IF_ERROR(f.Str("TrashPath", e.TrashPath));
  QB_RETURN_IF_ERROR(f.Bool("Pending", e.Pending));
  QB_RETURN_IF_ERROR(f.Time("CreatedAt", e.CreatedAt));
  QB_RETURN_IF_ERROR(f.Time("TrashedAt", e.TrashedAt));
  return e;
}

}  // namespace ingest
