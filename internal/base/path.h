// Slash-separated path helpers with Go's path/filepath rules on Unix.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Lexical clean-up: removes "." and "x/..", repeated slashes and a trailing slash;
// "" gives ".".
std::string CleanPath(std::string_view p);
// Clean of the non-empty elements joined by "/"; "" when all are empty.
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c,
                     std::string_view d);
// The last element ("." for "", "/" for only slashes).
std::string BaseName(std::string_view p);
// All but the last element, cleaned.
std::string DirName(std::string_view p);
// The extension of the last element, dot included ("" when none).
std::string_view Ext(std::string_view p);
bool IsAbsPath(std::string_view p);
// p made absolute against the working directory, cleaned.
Result<std::string> AbsPath(std::string_view p);
// A path from base to target, lexically (filepath.Rel); an error when none exists.
Result<std::string> RelPath(std::string_view base, std::string_view target);
// True when p is local (filepath.IsLocal): relative, not "..", no ".." element escaping.
bool IsLocalPath(std::string_view p);

}  // namespace base
