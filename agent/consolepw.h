// The console password of a profile: only a salted PBKDF2-HMAC-SHA256 hash is kept, in
// the profile's record of "agent.json", as "pbkdf2-sha256$<iterations>$<salt>$<key>"
// (salt and key in unpadded standard Base64). The console compares the stored text
// itself, so any change of it ends the sessions opened with the old one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace agent {

inline constexpr std::string_view kConsoleHashScheme = "pbkdf2-sha256";
inline constexpr int64_t kConsoleHashIterations = 600000;
inline constexpr size_t kConsoleSaltBytes = 16;
inline constexpr size_t kConsoleKeyBytes = 32;
inline constexpr size_t kConsolePasswordMin = 8;  // code points
// The largest iteration count a stored hash may name.
inline constexpr int64_t kConsoleMaxIterations = 10000000;

// PBKDF2 with HMAC-SHA-256 (OpenSSL's KDF): keyLen bytes from the password's bytes, the
// salt and the iteration count.
base::Result<std::string> pbkdf2SHA256(std::string_view password, std::string_view salt,
                                       int64_t iterations, size_t keyLen);

// The stored form of a new password: a fresh random salt each time.
base::Result<std::string> hashConsolePassword(std::string_view password);

// Whether password matches the stored text; any malformed text is a plain false. The
// keys are compared in constant time.
bool checkConsolePassword(std::string_view stored, std::string_view password);

}  // namespace agent
