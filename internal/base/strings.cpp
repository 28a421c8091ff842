/*
 * Byte-level string helpers: Split, Fields, JoinStrings, ReplaceAll and the case functions return
 * owned strings, while Trim and Cut return views into the input that stay valid only as long as
 * the caller's text. The case functions change only ASCII letters, leaving every other byte, UTF-8
 * included, as it was.
 */
#include "base/strings.h"

#include <charconv>

namespace base {

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator gives one part per byte, so an empty s then gives no parts at all.
  if (sep.empty()) {
    for (char c : s)
      out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  // Each separator found adds the text before it, and the rest after the last one is always added:
  // "a,b," split on "," gives {"a","b",""}.
  while (true) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, i - start));
    start = i + sep.size();
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < s.size()) {
    while (i < s.size() && space(s[i]))
      ++i;
    size_t j = i;
    while (j < s.size() && !space(s[j]))
      ++j;
    // The j > i test drops the empty run left when s ends in white space.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out += parts[i];
  }
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Strings of different lengths never match; only A to Z are folded, so other bytes must be equal
// as they are.
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Any byte found in cutset is removed, in any order, not cutset as a whole string: Trim("xyaxy",
// "yx") gives "a".
std::string_view Trim(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.front()) != std::string_view::npos)
    s.remove_prefix(1);
  while (!s.empty() && cutset.find(s.back()) != std::string_view::npos)
    s.remove_suffix(1);
  return s;
}

CutResult Cut(std::string_view s, std::string_view sep) {
  size_t i = s.find(sep);
  // When sep is absent, before is the whole text and after is empty.
  if (i == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, i), s.substr(i + sep.size()), true};
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position, so the text is returned unchanged.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t i = s.find(from, start);
    if (i == std::string_view::npos) break;
    out.append(s.substr(start, i - start)).append(to);
    // The search resumes past the whole match, so matches never overlap and inserted text is not
    // searched again: "aaa" with "aa" replaced by "b" gives "ba".
    start = i + from.size();
  }
  out.append(s.substr(start));
  return out;
}

bool ParseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  // from_chars takes a leading '-' but not '+' or spaces, and the whole text must be consumed, so
  // "12x" and " 12" fail, as does a value out of range.
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool ParseUint64(std::string_view s, uint64_t& out) {
  // A leading sign is refused before parsing, so "-0" and "+5" both fail.
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace base
