// Moving files when a profile's photos go to another folder or disk: a move that
// never overwrites a different file and checks every copy by its SHA-256 before the
// source goes, and the removal of the folders a move leaves empty. The rewrite of the
// stored paths that follows is Library::Rebase (library.h).
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ingest {

// A copy under way lies beside its target as "." + target name + this suffix; a walk
// of a photos folder passes such files over.
inline constexpr std::string_view kCopySuffix = ".quillbrook-copie";

// The path finally used (empty when nothing was placed) and the failure, if any. A
// failure to remove the source after the target is in place comes with the path.
struct MoveResult {
  std::string Path;
  base::Error Err;
};

// Moves (keep false) or copies (keep true) the regular file src to target, or to a
// free name beside target when a different file is there ("a (2).jpg"). A target
// with the same bytes is reused and nothing is written. A move is a rename when
// possible, else a verified copy followed by the removal of src; a source that is the
// target itself (another spelling, a hard link, a bind mount) is never removed.
MoveResult MoveFile(std::string_view src, std::string_view target, bool keep);

// Removes every empty folder of the tree under root (not following links), the
// deepest first, so that a folder whose sub-folders all went goes too; root itself
// stays when spare_root is set.
void RemoveEmptyDirs(std::string_view root, bool spare_root);

// Whether the file b (described by sb) holds the same bytes as a (described by sa).
// A b that is not a regular file, or of another size, differs without being read.
base::Result<bool> sameContent(std::string_view a, const struct stat& sa, std::string_view b,
                               const struct stat& sb);
// The SHA-256 of a file's whole content, 64 lower-case hex digits.
base::Result<std::string> fileSHA256(std::string_view path);
// Copies src (described by st) to target, which must not exist, through a temporary
// copy beside it whose content is read back from the disk and compared with what was
// read from src before it takes the target's name. The copy keeps src's modification
// time (as both its times). On failure nothing is left behind.
base::Result<void> copyVerified(std::string_view src, std::string_view target,
                                const struct stat& st);
// The temporary copy of target.
std::string tempCopyPath(std::string_view target);

// Tests only: called with the temporary copy's path once it is flushed, before it is
// read back (a test damages it there). Empty in the program.
void setAfterCopyFlushHook(std::function<void(const std::string&)> hook);

}  // namespace ingest
