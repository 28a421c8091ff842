// Name rules for filed photos and their folders.
#include "ingest/names.h"

#include <array>

#include "base/unicode.h"

namespace ingest {
namespace {

constexpr size_t kMaxName = 180;  // bytes of a file name, and of a folder element
constexpr size_t kMaxExt = 16;    // a longer "extension" stays part of the stem

constexpr std::array<std::string_view, 22> kReserved = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

bool Unsafe(char32_t r) {
  switch (r) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
    case base::kRuneError:
      return true;
    default:
      return r <= 0x1F || (r >= 0x7F && r <= 0x9F);
  }
}

// Every unsafe character, and every byte that does not start a valid UTF-8
// sequence, becomes one "_".
std::string CharacterPass(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    base::DecodedRune d = base::DecodeRune(s);
    if (Unsafe(d.rune)) {
      out += '_';
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

void TrimTrailingDotsAndSpaces(std::string& s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' '))
    s.pop_back();
}

void TrimLeadingSpaces(std::string& s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ')
    ++i;
  s.erase(0, i);
}

// The extension: from the last dot to the end, unless a slash or backslash comes
// after that dot.
size_t ExtStart(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '.') return i - 1;
    if (c == '/' || c == '\\') break;
  }
  return name.size();
}

}  // namespace

bool isReservedName(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ')
    base.remove_suffix(1);
  std::string upper = base::ToUpper(base);
  for (std::string_view r : kReserved) {
    if (upper == r) return true;
  }
  return false;
}

std::string truncateUTF8(std::string_view s, int n) {
  if (n < 1) return {};
  size_t cut = static_cast<size_t>(n);
  if (s.size() <= cut) return std::string(s);
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80)
    --cut;
  std::string out(s.substr(0, cut));
  TrimTrailingDotsAndSpaces(out);
  return out;
}

std::string SanitizeName(std::string_view name) {
  std::string s = CharacterPass(name);
  TrimTrailingDotsAndSpaces(s);
  TrimLeadingSpaces(s);
  if (s.empty() || s == "." || s == "..") s = "photo";
  if (s[0] == '.') s[0] = '_';
  size_t dot = ExtStart(s);
  std::string stem = s.substr(0, dot);
  std::string ext = s.substr(dot);
  if (ext.size() > kMaxExt) {
    stem += ext;
    ext.clear();
  }
  const int room = static_cast<int>(kMaxName - ext.size());
  stem = truncateUTF8(stem, room);
  if (stem.empty()) stem = "photo";
  // Judged on the final name, so that a cut that leaves only "CON" is caught too.
  if (isReservedName(stem + ext)) stem = "_" + truncateUTF8(stem, room - 1);
  return stem + ext;
}

std::string sanitizeDirName(std::string_view name) {
  std::string s = CharacterPass(name);
  TrimTrailingDotsAndSpaces(s);
  TrimLeadingSpaces(s);
  s = truncateUTF8(s, static_cast<int>(kMaxName));
  TrimTrailingDotsAndSpaces(s);
  if (s.empty()) return "_";
  if (s[0] == '.') s[0] = '_';
  if (isReservedName(s)) return "_" + s;
  return s;
}

std::vector<std::string> albumDirs(std::string_view album) {
  std::vector<std::string> out;
  if (album.empty()) return out;
  for (;;) {
    size_t slash = album.find('/');
    out.push_back(sanitizeDirName(album.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    album.remove_prefix(slash + 1);
  }
  return out;
}

std::string avoidTrashName(std::string name) {
  if (base::EqualFold(name, kTrashDirName)) name += kPhoneSuffix;
  return name;
}

std::string FolderName(std::string_view name) {
  return avoidTrashName(sanitizeDirName(base::TrimSpace(name)));
}

std::string withSuffix(std::string_view name, int n) {
  size_t dot = ExtStart(name);
  std::string out(name.substr(0, dot));
  out += " (";
  out += std::to_string(n);
  out += ")";
  out += name.substr(dot);
  return out;
}

}  // namespace ingest
