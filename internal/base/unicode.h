// UTF-8 and Unicode helpers with Go's rules: an invalid byte decodes as one U+FFFD of
// width 1; case mapping and folding are the simple (one rune to one rune) mappings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes consumed: 0 only for empty input; 1 for an invalid byte
};

// The first rune of s. Invalid or truncated sequences, surrogates and overlong forms
// give {kRuneError, 1}.
DecodedRune DecodeRune(std::string_view s);
// The last rune of s, with the same rules.
DecodedRune DecodeLastRune(std::string_view s);
// Appends the UTF-8 form of r; an invalid rune is written as U+FFFD.
void AppendRune(std::string& out, char32_t r);
std::string EncodeRune(char32_t r);
bool ValidRune(char32_t r);
bool ValidUTF8(std::string_view s);
// Number of runes, each invalid byte counting as one.
size_t RuneCount(std::string_view s);
// s with every invalid byte replaced by U+FFFD (one per byte, as a range loop decodes).
std::string ToValidUTF8(std::string_view s);

// Unicode properties as Go's unicode package defines them.
bool IsPrint(char32_t r);    // L, M, N, P, S and U+0020
bool IsGraphic(char32_t r);  // L, M, N, P, S, Zs
bool IsSpace(char32_t r);    // White_Space
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);   // Nd
bool IsNumber(char32_t r);  // N
bool IsControl(char32_t r);

char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);
// Simple case folding of one rune.
char32_t FoldRune(char32_t r);

// Simple lower/upper case of every rune; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// strings.EqualFold: equal under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);
// strings.TrimSpace: White_Space removed from both ends.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);
// Cuts s to at most max bytes without splitting a rune.
std::string_view TruncateUTF8(std::string_view s, size_t max);

}  // namespace base
