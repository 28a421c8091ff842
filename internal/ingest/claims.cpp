// Device folders: claims of items recorded without a device, renames and merges of
// a device's folder, and the moves of stored photos they are made of.
#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <cerrno>

#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/sys.h"
#include "base/unicode.h"
#include "ingest/db.h"
#include "ingest/errors.h"
#include "ingest/files.h"
#include "ingest/library.h"
#include "ingest/names.h"

namespace ingest {
namespace {

// A rename that never replaces, tried again under the next free name when another
// file took the chosen one in the meantime.
base::Result<std::string> renameToFree(const std::string& from, std::string_view to) {
  constexpr int kTries = 16;
  for (int i = 0;; ++i) {
    QB_ASSIGN_OR_RETURN(std::string target, freeName(to));
    auto mv = base::RenameNoReplace(from, target);
    if (mv) return target;
    if (!base::IsExist(mv.error()) || i + 1 == kTries) return base::Fail(ioErr(mv.error()));
  }
}

// Renames a folder, failing rather than replacing anything at the new name.
base::Result<void> renameDir(const std::string& from, const std::string& to) {
#ifdef _WIN32
  // MoveFileExW without the replace flag fails on any existing name.
  return base::RenameNoReplace(from, to);
#else
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                1u /*RENAME_NOREPLACE*/) == 0) {
    return {};
  }
  const int e = errno;
  if (e != EINVAL && e != ENOSYS && e != ENOTSUP) {
    return base::Fail(base::LinkError("rename", from, to, e));
  }
  // Without the flag, rename(2) would only replace an empty folder; look first anyway.
  if (base::Exists(to)) return base::Fail(base::LinkError("rename", from, to, EEXIST));
  return base::Rename(from, to);
#endif
}

}  // namespace

std::string Library::photosPrefix() const {
  auto r = rel(photosRoot());
  if (!r || *r == ".") return {};
  return *r + "/";
}

movedFile Library::moveFile(std::string_view from, std::string_view to) const {
  auto src = full(from);
  if (!src) return {false, src.error()};
  auto dst = full(to);
  if (!dst) return {false, dst.error()};
  auto st = base::Lstat(*src);
  if (!st) {
    if (base::IsNotExist(st.error())) return {};
    return {false, ioErr(st.error())};
  }
  if (!S_ISREG(st->st_mode)) return {};
  if (auto m = mkdirAllSync(base::DirName(*dst), 0750); !m) return {false, ioErr(m.error())};
  auto target = renameToFree(*src, *dst);
  if (!target) return {false, target.error()};

  // The rows follow the file even when its new name could not be flushed: the file
  // has moved either way.
  base::Error err;
  if (auto s = base::SyncDir(base::DirName(*target)); !s) err = ioErr(s.error());
  auto now_at = rel(*target);
  if (!now_at) return {true, now_at.error()};
  if (auto u = db_->Exec("UPDATE items SET path = ? WHERE path = ?", *now_at, from); !u) {
    return {true, u.error()};
  }
  if (auto u = db_->Exec("UPDATE trash SET path = ? WHERE path = ?", *now_at, from); !u) {
    return {true, u.error()};
  }
  removeEmptyDirs(base::DirName(*src));
  return {true, err};
}

void Library::removeEmptyDirs(std::string_view dir) const {
  const std::string photos = base::CleanPath(photosRoot());
  std::string p = base::CleanPath(dir);
  while (p != photos) {
    if (!p.starts_with(photos + "/")) return;
    if (base::sys::rmdir(p.c_str()) != 0) return;
    p = base::DirName(p);
  }
}

base::Result<void> Library::mergeDir(std::string_view from, std::string_view into) const {
  std::vector<std::string> files;  // relative to from, in walk order
  base::Error walk_err;
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& dir,
                                                                         const std::string& sub) {
    if (walk_err) return;
    auto entries = base::ReadDir(dir);
    if (!entries) {
      walk_err = entries.error();
      return;
    }
    for (const auto& e : *entries) {
      const std::string rel_path = sub.empty() ? e.name : sub + "/" + e.name;
      if (e.is_dir()) {
        // The storage system's thumbnails and recycle bin stay where they are.
        if (isSystemDir(e.name)) continue;
        walk(base::JoinPath(dir, e.name), rel_path);
      } else if (e.is_regular() && !e.name.starts_with('.')) {
        files.push_back(rel_path);
      }
    }
  };
  walk(std::string(from), "");
  if (walk_err) return base::Fail(ioErr(walk_err));

  for (const std::string& f : files) {
    QB_ASSIGN_OR_RETURN(std::string old_stored, rel(base::JoinPath(from, f)));
    QB_ASSIGN_OR_RETURN(std::string new_stored, rel(base::JoinPath(into, f)));
    movedFile m = moveFile(old_stored, new_stored);
    if (m.Err) return base::Fail(m.Err);
  }
  (void)base::sys::rmdir(std::string(from).c_str());  // stays when something is left in it
  return {};
}

