// The library record, stored paths, free names and the presence check.
#include "ingest/library.h"

#include <sys/stat.h>

#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/sys.h"
#include "i18n/i18n.h"
#include "ingest/db.h"
#include "ingest/errors.h"
#include "ingest/files.h"
#include "ingest/item.h"
#include "ingest/names.h"
#include "ingest/store.h"

namespace ingest {
namespace {

// A stored path names a file below the destination root: relative, not climbing out,
// and free of what Windows would read as a drive or a device (the same database may
// be read there after a restore).
bool validStored(std::string_view p) {
  if (!base::IsLocalPath(p)) return false;
  if (p.find(':') != std::string_view::npos || p.find('\0') != std::string_view::npos) {
    return false;
  }
  for (const std::string& elem : base::Split(p, "/")) {
    if (isReservedName(elem)) return false;
  }
  return true;
}

}  // namespace

bool holdsPhoto(const struct stat& st, const storedRow& row) {
  return S_ISREG(st.st_mode) && (row.size <= 0 || st.st_size == row.size);
}

bool isSystemDir(std::string_view name) {
  return name == "@eaDir" || name == "#recycle";
}

Library::Library(const sqlitedb::DB& db, std::shared_ptr<const Destination> dest,
                 std::function<base::Time()> now, logging::Logger log)
    : db_(&db), dest_(std::move(dest)), now_(std::move(now)), log_(std::move(log)) {
  if (!now_) now_ = [] { return base::Time::Now(); };
}

Library::Library(const Store& s)
    : Library(s.db(), s.config().Dest, s.config().Now, s.config().Logger) {}

Library::Library(Library&&) noexcept = default;
Library& Library::operator=(Library&&) noexcept = default;
Library::~Library() = default;

base::Result<void> Library::Close() {
  if (!owned_) return {};
  return owned_->Close();
}

base::Result<Library> OpenLibrary(std::string_view db_path, std::shared_ptr<const Destination> dest,
                                  logging::Logger log) {
  QB_ASSIGN_OR_RETURN(sqlitedb::DB db, openItemsDB(db_path));
  auto owned = std::make_unique<sqlitedb::DB>(std::move(db));
  Library lib(*owned, std::move(dest), nullptr, std::move(log));
  lib.owned_ = std::move(owned);
  return lib;
}

base::Result<std::string> Library::full(std::string_view stored) const {
  if (!validStored(stored)) {
    return base::Fail(i18n::Errorf("ingest: chemin enregistré invalide %q", std::string(stored)));
  }
  return base::JoinPath(dest_->Root, stored);
}

base::Result<std::string> Library::rel(std::string_view path) const {
  return base::RelPath(dest_->Root, path);
}

std::string Library::photosRoot() const {
  return PhotosRoot(dest_->Root);
}

std::string Library::trashRoot() const {
  return base::JoinPath(photosRoot(), kTrashDirName);
}

base::Result<std::optional<storedRow>> Library::stored(std::string_view item_id) const {
  auto rows = db_->QueryRow(
      "SELECT i.path, i.plain_sha256, i.plain_size, coalesce(t.state, ''), "
      "coalesce(t.trash_path, '') FROM items i LEFT JOIN trash t ON t.item_id = i.item_id "
      "WHERE i.item_id = ? AND i.state = ?",
      item_id, kStateStored);
  if (!rows) {
    if (base::Is(rows.error(), sqlitedb::ErrNoRows())) return std::optional<storedRow>();
    return base::Fail(rows.error());
  }
  storedRow r;
  QB_RETURN_IF_ERROR(rows->Scan(r.path, r.sha, r.size, r.trash, r.trashPath));
  return std::optional<storedRow>(std::move(r));
}

sizeIndex Library::indexBySize(const base::Context& ctx) const {
  sizeIndex idx;
  const std::string trash = trashRoot();
  // Unreadable folders are skipped: a photo found elsewhere is a bonus, and a folder
  // that cannot be read holds nothing this check could vouch for.
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    if (ctx.Done()) return;
    auto entries = base::ReadDir(dir);
    if (!entries) return;
    for (const auto& e : *entries) {
      if (ctx.Done()) return;
      if (e.name.starts_with('.')) continue;
      const std::string path = base::JoinPath(dir, e.name);
      if (e.is_dir()) {
        if (path == trash || isSystemDir(e.name)) continue;
        walk(path);
      } else if (e.is_regular()) {
        auto st = base::Lstat(path);
        if (!st || !S_ISREG(st->st_mode)) continue;
        idx.bySize[st->st_size].push_back(path);
      }
    }
  };
  walk(photosRoot());
  return idx;
}

