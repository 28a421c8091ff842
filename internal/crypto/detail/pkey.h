// OpenSSL key handles shared by the key set, the certificate and the key backup.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct evp_pkey_st;

namespace crypto::detail {

std::shared_ptr<evp_pkey_st> SharePkey(evp_pkey_st* p);  // takes ownership

// What a PKCS #8 DER text holds.
enum class KeyCheck { kOK, kUnreadable, kNotECDSA, kNotP256 };
struct ParsedKey {
  KeyCheck check = KeyCheck::kUnreadable;
  std::shared_ptr<evp_pkey_st> key;  // set when readable
};
ParsedKey ParsePKCS8(std::string_view der);

// Overwrites a string holding secret bytes, then empties it.
void Wipe(std::string& s);

}  // namespace crypto::detail