CountResult Library::Claim(std::string_view device_id, std::string_view folder_name,
                           const std::vector<std::string>& ids) const {
  std::string folder = FolderName(folder_name);
  if (folder.empty()) folder = "_";
  const std::string prefix = photosPrefix();

  // The first element of a loose photo's path is an album or a year; any of these
  // names is a device folder (or the trash) whose photos are not loose.
  std::set<std::string> known = {base::ToLower(folder), base::ToLower(kTrashDirName)};
  {
    auto rows = db_->Query("SELECT DISTINCT folder FROM items WHERE folder <> ''");
    if (!rows) return {0, rows.error()};
    for (;;) {
      auto more = rows->Next();
      if (!more) return {0, more.error()};
      if (!*more) break;
      std::string f;
      if (auto s = rows->Scan(f); !s) return {0, s.error()};
      known.insert(base::ToLower(f));
      known.insert(base::ToLower(FolderName(f)));  // the name its folder has on disk
    }
  }

  CountResult res;
  for (const std::string& id : ids) {
    auto row = getRow(*db_, id);
    if (!row) {
      if (base::Is(row.error(), errNoRow())) continue;
      res.Err = row.error();
      return res;
    }
    // A claim never takes an item from another device.
    if (!row->DeviceID.empty()) continue;
    if (auto u = db_->Exec("UPDATE items SET device_id = ?, folder = ? WHERE item_id = ?",
                           device_id, folder, id);
        !u) {
      res.Err = u.error();
      return res;
    }
    if (row->State != kStateStored || row->Path.empty() || !row->Path.starts_with(prefix)) {
      continue;
    }
    const std::string rest = row->Path.substr(prefix.size());
    const std::string first = rest.substr(0, rest.find('/'));
    if (known.contains(base::ToLower(first))) continue;
    auto held = db_->QueryRow("SELECT count(*) FROM trash WHERE path = ?", row->Path);
    if (!held) {
      res.Err = held.error();
      return res;
    }
    int64_t n = 0;
    if (auto s = held->Scan(n); !s) {
      res.Err = s.error();
      return res;
    }
    held->Close();
    if (n > 0) continue;  // a deletion is held or done: the photo stays where the trash expects it
    movedFile m = moveFile(row->Path, prefix + folder + "/" + rest);
    if (m.Moved) ++res.Count;
    if (m.Err) {
      res.Err = m.Err;
      return res;
    }
  }
  if (res.Count > 0) {
    log_.Info("photos rangées dans le dossier de l'appareil",
              {{"device_id", std::string(device_id)}, {"dossier", folder}, {"photos", res.Count}});
  }
  return res;
}

base::Result<void> Library::MoveFolder(std::string_view device_id, std::string_view old_name,
                                       std::string_view new_name) const {
  const std::string from_name = FolderName(old_name);
  const std::string to_name = FolderName(new_name);
  // Exact comparison: a change of letter case is a real rename.
  if (from_name == to_name) return {};
  QB_RETURN_IF_ERROR(dest_->Check());

  const std::string photos = photosRoot();
  const std::string from = base::JoinPath(photos, from_name);
  const std::string to = base::JoinPath(photos, to_name);
  bool existed = false;
  auto from_st = base::Lstat(from);
  if (!from_st && !base::IsNotExist(from_st.error())) return base::Fail(ioErr(from_st.error()));
  if (from_st) {
    existed = true;
    auto to_st = base::Lstat(to);
    if (to_st && !sameDir(from, *to_st)) {
      if (!S_ISDIR(to_st->st_mode)) {
        return base::Fail(base::Errorf("%w : %s", ErrFolderExists(), to));
      }
      // The paths were rewritten file by file as they moved.
      QB_RETURN_IF_ERROR(mergeDir(from, to));
      QB_RETURN_IF_ERROR(
          db_->Exec("UPDATE items SET folder = ? WHERE device_id = ?", to_name, device_id));
      return {};
    }
    if (!to_st && !base::IsNotExist(to_st.error())) return base::Fail(ioErr(to_st.error()));
    // The same folder under both names: only the letter case changes, which the
    // no-replace rename would refuse.
    auto mv = to_st ? base::Rename(from, to) : renameDir(from, to);
    if (!mv) return base::Fail(ioErr(mv.error()));
    // Best effort: after a power cut that loses the new name, the presence check
    // finds the photos under the old one by their content.
    (void)base::SyncDir(photos);
  }

  const std::string prefix = photosPrefix();
  const std::string old_prefix = prefix + from_name + "/";
  const std::string new_prefix = prefix + to_name + "/";
  const int64_t n = static_cast<int64_t>(base::RuneCount(old_prefix));
  QB_RETURN_IF_ERROR(db_->InTransaction(
      sqlitedb::TxMode::kImmediate, [&](sqlitedb::Transaction& tx) -> base::Result<void> {
        QB_RETURN_IF_ERROR(
            tx.Exec("UPDATE items SET folder = ? WHERE device_id = ?", to_name, device_id));
        if (!existed) return {};
        QB_RETURN_IF_ERROR(
            tx.Exec("UPDATE items SET path = ? || substr(path, ?) WHERE substr(path, 1, ?) = ?",
                    new_prefix, n + 1, n, old_prefix));
        QB_RETURN_IF_ERROR(
            tx.Exec("UPDATE trash SET path = ? || substr(path, ?) WHERE substr(path, 1, ?) = ?",
                    new_prefix, n + 1, n, old_prefix));
        return {};
      }));
  log_.Info("dossier de l'appareil renommé",
            {{"device_id", std::string(device_id)}, {"avant", from_name}, {"après", to_name}});
  return {};
}

}  // namespace ingest
