// The photos already filed for one profile: how stored paths map to files, the
// presence check phones rely on before they free their own space, device folders
// and claims (claims.cpp), the trash with its hold on mass deletions (trash.cpp) and
// the path rewrite after a folder move (moves.cpp).
//
// Every answer of Check is a promise to a phone that may delete its own copy on the
// strength of it: "present" is said only for a regular file of the photo's size at
// its stored place, or for a file found elsewhere with the photo's size and SHA-256.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "ingest/destination.h"
#include "ingest/trash.h"
#include "logging/logging.h"
#include "sqlitedb/sqlitedb.h"

namespace ingest {

class Store;

// The answer of a presence check for one item.
using Presence = std::string;
inline constexpr std::string_view kPresent = "present";
inline constexpr std::string_view kTrashed = "trashed";
inline constexpr std::string_view kGone = "gone";
inline constexpr std::string_view kUnknown = "unknown";

// The most identifiers one presence check or trash request may name.
inline constexpr int kMaxLibraryIDs = 1000;

// A stored item with its trash row, as `Library::stored` reads it.
struct storedRow {
  std::string path;       // relative to the destination root, "/"
  std::string sha;        // SHA-256 of the content
  int64_t size = 0;       // content size; 0 for items filed before sizes were kept
  std::string trash;      // kTrashPending, kTrashTrashed or "" (no trash row)
  std::string trashPath;  // stored path inside the trash folder; "" when none
};

// Every regular file of the photos folder by size, each list in walk order.
struct sizeIndex {
  std::unordered_map<int64_t, std::vector<std::string>> bySize;  // full paths

  // The first file of that size whose content has that SHA-256; "" when none (a file
  // that cannot be read is passed over, and "" once ctx has ended).
  std::string find(const base::Context& ctx, int64_t size, std::string_view sha256) const;
};

// How many photos an operation handled before it stopped, and why it stopped (none
// when it finished).
struct CountResult {
  int Count = 0;
  base::Error Err;
};

// The outcome of moving one stored photo: whether the file moved, and the failure if
// any (a failure after the move comes with Moved set).
struct movedFile {
  bool Moved = false;
  base::Error Err;
};

class Library {
 public:
  // Shares a database handle that the caller keeps open for the library's lifetime.
  Library(const sqlitedb::DB& db, std::shared_ptr<const Destination> dest,
          std::function<base::Time()> now, logging::Logger log);
  // Shares the store's database handle, destination, clock and logger; must not
  // outlive the store.
  explicit Library(const Store& s);
  Library(Library&&) noexcept;
  Library& operator=(Library&&) noexcept;
  ~Library();

  // Closes the database when the library opened it itself; otherwise does nothing.
  base::Result<void> Close();

  // For each identifier, whether its photo is still here. A photo the user moved
  // inside the photos folder is found again by size and SHA-256 and its new place
  // recorded. With verify, a file at its place must also have the photo's content.
  // Fails, answering nothing, when the destination is unavailable (so that a
  // missing disk never reads as missing photos). Looking for moved photos walks the
  // whole photos folder and reads the files of their sizes: once ctx ends, it stops and
  // Check fails with ctx's error.
  base::Result<std::map<std::string, Presence>> Check(const base::Context& ctx,
                                                      const std::vector<std::string>& ids,
                                                      bool verify) const;

  // Device folders (claims.cpp).
  // Gives the items without a device to this device, and moves those that lie loose
  // in the photos folder into its folder, with their album and dated folders.
  CountResult Claim(std::string_view device_id, std::string_view folder,
                    const std::vector<std::string>& ids) const;
  // Renames a device folder on disk (or merges it into an existing folder of the new
  // name) and rewrites the device's folder name and every stored path below it.
  base::Result<void> MoveFolder(std::string_view device_id, std::string_view old_name,
                                std::string_view new_name) const;

  // Trash (trash.cpp).
  // Moves the photos a phone deleted into the trash folder, or holds the whole
  // request for the user's confirmation when it looks like a mass deletion.
  TrashResult Trash(std::string_view device_id, const std::vector<std::string>& ids) const;
  // Every trash row, newest first, then by path.
  base::Result<std::vector<TrashEntry>> TrashList() const;
  // Confirms (moves every held photo into the trash) or refuses (forgets every held
  // deletion, the photos stay) the held deletions.
  CountResult ConfirmPending(bool confirm) const;
  // Puts one photo (by identifier) or every photo ("all") back from the trash, or
  // cancels its held deletion.
  CountResult Restore(std::string_view item_id) const;
  // Deletes the photos trashed longer ago than retention (everything trashed for a
  // retention of zero). Nothing happens while the destination is unavailable.
  CountResult Purge(base::Duration retention) const;

