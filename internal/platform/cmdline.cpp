// Windows command-line quoting.
#include "platform/cmdline.h"

namespace platform {

std::string EscapeArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  if (arg.find_first_of(" \t\"\\") == std::string_view::npos) return std::string(arg);
  const bool quote = arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes only mean something to the parser right before a double quote.
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(quote ? slashes * 2 : slashes, '\\');
  if (quote) out += '"';
  return out;
}

std::string JoinArgs(std::span<const std::string> args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += EscapeArg(a);
  }
  return out;
}

}  // namespace platform
