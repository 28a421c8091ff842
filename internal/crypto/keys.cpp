// The agent's key set, its sentinels, the device-token key and the certificate pin.
#include "crypto/keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

#include "base/encoding.h"
#include "base/format.h"
#include "crypto/detail/pkey.h"
#include "crypto/errors.h"
#include "i18n/i18n.h"
#include "protocol/ids.h"

namespace crypto {

// Each error is a function-local static, built on the first call and then returned as the same
// object every time; C++ makes that first construction thread-safe.
const base::Error& ErrNotForThisKey() {
  static const base::Error e = i18n::New("crypto: item non chiffré pour cette clé");
  return e;
}
const base::Error& ErrCorruptCiphertext() {
  static const base::Error e = i18n::New("crypto: fichier chiffré corrompu");
  return e;
}
const base::Error& ErrItemIDMismatch() {
  static const base::Error e = i18n::New("crypto: item_id différent de celui annoncé");
  return e;
}
const base::Error& ErrPassphraseTooShort() {
  static const base::Error e =
      i18n::Errorf("crypto: la phrase de passe doit faire au moins %d caractères", 12);
  return e;
}
const base::Error& ErrWrongPassphrase() {
  static const base::Error e = i18n::New("crypto: phrase de passe incorrecte");
  return e;
}
const base::Error& ErrBadBackup() {
  static const base::Error e = i18n::New("crypto: fichier de sauvegarde invalide");
  return e;
}

namespace detail {

// Wraps a raw key so EVP_PKEY_free runs when the last holder lets go. It takes over one reference,
// so a caller sharing a key it does not own must up-ref it first.
std::shared_ptr<evp_pkey_st> SharePkey(evp_pkey_st* p) {
  return std::shared_ptr<evp_pkey_st>(p, [](evp_pkey_st* k) { EVP_PKEY_free(k); });
}

// Decodes a PKCS #8 private key and classifies it. out.key is set for any key that decodes, even
// when the check then rejects its kind, and stays empty when decoding fails.
ParsedKey ParsePKCS8(std::string_view der) {
  ParsedKey out;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!info) return out;
  // d2i advances p past what it consumed. If it stopped short of the end, the input had trailing
  // bytes and is refused; for example, a valid key followed by one extra "x" byte.
  bool whole = p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
  EVP_PKEY* key = whole ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key) return out;
  out.key = SharePkey(key);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
    out.check = KeyCheck::kNotECDSA;
    return out;
  }
  // OpenSSL names the P-256 curve "prime256v1". A lookup that fails, or that returns another name
  // such as P-384's, counts as not P-256.
  char group[64] = {};
  size_t len = 0;
  if (!EVP_PKEY_get_group_name(key, group, sizeof group, &len) ||
      std::strcmp(group, "prime256v1") != 0) {
    out.check = KeyCheck::kNotP256;
    return out;
  }
  out.check = KeyCheck::kOK;
  return out;
}

// OPENSSL_cleanse overwrites the bytes in a way the compiler may not optimise away, then the
// string is emptied.
void Wipe(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace detail

AgentKeys::AgentKeys(Token, std::string agent_id, age::X25519Identity id,
                     std::shared_ptr<evp_pkey_st> tls)
    : agent_id_(std::move(agent_id)), age_(std::move(id)), tls_(std::move(tls)) {}

base::Result<std::shared_ptr<const AgentKeys>> AgentKeys::FromParts(std::string_view agent_id,
                                                                    std::string_view age_identity,
                                                                    std::string_view tls_pkcs8) {
  auto id = age::X25519Identity::Parse(age_identity);
  if (!id) return base::Fail(i18n::New("crypto: clé age illisible"));
  // The parsed key is kept only on kOK. Every other outcome returns its own error, and the key is
  // released along with parsed.
  auto parsed = detail::ParsePKCS8(tls_pkcs8);
  switch (parsed.check) {
    case detail::KeyCheck::kOK:
      break;
    case detail::KeyCheck::kUnreadable:
      return base::Fail(i18n::New("crypto: clé TLS illisible"));
    case detail::KeyCheck::kNotECDSA:
      return base::Fail(i18n::New("crypto: la clé TLS n'est pas ECDSA"));
    case detail::KeyCheck::kNotP256:
      return base::Fail(i18n::New("crypto: la clé TLS n'est pas sur la courbe P-256"));
  }
  // Token is a private type, so only members and the friend GenerateAgentKeys can reach the public
  // constructor through make_shared.
  return std::make_shared<const AgentKeys>(Token{}, std::string(agent_id), std::move(*id),
                                           std::move(parsed.key));
}

base::Result<std::string> AgentKeys::TLSKeyPKCS8() const {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(tls_.get());
  if (!info) return base::Fail(base::New("PKCS #8 encoding failed"));
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) return base::Fail(base::New("PKCS #8 encoding failed"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  // The DER buffer holds secret key bytes, so it is zeroed before being freed.
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  return out;
}

// The key is HMAC-SHA256 with the identity's text as key and kTokenKeyLabel as message, giving 32
// bytes. The temporary copy of the secret text is wiped afterwards.
std::string AgentKeys::TokenKey() const {
  std::string text = age_.String();
  std::string key = base::HmacSha256(text, kTokenKeyLabel);
  detail::Wipe(text);
  return key;
}

std::string AgentKeys::SPKISHA256() const {
  auto pin = SPKIFingerprint(tls_.get());
  // A P-256 key always encodes; failing here means the program itself is broken.
  if (!pin) std::abort();
  return *pin;
}

// The age identity is copied and the TLS key is shared, not duplicated, so both records hold the
// same EVP_PKEY and give the same pin and token key.
std::shared_ptr<const AgentKeys> AgentKeys::WithAgentID(std::string agent_id) const {
  return std::make_shared<const AgentKeys>(Token{}, std::move(agent_id), age_, tls_);
}

base::Result<std::shared_ptr<const AgentKeys>> GenerateAgentKeys() {
  // The age identity comes from the system's random source, which stops the process
  // rather than fail.
  age::X25519Identity id = age::X25519Identity::Generate();
  // SharePkey takes over the one reference that EVP_EC_gen returns.
  EVP_PKEY* tls = EVP_EC_gen("P-256");
  if (!tls) {
    return base::Fail(i18n::Errorf("crypto: génération de la clé TLS : %w",
                                   base::New("EC key generation failed")));
  }
  return std::make_shared<const AgentKeys>(AgentKeys::Token{}, protocol::NewUUID(), std::move(id),
                                           detail::SharePkey(tls));
}

// i2d_PUBKEY writes only the public half, so a private key gives the same pin as its public key. A
// null key is refused through n = -1.
base::Result<std::string> SPKIFingerprint(const evp_pkey_st* key) {
  unsigned char* der = nullptr;
  int n = key ? i2d_PUBKEY(key, &der) : -1;
  if (n <= 0) {
    return base::Fail(i18n::Errorf("crypto: encodage de la clé publique : %w",
                                   base::New("no encodable public key")));
  }
  std::string pin =
      base::Sha256Hex(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
  OPENSSL_free(der);
  return pin;
}

}  // namespace crypto
