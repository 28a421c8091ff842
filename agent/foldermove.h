// Moving a profile's photos to another folder or disk while the agent runs. A face
// records the job (MoveTo of the controller) and restarts the agent; at its next start
// the agent keeps the profile's store closed and carries the job out as a task of its
// run: it moves every file, rewrites the stored paths, switches the profile to the new
// folder, cleans the old one and restarts again. The record in the state folder
// (movejob.h) says at every step how far it went, so that a stop or a crash at any
// point is taken up at the next start without losing or duplicating a photo.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/movejob.h"
#include "agent/runagent.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "config/config.h"
#include "logging/logging.h"
#include "platform/paths.h"

namespace agent {

// The margin of free space a move to another disk must leave besides the photos.
inline constexpr uint64_t kMoveSpareBytes = uint64_t{1} << 30;

// True when path is folder or lies below it (letter case ignored only where the file
// system ignores it).
bool inside(std::string_view path, std::string_view folder);
// The cleaned path or its nearest ancestor that exists as a folder; the volume root
// when none does (returned even when it does not exist).
std::string existingAncestor(std::string_view path);
// The drive ("C:") or server share ("\\srv\share") a Windows path begins with; "" for
// a path without one. volumeName applies it where paths have volumes (Windows) and is
// "" elsewhere.
std::string windowsVolumeName(std::string_view path);
std::string volumeName(std::string_view path);
// Whether a and b (or their nearest existing ancestors) lie on one volume, so that a
// file moves by a rename: the same file system (device number) here, the same drive
// or share on Windows.
bool sameVolume(std::string_view a, std::string_view b);
// The stored form of the photos folder under root: "" when it is root itself, else its
// relative path with "/" separators and a trailing "/".
std::string relPrefix(std::string_view root, std::string_view photos);

// Calls visit for every file that belongs to the photos under folder: regular files,
// outside the work folder, the storage system's and Windows' own folders, and without
// the marker, copy and write-proof temporaries. rel is relative to folder with "/".
// Entries that cannot be read are passed over; the folder itself failing to list, or
// visit failing, ends the walk with that error.
using photoVisit = std::function<base::Result<void>(const std::string& path, const std::string& rel,
                                                    const struct stat& st)>;
base::Result<void> walkPhotos(std::string_view folder, const photoVisit& visit);

struct photoCount {
  int64_t files = 0;
  int64_t bytes = 0;
};
// What walkPhotos visits under folder (what was counted before a failure).
photoCount photosSize(std::string_view folder);

// How one run of a job ended.
enum class moveOutcome {
  kFinished,  // the profile names the new folder; the record reads "terminé"
  kFailed,    // stopped by an error; the profile keeps its old folder; "erreur"
  kStopped,   // the context ended; "en cours" with the progress so far
  // The files are in place and the stored paths rewritten, but the configuration could
  // not be saved: "en cours" with the error, finished at the next start.
  kWaiting,
};

// Carries out one run of a recorded job for its profile (the record is read by the
// caller and kept up to date here, in job and on disk). Runs to the end unless ctx ends.
moveOutcome moveProfile(const base::Context& ctx, const platform::Paths& p, moveJob& job,
                        const logging::Logger& log);
// moveProfile as a task of the running agent: asks for a restart once the profile can
// be opened again (finished or failed).
void runMove(const base::Context& ctx, const platform::Paths& p, const moveJob& job,
             const logging::Logger& log, const restartFunc& restart);
// The jobs in progress, main profile first, each with its runMove task. Records that
// cannot be read are passed over.
base::Result<std::vector<pendingMove>> pendingMoves(const platform::Paths& p,
                                                    const config::Config& cfg,
                                                    const logging::Logger& log);

// The move command.
int cmdMove(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);

// Tests only: called at the points of a run ("file" after each file, "rebased" once
// the stored paths are rewritten but before the record says so, "switched" once the
// profile names the new folder) with the job as it stands. Empty in the program.
void setMoveHook(std::function<void(std::string_view point, const moveJob& job)> hook);

}  // namespace agent