  // Rewrites every stored path after the photos moved to another folder (moves.cpp):
  // old_prefix is replaced by new_prefix, then each file the move placed under
  // another name gets it (renamed: old relative path -> new relative path, both
  // relative to the photos folder). All or nothing.
  base::Result<void> Rebase(std::string_view old_prefix, std::string_view new_prefix,
                            const std::map<std::string, std::string>& renamed) const;

  // ---- shared by the operations above -----------------------------------------

  // A stored path as a file path under the destination root; a path that is not
  // local fails with "ingest: chemin enregistré invalide %q".
  base::Result<std::string> full(std::string_view stored) const;
  // A file path as a stored path (relative to the destination root, "/").
  base::Result<std::string> rel(std::string_view path) const;
  std::string photosRoot() const;
  std::string trashRoot() const;
  // The stored item with that identifier and its trash row; nullopt when the item is
  // not a stored item.
  base::Result<std::optional<storedRow>> stored(std::string_view item_id) const;
  // The files of the photos folder by size (hidden folders, the trash folder and the
  // storage system's own folders left out). Unreadable folders are passed over, so
  // this never fails.
  // Incomplete once ctx has ended.
  sizeIndex indexBySize(const base::Context& ctx) const;

  // Stored form of the photos folder followed by "/"; "" when the photos folder is
  // the root or has no relative form.
  std::string photosPrefix() const;
  // Moves one stored photo to a free name at another stored path and records it.
  movedFile moveFile(std::string_view from, std::string_view to) const;
  // Removes dir and its parents while they are empty, up to the photos folder.
  void removeEmptyDirs(std::string_view dir) const;
  // Moves every photo of one folder into another, side by side with its files.
  base::Result<void> mergeDir(std::string_view from, std::string_view into) const;
  // Moves one photo into the trash folder and records it "trashed" (a photo that has
  // vanished loses its trash row instead).
  base::Result<void> moveToTrash(std::string_view item_id, std::string_view stored_path) const;
  // Whether a move into the trash, interrupted after its rename, left the photo at its
  // recorded target (then *at); file is the photo's stored place.
  base::Result<bool> movedBefore(std::string_view item_id, const std::string& file,
                                 std::string* at) const;
  // Finishes the moves into the trash that were interrupted (by a crash or a failure).
  base::Result<void> finishTrashMoves() const;
  // Removes the empty folders of the trash, the trash folder itself included.
  void removeEmptyTrashDirs() const;
  // Whether another stored item of the same content still uses the file of row
  // (item_id's): one outside `leaving` whose photo is not in the trash folder. Such a
  // file must stay where it is, or that item would read "gone".
  base::Result<bool> fileInUse(std::string_view item_id, const storedRow& row,
                               const std::set<std::string>& leaving) const;

  const sqlitedb::DB& db() const { return *db_; }
  const Destination& dest() const { return *dest_; }
  const logging::Logger& log() const { return log_; }

 private:
  friend base::Result<Library> OpenLibrary(std::string_view, std::shared_ptr<const Destination>,
                                           logging::Logger);
  base::Time now() const { return now_(); }

  std::unique_ptr<sqlitedb::DB> owned_;  // set when the library opened the database
  const sqlitedb::DB* db_ = nullptr;
  std::shared_ptr<const Destination> dest_;
  std::function<base::Time()> now_;
  logging::Logger log_;
};

// Opens an items database (which must be in an existing folder) as a library of its
// own, on the system clock. The default logger discards everything.
base::Result<Library> OpenLibrary(std::string_view db_path, std::shared_ptr<const Destination> dest,
                                  logging::Logger log = {});

// The store's trash purge, for WorkerOptions::PurgeTrash: Purge of the store's library
// with the retention the worker passes; the store must outlive it.
std::function<base::Result<void>(base::Duration retention)> TrashPurge(const Store& s);

// path itself when nothing is there, else the first of "name (2).ext" ...
// "name (99999).ext" beside it that is free. Reserves nothing: a name is free only
// at the moment it is examined.
base::Result<std::string> freeName(std::string_view path);

// Whether the file st describes (links followed) can be the photo of row: a regular
// file of the photo's size, of any size for items filed before sizes were kept. Once
// the photo left its place, another photo may have been filed under the same name.
bool holdsPhoto(const struct stat& st, const storedRow& row);

// Folders a storage system keeps inside shared folders: Synology's thumbnails
// ("@eaDir") and a share's recycle bin ("#recycle"). Neither holds the user's photos:
// a photo deleted into the recycle bin is deleted.
bool isSystemDir(std::string_view name);

// Whether path (not followed when a link) is the file st describes (same volume and
// file index).
bool sameDir(std::string_view path, const struct stat& st);

}  // namespace ingest
