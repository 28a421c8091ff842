// A destination: the folder one profile's photos are filed into, the marker file that
// names its owner, and the fixed layout beneath it (photos folder, hidden work folder
// with the staging area, dated folders).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace ingest {

inline constexpr std::string_view kMarkerName = ".quillbrook-volume";
inline constexpr std::string_view kWorkDirName = ".quillbrook";
inline constexpr std::string_view kStagingDirName = "staging";
inline constexpr std::string_view kStagingSuffix = ".age.part";

// What a marker file says.
struct marker {
  std::string AgentID;   // "agent_id"
  base::Time CreatedAt;  // "created_at", UTC
};

// A destination root and the owner its marker must name (the owning profile's
// identifier; the main profile's is the agent identifier). Never changed once made;
// shared by a profile's store and its library operations.
struct Destination {
  std::string Root;     // absolute
  std::string AgentID;  // owner

  // Succeeds only when the marker exists, can be read and names AgentID. Read afresh
  // at every call, so a change of disk is seen by the next operation. Every failure
  // wraps ErrDestinationUnavailable.
  base::Result<void> Check() const;
  // The marker of Root; a missing file gives the system's not-exist error.
  base::Result<marker> readMarker() const;

  // Root/.quillbrook/staging, and the staging file of one item in it.
  std::string stagingDir() const;
  std::string stagingPath(std::string_view item_id) const;
  // The folder a photo taken at `taken` is filed in: the photos folder, the device
  // folder (when folder is not empty), the album's folders, the year, then the date
  // (year-month-day), both in taken's own offset. Creates nothing.
  std::string datedDir(std::string_view folder, std::string_view album,
                       const base::Time& taken) const;
};

// Makes a folder (created with its parents when missing; its parent must exist) the
// destination of owner. A folder already marked for owner is returned as it is. A
// folder marked for someone else, or with an unreadable marker, is refused unless
// force is set, which writes a new marker for owner.
base::Result<Destination> InitDestination(std::string_view dir, std::string_view owner, bool force);
// The owner named by the marker of a folder.
base::Result<std::string> MarkerOwner(std::string_view dir);
// Gives a folder marked for old_owner to new_owner (after a key restore changed the
// agent identifier). False, and no error, when the folder is not marked for old_owner.
base::Result<bool> RewriteMarker(std::string_view dir, std::string_view old_owner,
                                 std::string_view new_owner);

// The folder photos are filed in under a destination root: the root itself when it,
// or its parent, has a photos-folder name; else its "QuillBrook" folder when there is
// one (older destinations); else its "Fernhollow" folder. Creates nothing.
std::string PhotosRoot(std::string_view root);
// QuillBrook, Fernhollow or FernHollow, ignoring case.
bool IsPhotosDirName(std::string_view name);

// Replaces path with data through a flushed temporary sibling of its own (two writers
// never share one) and a rename, then flushes the folder. Mode 0600.
base::Result<void> writeFileSync(std::string_view path, std::string_view data);

}  // namespace ingest
