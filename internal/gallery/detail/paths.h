// Path rules of the gallery: which relative paths are hidden, which a caller may name,
// and the order of folders in a listing.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"

namespace gallery::detail {

// The trash folder's name: byte for byte, but in any case on Windows, whose file
// systems take every casing of the name for the trash folder itself.
bool TrashName(std::string_view name);
// True when the first part of the "/"-separated path is the trash folder (TrashName)
// or when any part begins with ".".
bool HiddenPath(std::string_view rel);
// A relative path that stays inside its start: not empty, not absolute, no colon (no
// drive), no reserved device name, no ".." escaping once cleaned.
bool LocalPath(std::string_view rel);
// Folder order: names that read as integers first, larger first; then day names
// ("2024-05-03") newest first; then every other name by its lower-case form. Ranking
// the kinds keeps this a strict weak ordering whatever the names.
bool FolderLess(std::string_view a, std::string_view b);
// Exactly 10 bytes with "-" as the 5th and 8th.
bool IsDay(std::string_view name);

// Whether OpenWithoutLinks can succeed here.
#if defined(__linux__)
inline constexpr bool kOpenInOneCall = true;
#else
inline constexpr bool kOpenInOneCall = false;
#endif

// Opens rel under the folder dirfd for reading in one call, never following a link nor
// leaving the folder (through "..", an absolute path or a mount's magic links), and
// without waiting for a writer when it names a pipe. The failure carries the system's
// error: ELOOP for a link met on the way, EXDEV for a way out of the folder, ENOSYS or
// EPERM where the system cannot resolve this way.
base::Result<base::Fd> OpenBeneath(int dirfd, std::string_view rel);
// Opens path (relative to the working folder, or absolute) the same way in one call,
// following no link anywhere on it, the folders it starts with included; it does not
// keep to any folder, so the caller must know path cannot climb out of the one it
// means. ELOOP for a link met on the way; ENOSYS or EPERM as above.
base::Result<base::Fd> OpenWithoutLinks(const std::string& path);

}  // namespace gallery::detail
