// File and folder names that are safe on Windows and on the storage boxes, made from
// the names people and phones choose, and the numbered variants of a taken name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ingest {

// The trash folder in the photos folder, and the one name a device folder may not take.
inline constexpr std::string_view kTrashDirName = "Supprimées du téléphone";
// Appended to a device folder name that would be the trash folder's.
inline constexpr std::string_view kPhoneSuffix = " (téléphone)";

// The file name a phone sent, made safe: never empty, at most 180 bytes, no character
// Windows refuses, no leading dot, no device name (CON, NUL, COM1 ...).
std::string SanitizeName(std::string_view name);
// One folder-name element made safe (never empty, at most 181 bytes).
std::string sanitizeDirName(std::string_view name);
// The safe folder names of an album path ("/" between elements); none for "".
// Empty, "." and ".." elements become "_", so no element names the current or
// parent folder.
std::vector<std::string> albumDirs(std::string_view album);
// A device's folder name: trimmed, made safe, and kept apart from the trash folder.
std::string FolderName(std::string_view name);
// name with kPhoneSuffix when it equals the trash folder's name ignoring case.
std::string avoidTrashName(std::string name);

// s cut to at most n bytes on a character boundary, then stripped of trailing dots and
// spaces; s itself when it already fits; "" when n < 1.
std::string truncateUTF8(std::string_view s, int n);
// The highest n tried for a taken name before giving up.
inline constexpr int kMaxNames = 99999;
// The name with " (n)" before its extension: "IMG (2).jpg", "archive.tar (3).gz".
std::string withSuffix(std::string_view name, int n);

// True when Windows treats the name as a device (CON, PRN, AUX, NUL, COM1-9,
// LPT1-9): judged, as Windows does, on the part before the first dot with trailing
// spaces removed, so "nul.tar.gz" and "con .jpg" are devices too.
bool isReservedName(std::string_view name);

}  // namespace ingest
