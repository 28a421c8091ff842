// A profile's folder move, recorded in the state folder as "deplacement-<profile>.json"
// so that it survives restarts.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "platform/paths.h"

namespace agent {

inline constexpr std::string_view kMoveRunning = "en cours";
inline constexpr std::string_view kMoveFailed = "erreur";
inline constexpr std::string_view kMoveDone = "terminé";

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

  // DoneBytes * 100 / Bytes, truncated; 0 when Bytes is not positive.
  int64_t Percent() const { return Bytes > 0 ? DoneBytes * 100 / Bytes : 0; }
  bool Running() const { return State == kMoveRunning; }
  friend bool operator==(const moveJob&, const moveJob&) = default;
};

// The record's path in the state folder.
std::string moveJobPath(const platform::Paths& p, std::string_view profileID);
// Reads the record; a missing one is the read error unchanged (base::ErrNotExist).
base::Result<moveJob> loadMoveJob(const platform::Paths& p, std::string_view profileID);
base::Result<void> saveMoveJob(const platform::Paths& p, const moveJob& job);

}  // namespace agent
