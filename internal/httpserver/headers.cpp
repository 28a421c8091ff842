// Header fields with case-insensitive lookup.
#include "httpserver/headers.h"

#include <array>

#include "base/strings.h"

namespace httpserver {

namespace {

// The token characters of HTTP: letters, digits and !#$%&'*+-.^_`|~.
constexpr auto kTokenByte = [] {
  // Indexed by byte value; every entry not set below, including all bytes from 128 up, stays
  // false.
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c)
    t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c)
    t[c] = true;
  for (int c = '0'; c <= '9'; ++c)
    t[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~"))
    t[c] = true;
  return t;
}();

bool IsTokenByte(unsigned char c) {
  return kTokenByte[c];
}

}  // namespace

bool IsToken(std::string_view s) {
  // An empty name is not a token, so IsToken("") is false.
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenByte(c)) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  // One pass over the copy; a name that is no token is given back as it came.
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // The original name is returned, not the partly changed copy.
    if (!IsTokenByte(static_cast<unsigned char>(c))) return std::string(name);
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only a dash turns upper on, so "x-forwarded-FOR" becomes "X-Forwarded-For" and
    // "www-authenticate" becomes "Www-Authenticate".
    upper = c == '-';
  }
  return out;
}

std::string Headers::Get(std::string_view name) const {
  return std::string(View(name));
}

std::string_view Headers::View(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    // Scans in insertion order and returns the first match; the view points into fields_.
    if (base::AsciiEqualFold(k, name)) return v;
  }
  // An absent name and an empty value both give an empty view; Has tells them apart.
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (base::AsciiEqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (base::AsciiEqualFold(f.first, name)) return true;
  }
  return false;
}

void Headers::Set(std::string_view name, std::string value) {
  // The new field goes to the end of the list, not where the old values stood.
  Del(name);
  fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  // Existing values of name are kept, so a name may appear several times.
  fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  // Every field whose name matches without regard to case is removed.
  std::erase_if(fields_, [&](const Field& f) { return base::AsciiEqualFold(f.first, name); });
}

}  // namespace httpserver
