// Hexadecimal and base64 texts, secure random bytes, SHA-256 and HMAC-SHA-256, and
// constant-time comparison.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

std::string HexEncode(std::string_view bytes);  // lower case
Result<std::string> HexDecode(std::string_view hex);

// Standard alphabet with padding (Go's base64.StdEncoding).
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);
// Standard alphabet without padding (RawStdEncoding, as in age headers); strict:
// refuses padding and non-canonical trailing bits.
std::string Base64RawEncode(std::string_view bytes);
Result<std::string> Base64RawDecode(std::string_view text);
// URL alphabet without padding (RawURLEncoding).
std::string Base64URLEncode(std::string_view bytes);
Result<std::string> Base64URLDecode(std::string_view text);

// Bytes from the system's secure random source.
void RandomBytes(std::span<unsigned char> out);
std::string RandomString(size_t n);  // n random bytes
std::string RandomHexToken(size_t nbytes);

using Sha256Digest = std::array<unsigned char, 32>;

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void Update(std::string_view data);
  Sha256Digest Final();
  std::string FinalHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Sha256Digest Sha256Of(std::string_view data);
std::string Sha256Hex(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);

// HMAC-SHA-256 under one key for many messages: the key is worked in once, here, not
// for each message. Sum is safe from several threads at once.
class HmacSha256Key {
 public:
  explicit HmacSha256Key(std::string_view key);
  ~HmacSha256Key();
  HmacSha256Key(const HmacSha256Key&) = delete;
  HmacSha256Key& operator=(const HmacSha256Key&) = delete;

  std::string Sum(std::string_view data) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Compares in time that depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace base
