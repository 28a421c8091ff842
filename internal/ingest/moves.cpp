// Verified file moves, removal of emptied folders and the rewrite of stored paths
// after a folder move.
#include "ingest/moves.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/sys.h"
#include "base/unicode.h"
#include "i18n/i18n.h"
#include "ingest/files.h"
#include "ingest/library.h"
#include "ingest/names.h"

namespace ingest {
namespace {

constexpr size_t kCopyBuffer = 1 << 20;

std::function<void(const std::string&)>& afterCopyFlush() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return base::sys::SameFile(a, b);
}

// Removes src unless it has become the file at target (then it is the only copy).
base::Error removeSource(std::string_view src, const struct stat& src_st, std::string_view target) {
  auto now_st = base::Lstat(target);
  if (now_st && sameFile(*now_st, src_st)) return nullptr;
  auto rm = base::Remove(src);
  return rm ? nullptr : rm.error();
}

// The first name beside target (" (2)", " (3)", ...) that is free or already holds
// src's bytes: a move run again after an interruption finds the copy it made, instead
// of copying the photo once more under the next free name.
base::Result<std::string> freeOrSame(std::string_view src, const struct stat& src_st,
                                     std::string_view target) {
  const std::string dir = base::DirName(target);
  const std::string name = base::BaseName(target);
  for (int n = 2; n <= kMaxNames; ++n) {
    std::string candidate = base::JoinPath(dir, withSuffix(name, n));
    auto st = base::Lstat(candidate);
    if (!st) {
      if (base::IsNotExist(st.error())) return candidate;
      return base::Fail(st.error());
    }
    if (sameFile(*st, src_st)) return candidate;
    QB_ASSIGN_OR_RETURN(bool same, sameContent(src, src_st, candidate, *st));
    if (same) return candidate;
  }
  return base::Fail(i18n::Errorf("ingest: trop de fichiers nommés %s", name));
}

}  // namespace

void setAfterCopyFlushHook(std::function<void(const std::string&)> hook) {
  afterCopyFlush() = std::move(hook);
}

std::string tempCopyPath(std::string_view target) {
  return base::JoinPath(base::DirName(target),
                        "." + base::BaseName(target) + std::string(kCopySuffix));
}

base::Result<std::string> fileSHA256(std::string_view path) {
  QB_ASSIGN_OR_RETURN(base::Fd fd, base::OpenFile(path, O_RDONLY));
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  base::Sha256 h;
  for (;;) {
    QB_ASSIGN_OR_RETURN(size_t n,
                        base::ReadSome(fd.get(), std::span<char>(buf.get(), kCopyBuffer), path));
    if (n == 0) break;
    h.Update(std::string_view(buf.get(), n));
  }
  return h.FinalHex();
}

base::Result<bool> sameContent(std::string_view a, const struct stat& sa, std::string_view b,
                               const struct stat& sb) {
  if (!S_ISREG(sb.st_mode) || sb.st_size != sa.st_size) return false;
  QB_ASSIGN_OR_RETURN(std::string ha, fileSHA256(a));
  QB_ASSIGN_OR_RETURN(std::string hb, fileSHA256(b));
  return ha == hb;
}

base::Result<void> copyVerified(std::string_view src, std::string_view target,
                                const struct stat& st) {
  QB_ASSIGN_OR_RETURN(base::Fd in, base::OpenFile(src, O_RDONLY));
  const std::string tmp = tempCopyPath(target);
  // Never through a link left at the temporary name: that would write into
  // whatever file it points at.
  QB_ASSIGN_OR_RETURN(base::Fd out,
                      base::OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644));
  bool done = false;
  struct Cleanup {
    const std::string& path;
    bool& done;
    ~Cleanup() {
      if (!done) (void)base::Remove(path);
    }
  } cleanup{tmp, done};

  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  base::Sha256 h;
  for (;;) {
    QB_ASSIGN_OR_RETURN(size_t n,
                        base::ReadSome(in.get(), std::span<char>(buf.get(), kCopyBuffer), src));
    if (n == 0) break;
    std::string_view chunk(buf.get(), n);
    h.Update(chunk);
    QB_RETURN_IF_ERROR(base::WriteAll(out.get(), chunk, tmp));
  }
  QB_RETURN_IF_ERROR(base::Fsync(out.get(), tmp));
  QB_RETURN_IF_ERROR(out.Close());
  if (afterCopyFlush()) afterCopyFlush()(tmp);

  QB_ASSIGN_OR_RETURN(std::string on_disk, fileSHA256(tmp));
  if (on_disk != h.FinalHex()) {
    return base::Fail(
        i18n::Errorf("ingest: copie de %s abîmée (empreinte différente)", std::string(src)));
  }
  // From the file itself: struct stat holds whole seconds on Windows.
  auto times = base::GetFileTimes(src);
  const int64_t mtime = times ? times->mtime_ns : base::sys::MtimeNs(st);
  (void)base::SetFileTimes(tmp, mtime, mtime);
  QB_RETURN_IF_ERROR(base::RenameNoReplace(tmp, target));
  done = true;
  // The copy's name must be on disk before the caller removes the source.
  QB_RETURN_IF_ERROR(base::SyncDir(base::DirName(target)));
  return {};
}

