/*
 * Decodes and encodes UTF-8 one rune at a time and builds validation, counting, replacement, case
 * mapping, comparison, trimming and truncation on DecodeRune and AppendRune. DecodeRune checks the
 * lead byte and then narrows the allowed range of the second byte, which rejects overlong forms,
 * surrogates and values above U+10FFFF; every failure is a width-1 error, so callers advance one
 * byte at a time. ASCII is answered inline, and ICU is called only for runes that pass ValidRune.
 */
#include "base/unicode.h"

#include <unicode/uchar.h>

namespace base {

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes C0 and C1 are excluded because they could only start overlong two-byte forms, and
  // leads above F4 would exceed U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    // After E0 the second byte must be at least A0, which refuses overlong three-byte forms.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    // After F0 the second byte must be at least 90, refusing overlong four-byte forms, and after
    // F4 at most 8F, keeping the value at most U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < n) {
    // A truncated sequence is still one error of width 1.
    return {kRuneError, 1};
  }
  for (size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    // Only the second byte uses the narrowed lo..hi range; the rest must be plain continuation
    // bytes 80..BF. Example E2 82 AC: r starts at 2, becomes (2<<6)|2 = 130, then (130<<6)|44 =
    // 8364, which is U+20AC.
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, n};
}

// Steps back over up to three continuation bytes to a candidate start, decodes forward from there,
// and accepts only a rune ending exactly at the end of s; otherwise the last byte alone is an
// error of width 1.
DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  size_t end = s.size();
  size_t start = end - 1;
  if (static_cast<unsigned char>(s[start]) < 0x80) return {static_cast<unsigned char>(s[start]), 1};
  // lim keeps start within four bytes of the end, the longest UTF-8 sequence.
  size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
    --start;
  DecodedRune d = DecodeRune(s.substr(start, end - start));
  if (start + d.size != end) return {kRuneError, 1};
  return d;
}

bool ValidRune(char32_t r) {
  return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF);
}

// Chooses the 1- to 4-byte form by the rune's magnitude; ValidRune first replaces surrogates and
// values above kMaxRune, so the four-byte branch sees at most U+10FFFF.
void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string EncodeRune(char32_t r) {
  std::string s;
  AppendRune(s, r);
  return s;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    auto d = DecodeRune(s);
    // A correctly encoded U+FFFD decodes with size 3, so only a width-1 result marks a bad byte.
    if (d.rune == kRuneError && d.size == 1) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    // Each invalid byte counts as one rune because DecodeRune gives it width 1; s is never empty
    // here, so the width is never 0.
    s.remove_prefix(static_cast<unsigned char>(s[0]) < 0x80 ? 1 : DecodeRune(s).size);
    ++n;
  }
  return n;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto d = DecodeRune(s);
    // Valid sequences, including an encoded U+FFFD, are copied unchanged, and each bad byte
    // becomes the three-byte encoding of U+FFFD.
    if (d.rune == kRuneError && d.size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

namespace {
bool InCategories(char32_t r, uint32_t mask) {
  if (!ValidRune(r)) return false;
  // U_GET_GC_MASK yields a one-bit mask for the rune's general category, so the AND tests
  // membership in any category in mask.
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & mask) != 0;
}
constexpr uint32_t kGraphicMask =
    U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
}  // namespace

bool IsPrint(char32_t r) {
  // For ASCII, both IsPrint and IsGraphic accept only space through tilde; above ASCII, IsPrint
  // leaves out the space separators that IsGraphic adds.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return InCategories(r, kGraphicMask);
}
bool IsGraphic(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return InCategories(r, kGraphicMask | U_GC_ZS_MASK);
}
bool IsSpace(char32_t r) {
  // White space below U+0100, including U+0085 and U+00A0, is listed directly; above that, ICU's
  // White_Space property decides.
  if (r < 0x100) {
    return r == '\t' || r == '\n' || r == '\v' || r == '\f' || r == '\r' || r == ' ' || r == 0x85 ||
           r == 0xA0;
  }
  return ValidRune(r) && u_isUWhiteSpace(static_cast<UChar32>(r));
}
bool IsLetter(char32_t r) {
  return InCategories(r, U_GC_L_MASK);
}
bool IsDigit(char32_t r) {
  return InCategories(r, U_GC_ND_MASK);
}
bool IsNumber(char32_t r) {
  return InCategories(r, U_GC_N_MASK);
}
bool IsControl(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r < 0xA0);
}

char32_t ToLowerRune(char32_t r) {
  // ASCII letters shift by 32; invalid runes come back unchanged rather than as U+FFFD.
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (!ValidRune(r)) return r;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}
char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  if (!ValidRune(r)) return r;
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r)));
}
char32_t FoldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (!ValidRune(r)) return r;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
}

namespace {
template <class F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto d = DecodeRune(s);
    // Each invalid byte reaches f as U+FFFD and advances the input by one byte.
    AppendRune(out, f(d.rune));
    s.remove_prefix(d.size);
  }
  return out;
}
}  // namespace

std::string ToLower(std::string_view s) {
  return MapRunes(s, ToLowerRune);
}
std::string ToUpper(std::string_view s) {
  return MapRunes(s, ToUpperRune);
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto da = DecodeRune(a);
    auto db = DecodeRune(b);
    a.remove_prefix(da.size);
    b.remove_prefix(db.size);
    // Equal runes skip the fold lookup, so an invalid byte in both strings compares equal as
    // U+FFFD. The loop stops at the end of the shorter string, and the result requires both to be
    // used up.
    if (da.rune == db.rune) continue;
    if (FoldRune(da.rune) != FoldRune(db.rune)) return false;
  }
  return a.empty() && b.empty();
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty()) {
    auto d = DecodeRune(s);
    // Trimming stops at the first rune that is not White_Space or at an invalid byte.
    if (!IsSpace(d.rune) || (d.rune == kRuneError && d.size == 1)) break;
    s.remove_prefix(d.size);
  }
  return s;
}
std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty()) {
    auto d = DecodeLastRune(s);
    // DecodeLastRune reads from the end, so a multi-byte space such as U+3000 is removed whole.
    if (!IsSpace(d.rune) || (d.rune == kRuneError && d.size == 1)) break;
    s.remove_suffix(d.size);
  }
  return s;
}
std::string_view TrimSpace(std::string_view s) {
  return TrimRightSpace(TrimLeftSpace(s));
}

std::string_view TruncateUTF8(std::string_view s, size_t max) {
  // Only an oversized s is walked rune by rune, stopping before the first rune that would cross
  // max; an invalid byte has width 1, so the cut may fall right after one. Example: "aé" with max
  // 2 gives "a", since é needs two bytes.
  if (s.size() <= max) return s;
  size_t n = 0;
  while (n < s.size()) {
    size_t w = static_cast<unsigned char>(s[n]) < 0x80 ? 1 : DecodeRune(s.substr(n)).size;
    if (n + w > max) break;
    n += w;
  }
  return s.substr(0, n);
}

}  // namespace base
