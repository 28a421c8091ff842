// The primitives age is built from, on OpenSSL: HKDF-SHA-256, ChaCha20-Poly1305,
// X25519, scrypt, and Bech32 for key texts.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace age::detail {

inline constexpr size_t kTagSize = 16;
// The file key every recipient stanza wraps.
inline constexpr size_t kFileKeySize = 16;
using Nonce = std::array<unsigned char, 12>;

// HKDF-SHA-256 of at most 32 bytes of output (all age needs).
std::string Hkdf(std::string_view ikm, std::string_view salt, std::string_view info, size_t n);

// ChaCha20-Poly1305 with one key, reused for many messages (the payload chunks).
class Aead {
 public:
  explicit Aead(std::string_view key);  // 32 bytes
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  // Writes n bytes of ciphertext and the 16-byte tag to out (n + 16 bytes).
  bool Seal(const Nonce& nonce, const char* in, size_t n, char* out);
  // Authenticates and decrypts n bytes (ciphertext and tag) into out (n - 16 bytes;
  // out may be in). False when the tag is wrong; out then holds no trustworthy bytes
  // and is wiped.
  bool Open(const Nonce& nonce, const char* in, size_t n, char* out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One-shot forms with an all-zero nonce, as stanza bodies use.
std::string SealZeroNonce(std::string_view key, std::string_view plaintext);
std::optional<std::string> OpenZeroNonce(std::string_view key, std::string_view ciphertext);

// X25519 scalar multiplication of the base point.
std::string X25519Public(std::string_view scalar);
// X25519(scalar, point); nullopt when the result is all zeros (a low-order point).
std::optional<std::string> X25519(std::string_view scalar, std::string_view point);

// scrypt with r = 8, p = 1 and N = 2^log_n, with OpenSSL's memory cap raised to what N
// needs.
base::Result<std::string> Scrypt(std::string_view pass, std::string_view salt, int log_n, size_t n);

// Bech32 (BIP 173 checksum, no length limit). Encode keeps the case of hrp for the
// whole text; Decode refuses mixed case and returns the hrp as written.
std::string Bech32Encode(std::string_view hrp, std::string_view data);
struct Bech32 {
  std::string hrp;
  std::string data;
};
base::Result<Bech32> Bech32Decode(std::string_view text);

}  // namespace age::detail
