// A profile's folder move, recorded in the state folder as "deplacement-<profile>.json"
// so that it survives restarts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "platform/paths.h"

namespace agent {

inline constexpr std::string_view kMoveRunning = "en cours";
inline constexpr std::string_view kMoveFailed = "erreur";
inline constexpr std::string_view kMoveDone = "terminé";

// The stored path that tells whether a move's rewrite of the item database has been
// applied: one that the rewrite changes, as it reads before and after. It is recorded
// before the rewrite, so that a run that resumes after a crash neither applies the
// rewrite twice (the new prefix would be added again) nor skips it. An empty Table:
// the rewrite changes no stored path, and applying it again changes nothing either.
struct moveRebase {
  std::string Table;   // "table": "items" or "trash"
  std::string Column;  // "column": "path" or "trash_path"
  std::string ItemID;  // "item_id"
  std::string Before;  // "before"
  std::string After;   // "after"
  bool Done = false;   // "done": the rewrite has been committed
  friend bool operator==(const moveRebase&, const moveRebase&) = default;
};

struct moveJob {
  std::string Profile;                         // "profile"
  std::string From;                            // "from": cleaned
  std::string To;                              // "to": absolute and cleaned
  bool DeleteOld = false;                      // "delete_old"
  std::string State;                           // "state": kMoveRunning, kMoveFailed, kMoveDone
  int64_t Files = 0;                           // "files"
  int64_t Done = 0;                            // "done"
  int64_t Bytes = 0;                           // "bytes"
  int64_t DoneBytes = 0;                       // "done_bytes"
  std::string Err;                             // "error", omitted when empty
  std::map<std::string, std::string> Renamed;  // "renamed", omitted when empty
  base::Time Started;                          // "started"
  base::Time Finished;                         // "finished", omitted when zero
  std::optional<moveRebase> Rebase;            // "rebase", omitted when absent

  // DoneBytes * 100 / Bytes, truncated; 0 when Bytes is not positive.
  int64_t Percent() const { return Bytes > 0 ? DoneBytes * 100 / Bytes : 0; }
  bool Running() const { return State == kMoveRunning; }
  friend bool operator==(const moveJob&, const moveJob&) = default;
};

// The record's path in the state folder.
std::string moveJobPath(const platform::Paths& p, std::string_view profileID);
// Reads the record; a missing one is the read error unchanged (base::ErrNotExist).
base::Result<moveJob> loadMoveJob(const platform::Paths& p, std::string_view profileID);
// Replaces the record through a flushed temporary file of its own and a rename, then
// flushes the folder (owner-only, 0600): a crash or a reader in another process sees
// the old record or the new one, whole. Creates no folder.
base::Result<void> saveMoveJob(const platform::Paths& p, const moveJob& job);

// The record as the file holds it, and back.
base::Json moveJobJSON(const moveJob& job);
base::Result<moveJob> parseMoveJob(const base::Json& j);

}  // namespace agent
