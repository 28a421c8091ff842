// Identifiers (lower-case version-4 UUIDs) and pair codes.
#pragma once

#include <string>
#include <string_view>

namespace protocol {

// A new random identifier: 36 characters, lower-case hexadecimal, version 4.
std::string NewUUID();
// True for exactly the texts NewUUID can make (lower case, version 4, RFC variant).
bool IsValidUUID(std::string_view s);

// True for a SHA-256 written as 64 lower-case hexadecimal digits.
bool IsSHA256Hex(std::string_view s);

// The 32 symbols of pair codes: digits and upper-case letters without I, L, O and U.
inline constexpr std::string_view kPairCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// A new single-use pair code of 10 symbols.
std::string NewPairCode();
// True for 8 to 32 symbols of the alphabet (lower case refused).
bool IsValidPairCode(std::string_view s);

}  // namespace protocol
