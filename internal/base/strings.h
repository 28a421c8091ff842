// Small byte-string helpers (ASCII case, splitting, trimming) shared by every package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// strings.Split: n+1 parts for n separators; "" gives {""}.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// strings.Fields: split around runs of ASCII white space, no empty parts.
std::vector<std::string> Fields(std::string_view s);
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool AsciiEqualFold(std::string_view a, std::string_view b);
// Trims the given bytes from both ends.
std::string_view Trim(std::string_view s, std::string_view cutset);
// strings.Cut: the parts before and after the first sep; found false when absent.
struct CutResult {
  std::string_view before, after;
  bool found;
};
CutResult Cut(std::string_view s, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// Decimal integer texts, all of the text, no sign for the unsigned form.
bool ParseInt64(std::string_view s, int64_t& out);
bool ParseUint64(std::string_view s, uint64_t& out);

}  // namespace base
