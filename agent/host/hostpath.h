// Paths as this system writes them: backslashes on Windows, slashes elsewhere.
#pragma once

#include <string>
#include <string_view>

namespace agent {

// Whether this system's file names compare without regard to case.
#if defined(_WIN32)
inline constexpr bool kIgnoreCase = true;
#else
inline constexpr bool kIgnoreCase = false;
#endif

// A path written with this system's separator only (a Windows path read with "/").
std::string hostPath(std::string_view path);
// dir and name joined by this system's separator (none added after a trailing one).
std::string joinHostPath(std::string_view dir, std::string_view name);
// The file `name` in the folder of the program path `exe`.
std::string besideProgram(std::string_view exe, std::string_view name);

}  // namespace agent
