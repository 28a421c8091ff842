// Host path helpers.
#include "agent/host/hostpath.h"

namespace agent {

namespace {
#if defined(_WIN32)
// On Windows both separators are accepted on input, but the backslash is the one written.
constexpr std::string_view kSeps = "\\/";
constexpr char kSep = '\\';
#else
constexpr std::string_view kSeps = "/";
constexpr char kSep = '/';
#endif
}  // namespace

std::string hostPath(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (kSeps.find(c) != std::string_view::npos) c = kSep;
  }
  return out;
}

std::string joinHostPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // A separator is added only after a non-empty dir that doesn't already end in one, and an empty
  // dir gives name alone. For example, "C:\data" and "agent.log" give "C:\data\agent.log".
  if (!out.empty() && kSeps.find(out.back()) == std::string_view::npos) out += kSep;
  return out + std::string(name);
}

std::string besideProgram(std::string_view exe, std::string_view name) {
  // cut + 1 keeps the program folder's trailing separator. An exe with no separator at all gives
  // the bare name.
  size_t cut = exe.find_last_of(kSeps);
  if (cut == std::string_view::npos) return std::string(name);
  return std::string(exe.substr(0, cut + 1)) + std::string(name);
}

}  // namespace agent