std::string sizeIndex::find(const base::Context& ctx, int64_t size, std::string_view sha256) const {
  auto it = bySize.find(size);
  if (it == bySize.end()) return {};
  for (const std::string& path : it->second) {
    if (ctx.Done()) return {};
    auto same = fileHasHash(path, sha256);
    if (same && *same) return path;
  }
  return {};
}

base::Result<std::map<std::string, Presence>> Library::Check(const base::Context& ctx,
                                                             const std::vector<std::string>& ids,
                                                             bool verify) const {
  if (ids.size() > static_cast<size_t>(kMaxLibraryIDs)) {
    return base::Fail(i18n::Errorf("%w: plus de %d items", ErrInvalidAnnounce(), kMaxLibraryIDs));
  }
  QB_RETURN_IF_ERROR(dest_->Check());

  std::map<std::string, Presence> out;
  std::optional<sizeIndex> index;  // built at the first missing photo, for the whole call
  for (const std::string& id : ids) {
    QB_ASSIGN_OR_RETURN(std::optional<storedRow> row, stored(id));
    Presence& answer = out[id];
    if (!row) {
      answer = kUnknown;
      continue;
    }
    // A held deletion has not moved the file: it is judged like any stored photo.
    if (row->trash == kTrashStateTrashed) {
      answer = kTrashed;
      continue;
    }
    auto path = full(row->path);
    if (!path) {
      answer = kUnknown;
      continue;
    }
    auto st = base::Stat(*path);
    if (!st && !base::IsNotExist(st.error())) return base::Fail(ioErr(st.error()));
    // A file of another size at the photo's place is not the photo: another photo
    // may have been filed under the name the moved one left free.
    if (st && holdsPhoto(*st, *row)) {
      answer = kPresent;
      if (verify) {
        auto same = fileHasHash(*path, row->sha);
        if (!same) return base::Fail(ioErr(same.error()));
        if (!*same) answer = kUnknown;
      }
      continue;
    }
    // Items filed before sizes were recorded cannot be looked for.
    if (row->size <= 0) {
      answer = kUnknown;
      continue;
    }
    if (!index) index = indexBySize(ctx);
    const std::string found = index->find(ctx, row->size, row->sha);
    // A search cut short proves nothing: no photo may read as gone because of it.
    if (auto e = ctx.Err()) return base::Fail(e);
    if (found.empty()) {
      answer = kGone;
      continue;
    }
    QB_ASSIGN_OR_RETURN(std::string now_at, rel(found));
    // Only the rows of this content follow it: a photo filed since under the name it
    // left keeps its own path.
    QB_RETURN_IF_ERROR(db_->Exec("UPDATE items SET path = ? WHERE path = ? AND plain_sha256 = ?",
                                 now_at, row->path, row->sha));
    log_.Info("photo déplacée dans la destination, retrouvée",
              {{"avant", row->path}, {"après", now_at}});
    answer = kPresent;
  }
  return out;
}

base::Result<std::string> freeName(std::string_view path) {
  const std::string dir = base::DirName(path);
  const std::string name = base::BaseName(path);
  for (int n = 1; n <= kMaxNames; ++n) {
    std::string candidate = n == 1 ? std::string(path) : base::JoinPath(dir, withSuffix(name, n));
    auto st = base::Lstat(candidate);
    if (st) continue;
    if (base::IsNotExist(st.error())) return candidate;
    return base::Fail(ioErr(st.error()));
  }
  return base::Fail(i18n::Errorf("ingest: trop de fichiers nommés %s", name));
}

bool sameDir(std::string_view path, const struct stat& st) {
  auto other = base::Lstat(path);
  return other && base::sys::SameFile(*other, st);
}

}  // namespace ingest