MoveResult MoveFile(std::string_view src, std::string_view target_path, bool keep) {
  auto st = base::Lstat(src);
  if (!st) return {{}, st.error()};
  if (!S_ISREG(st->st_mode)) {
    return {{}, i18n::Errorf("ingest: %s n'est pas un fichier", std::string(src))};
  }
  std::string target(target_path);
  if (auto m = mkdirAllSync(base::DirName(target), 0750); !m) return {{}, m.error()};

  constexpr int kTries = 16;
  for (int i = 0;; ++i) {
    auto tst = base::Lstat(target);
    if (!tst && !base::IsNotExist(tst.error())) return {{}, tst.error()};
    if (tst) {
      // The source itself under another name: there is nothing to move, and removing
      // "the source" would remove the only copy.
      if (sameFile(*st, *tst)) return {target, nullptr};
      auto same = sameContent(src, *st, target, *tst);
      if (!same) return {{}, same.error()};
      if (*same) {
        if (keep) return {target, nullptr};
        return {target, removeSource(src, *st, target)};
      }
      auto free = freeOrSame(src, *st, target);
      if (!free) return {{}, free.error()};
      target = std::move(*free);
      continue;  // examined again: free, or holding these bytes already
    }

    if (!keep) {
      auto mv = base::RenameNoReplace(src, target);
      if (mv) {
        (void)base::SyncDir(base::DirName(target));
        return {target, nullptr};
      }
      // Taken since it was examined: look at the new occupant as a target again.
      if (base::IsExist(mv.error()) && i + 1 < kTries) continue;
    }
    auto cp = copyVerified(src, target, *st);
    if (!cp) {
      if (base::IsExist(cp.error()) && i + 1 < kTries) continue;
      return {{}, cp.error()};
    }
    if (keep) return {target, nullptr};
    return {target, removeSource(src, *st, target)};
  }
}

void RemoveEmptyDirs(std::string_view root, bool spare_root) {
  std::vector<std::string> dirs;  // each folder before its contents, root first
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    dirs.push_back(dir);
    auto entries = base::ReadDir(dir);
    if (!entries) return;
    for (const auto& e : *entries) {
      if (e.is_dir()) walk(base::JoinPath(dir, e.name));
    }
  };
  auto st = base::Lstat(root);
  if (!st || !S_ISDIR(st->st_mode)) return;
  walk(std::string(root));
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    if (spare_root && it + 1 == dirs.rend()) continue;
    (void)base::sys::rmdir(it->c_str());  // a folder that still holds something stays
  }
}

base::Result<void> Library::Rebase(std::string_view old_prefix, std::string_view new_prefix,
                                   const std::map<std::string, std::string>& renamed) const {
  QB_ASSIGN_OR_RETURN(sqlitedb::Transaction tx, db_->Begin(sqlitedb::TxMode::kImmediate));
  const int64_t n = static_cast<int64_t>(base::RuneCount(old_prefix));
  const std::string np(new_prefix);
  const std::string op(old_prefix);
  QB_RETURN_IF_ERROR(tx.Exec(
      "UPDATE items SET path = ? || substr(path, ?) WHERE path <> '' AND substr(path, 1, ?) = ?",
      np, n + 1, n, op));
  QB_RETURN_IF_ERROR(tx.Exec(
      "UPDATE trash SET path = ? || substr(path, ?) WHERE path <> '' AND substr(path, 1, ?) = ?",
      np, n + 1, n, op));
  QB_RETURN_IF_ERROR(
      tx.Exec("UPDATE trash SET trash_path = ? || substr(trash_path, ?) WHERE trash_path <> '' "
              "AND substr(trash_path, 1, ?) = ?",
              np, n + 1, n, op));

  // The new names all apply at once: a file renamed to the old name of another one
  // ("a.jpg" -> "a (2).jpg" while "a (2).jpg" -> "a (3).jpg") must not drag that
  // one's rows along. Each old path first goes to a place holder no stored path can
  // be (stored paths never begin with "/"), then to its new path.
  auto exec3 = [&](const std::string& to, const std::string& from) -> base::Result<void> {
    QB_RETURN_IF_ERROR(tx.Exec("UPDATE items SET path = ? WHERE path = ?", to, from));
    QB_RETURN_IF_ERROR(tx.Exec("UPDATE trash SET path = ? WHERE path = ?", to, from));
    QB_RETURN_IF_ERROR(tx.Exec("UPDATE trash SET trash_path = ? WHERE trash_path = ?", to, from));
    return {};
  };
  auto holder = [](size_t i) { return base::Sprintf("/\x01rebase/%d", i); };
  size_t i = 0;
  for (const auto& [from, to] : renamed) {
    QB_RETURN_IF_ERROR(exec3(holder(i++), np + from));
  }
  i = 0;
  for (const auto& [from, to] : renamed) {
    QB_RETURN_IF_ERROR(exec3(np + to, holder(i++)));
  }
  return tx.Commit();
}

}  // namespace ingest
