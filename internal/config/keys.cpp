// The stored key set: its file format, its checks, and its creation on first start.
#include "config/keys.h"

#include "age/age.h"
#include "base/encoding.h"
#include "base/json.h"
#include "crypto/detail/pkey.h"
#include "i18n/i18n.h"

namespace config {

// If converting the TLS key to PKCS #8 DER fails, the function returns before anything is written.
base::Result<void> SaveKeys(const secrets::Store& store, const crypto::AgentKeys& keys) {
  QB_ASSIGN_OR_RETURN(std::string der, keys.TLSKeyPKCS8());
  std::string identity = keys.AgeIdentityText();
  // Written by hand, so that the secret parts pass through buffers this function wipes;
  // they are ASCII without quotes or backslashes.
  std::string text = "{\"agent_id\":" + base::DumpJSON(base::Json(keys.AgentID())) +
                     ",\"age_identity\":\"" + identity + "\",\"tls_key_pkcs8\":\"" +
                     base::Base64Encode(der) + "\"}";
  // Each secret copy is wiped once it has been placed in text. text is wiped after the store's
  // Save whether or not that Save succeeded, and the store's result is returned as it is.
  crypto::detail::Wipe(der);
  crypto::detail::Wipe(identity);
  auto saved = store.Save(text);
  crypto::detail::Wipe(text);
  return saved;
}

namespace {

// Holds the decoded key file. The destructor wipes both secret fields, so every return path of
// LoadKeys clears them.
struct StoredKeys {
  std::string agent_id;
  std::string age_identity;
  std::string tls_key_pkcs8;  // DER
  ~StoredKeys() {
    crypto::detail::Wipe(age_identity);
    crypto::detail::Wipe(tls_key_pkcs8);
  }
};

// The JSON object; keys it does not know are ignored.
base::Result<void> Decode(std::string_view text, StoredKeys& out) {
  QB_ASSIGN_OR_RETURN(base::Json j, base::ParseJSON(text));
  base::JsonFields f(j);
  // A JSON value that is not an object, such as [], is refused here.
  if (!f.ok()) return base::Fail(base::New("json: cannot unmarshal non-object into keys"));
  QB_RETURN_IF_ERROR(f.Str("agent_id", out.agent_id));
  QB_RETURN_IF_ERROR(f.Str("age_identity", out.age_identity));
  std::string b64;
  QB_RETURN_IF_ERROR(f.Str("tls_key_pkcs8", b64));
  auto der = base::Base64Decode(b64);
  // The base64 form is secret too, so it is wiped whether or not it decodes.
  crypto::detail::Wipe(b64);
  if (!der) return base::Fail(base::Errorf("json: tls_key_pkcs8: %w", der.error()));
  out.tls_key_pkcs8 = std::move(*der);
  return {};
}

}  // namespace

base::Result<std::shared_ptr<const crypto::AgentKeys>> LoadKeys(const secrets::Store& store) {
  QB_ASSIGN_OR_RETURN(std::string text, store.Load());
  StoredKeys stored;
  auto decoded = Decode(text, stored);
  crypto::detail::Wipe(text);
  // Store errors return unchanged from the line above, which keeps ErrNoStoredKey visible to
  // LoadOrCreateKeys. Only decoding errors get the French wrapping.
  if (!decoded) return base::Fail(i18n::Errorf("config: clés illisibles : %w", decoded.error()));

  // The identity is parsed only to check it. A missing field leaves an empty string, which fails
  // here.
  if (auto id = age::X25519Identity::Parse(stored.age_identity); !id) {
    return base::Fail(i18n::Errorf("config: clé age illisible : %w", id.error()));
  }
  // Only kOK falls through to FromParts; each failure case returns its own error.
  switch (crypto::detail::ParsePKCS8(stored.tls_key_pkcs8).check) {
    case crypto::detail::KeyCheck::kOK:
      break;
    case crypto::detail::KeyCheck::kUnreadable:
      return base::Fail(
          i18n::Errorf("config: clé TLS illisible : %w", base::New("not a PKCS #8 private key")));
    case crypto::detail::KeyCheck::kNotECDSA:
      return base::Fail(i18n::New("config: la clé TLS n'est pas ECDSA"));
    case crypto::detail::KeyCheck::kNotP256:
      // Certificates and pins are made for P-256 alone; phones expect nothing else.
      return base::Fail(i18n::New("config: la clé TLS n'est pas sur la courbe P-256"));
  }
  return crypto::AgentKeys::FromParts(stored.agent_id, stored.age_identity, stored.tls_key_pkcs8);
}

base::Result<LoadedKeys> LoadOrCreateKeys(const secrets::Store& store, Config& cfg) {
  std::shared_ptr<const crypto::AgentKeys> keys;
  auto loaded = LoadKeys(store);
  if (loaded) {
    keys = std::move(*loaded);
    // Keys bound to another agent are refused without touching the store or cfg.
    if (keys->AgentID() != cfg.agent_id) {
      return base::Fail(i18n::Errorf("%w (%s, configuration : %s)", ErrOtherAgentKeys(),
                                     keys->AgentID(), cfg.agent_id));
    }
  } else if (base::Is(loaded.error(), secrets::ErrNoStoredKey())) {
    QB_ASSIGN_OR_RETURN(auto fresh, crypto::GenerateAgentKeys());
    // The generated keys take the configuration's identifier and are saved before cfg is touched.
    // A failed save returns before public_keys changes.
    keys = fresh->WithAgentID(cfg.agent_id);
    QB_RETURN_IF_ERROR(SaveKeys(store, *keys));
  } else {
    return base::Fail(loaded.error());
  }

  PublicKeys pub{keys->Recipient(), keys->SPKISHA256()};
  // public_keys is replaced only when it is absent or either half differs, and public_changed
  // tells the caller to save the record.
  if (cfg.public_keys && cfg.public_keys->age_recipient == pub.age_recipient &&
      cfg.public_keys->spki_sha256 == pub.spki_sha256) {
    return LoadedKeys{std::move(keys), false};
  }
  cfg.public_keys = std::move(pub);
  return LoadedKeys{std::move(keys), true};
}

}  // namespace config
