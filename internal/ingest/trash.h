// The records of the trash: one listed trash row, the counts of a trash request, the
// row states, and the rule that holds a mass deletion for the user's confirmation.
// The operations themselves are members of Library (library.h, trash.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace ingest {

// The states of a trash row: held (the file has not moved), and trashed (the file is
// in the trash folder).
inline constexpr std::string_view kTrashStatePending = "pending";
inline constexpr std::string_view kTrashStateTrashed = "trashed";

inline constexpr int kHoldAlways = 50;  // more deletions than this at once are always held
inline constexpr int kHoldFrom = 10;    // from this many, held when they are over a fifth

// Whether a request that deletes n photos out of total stored ones (the n included)
// is held: more than 50 at once, or at least 10 that are more than a fifth of all.
bool holdDeletion(int64_t n, int64_t total);

// One trash row as listed. Sent as JSON under the field names (see to_json).
struct TrashEntry {
  std::string ItemID;
  std::string DeviceID;   // the device that reported the deletion
  std::string Path;       // stored path before trashing
  std::string TrashPath;  // stored path in the trash folder; "" while pending
  bool Pending = false;
  base::Time CreatedAt;  // local time zone
  base::Time TrashedAt;  // local time zone; the zero time while pending

  friend bool operator==(const TrashEntry&, const TrashEntry&) = default;
};

// The counts of one trash request, and why it stopped early (none when it finished).
struct TrashResult {
  int Trashed = 0;  // moved into the trash folder
  int Pending = 0;  // held for confirmation
  int Skipped = 0;  // not taken: unknown, not stored, already in the trash, invalid
                    // path, file missing, or a file another photo still uses
  base::Error Err;
};

// {"ItemID": ..., "DeviceID": ..., "Path": ..., "TrashPath": ..., "Pending": ...,
//  "CreatedAt": RFC 3339, "TrashedAt": RFC 3339 (the zero time as
//  "0001-01-01T00:00:00Z")}.
void to_json(nlohmann::ordered_json& j, const TrashEntry& e);
// The reverse of to_json; missing keys keep their zero values.
base::Result<TrashEntry> ParseTrashEntry(const nlohmann::ordered_json& j);

}  // namespace ingest
