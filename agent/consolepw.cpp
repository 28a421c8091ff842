// Console password hashes: OpenSSL's PBKDF2, the stored text form and its check.
#include "agent/consolepw.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"

namespace agent {

namespace {

// Deleter for unique_ptr, freeing the KDF and its context with their OpenSSL functions.
struct kdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// Takes the oldest queued OpenSSL error and clears the rest of the queue, so no stale error is
// reported later; with none queued, the text reads "échec".
base::Error opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = {};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return base::Errorf("%s : %s", std::string(what), code != 0 ? std::string(buf) : "échec");
}

}  // namespace

base::Result<std::string> pbkdf2SHA256(std::string_view password, std::string_view salt,
                                       int64_t iterations, size_t keyLen) {
  // Rejected before any OpenSSL call; the checks also keep the unsigned cast below from wrapping.
  if (iterations < 1 || keyLen == 0) return base::Fail(base::New("pbkdf2 : paramètres invalides"));
  std::unique_ptr<EVP_KDF, kdfFree> kdf(EVP_KDF_fetch(nullptr, "PBKDF2", nullptr));
  if (!kdf) return base::Fail(opensslError("pbkdf2"));
  std::unique_ptr<EVP_KDF_CTX, kdfFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return base::Fail(opensslError("pbkdf2"));
  // OpenSSL wants non-null buffers even when they are empty.
  static char empty = 0;
  uint64_t iter = static_cast<uint64_t>(iterations);
  int pkcs5 = 1;  // the stored texts decide their own parameters: no lower bounds
  // A size of 0 lets OpenSSL take the digest name's length from its terminating zero.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_PASSWORD, password.empty() ? &empty : const_cast<char*>(password.data()),
          password.size()),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_SALT, salt.empty() ? &empty : const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_end(),
  };
  std::string key(keyLen, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(key.data()), key.size(), params) !=
      1) {
    return base::Fail(opensslError("pbkdf2"));
  }
  return key;
}

base::Result<std::string> hashConsolePassword(std::string_view password) {
  std::string salt(kConsoleSaltBytes, '\0');
  base::RandomBytes(std::span(reinterpret_cast<unsigned char*>(salt.data()), salt.size()));
  QB_ASSIGN_OR_RETURN(std::string key,
                      pbkdf2SHA256(password, salt, kConsoleHashIterations, kConsoleKeyBytes));
  // Example: 16 salt bytes and 32 key bytes in unpadded Base64 give 22 and 43 characters, as
  // "pbkdf2-sha256$600000$<22 chars>$<43 chars>".
  return std::string(kConsoleHashScheme) + "$" + std::to_string(kConsoleHashIterations) + "$" +
         base::Base64RawEncode(salt) + "$" + base::Base64RawEncode(key);
}

bool checkConsolePassword(std::string_view stored, std::string_view password) {
  // Exactly four parts with the known scheme, or the check is false.
  const std::vector<std::string> parts = base::Split(stored, "$");
  if (parts.size() != 4 || parts[0] != kConsoleHashScheme) return false;
  int64_t iterations = 0;
  if (!base::ParseInt64(parts[1], iterations)) return false;
  // Caps the work a stored text can ask for at kConsoleMaxIterations.
  if (iterations < 1 || iterations > kConsoleMaxIterations) return false;
  auto salt = base::Base64RawDecode(parts[2]);
  auto want = base::Base64RawDecode(parts[3]);
  // An empty key would give nothing to compare, so it is a non-match.
  if (!salt || !want || want->empty()) return false;
  // Derives as many bytes as the stored key has, so the comparison lengths agree.
  auto got = pbkdf2SHA256(password, *salt, iterations, want->size());
  if (!got) return false;
  return base::ConstantTimeEqual(*got, *want);
}

}  // namespace agent
