// The agent's key set: its identifier, the age identity phones encrypt items to, and
// the ECDSA P-256 key of its TLS certificate; and what is derived from them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "age/age.h"
#include "base/error.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace crypto {

// The label of the device-token key. Every device token ever issued is derived through
// it: changing it would log every paired phone out.
inline constexpr std::string_view kTokenKeyLabel = "quillbrook device token v1";
static_assert(kTokenKeyLabel.size() == 26);

// One agent's keys. Secret as a whole; immutable, shared read-only by every task.
class AgentKeys {
  struct Token {};

 public:
  // From the stored parts: the identity's text form and the TLS key in PKCS #8 DER.
  // Refuses an unreadable identity or key, and a TLS key that is not ECDSA on P-256.
  // The agent identifier is taken as given.
  static base::Result<std::shared_ptr<const AgentKeys>> FromParts(std::string_view agent_id,
                                                                  std::string_view age_identity,
                                                                  std::string_view tls_pkcs8);

  const std::string& AgentID() const { return agent_id_; }
  const age::X25519Identity& Age() const { return age_; }
  // The TLS private key, owned by this record (valid while it lives).
  evp_pkey_st* TLS() const { return tls_.get(); }

  // Secret: the identity's standard text ("AGE-SECRET-KEY-1...").
  std::string AgeIdentityText() const { return age_.String(); }
  // Secret: the TLS key in PKCS #8 DER.
  base::Result<std::string> TLSKeyPKCS8() const;

  // The age recipient text phones encrypt to ("age1...").
  std::string Recipient() const { return age_.Recipient().String(); }
  // The 32-byte key device tokens are derived from.
  std::string TokenKey() const;
  // The certificate pin: SHA-256 of the TLS public key's DER, 64 lower-case hex digits.
  std::string SPKISHA256() const;

  // The same keys bound to another agent identifier.
  std::shared_ptr<const AgentKeys> WithAgentID(std::string agent_id) const;

  AgentKeys(Token, std::string agent_id, age::X25519Identity id, std::shared_ptr<evp_pkey_st> tls);

 private:
  friend base::Result<std::shared_ptr<const AgentKeys>> GenerateAgentKeys();
  std::string agent_id_;
  age::X25519Identity age_;
  std::shared_ptr<evp_pkey_st> tls_;
};

// A new key set with a new agent identifier.
base::Result<std::shared_ptr<const AgentKeys>> GenerateAgentKeys();

// The pin text of any public (or private) key: SHA-256 of its SubjectPublicKeyInfo DER.
base::Result<std::string> SPKIFingerprint(const evp_pkey_st* key);

}  // namespace crypto
