// The agent's key set in its secret store: written as one compact JSON object, read
// back with its checks, and created on first start with the public halves mirrored
// into the configuration record.
#pragma once

#include <memory>

#include "base/error.h"
#include "config/config.h"
#include "crypto/keys.h"
#include "secrets/store.h"

namespace config {

// Writes {"agent_id","age_identity","tls_key_pkcs8"} (the DER key in padded standard
// base64) to the store.
base::Result<void> SaveKeys(const secrets::Store& store, const crypto::AgentKeys& keys);

// The stored keys, with the agent identifier as stored. The store's ErrNoStoredKey
// comes through unchanged; a TLS key that is not ECDSA on P-256 is refused.
base::Result<std::shared_ptr<const crypto::AgentKeys>> LoadKeys(const secrets::Store& store);

struct LoadedKeys {
  std::shared_ptr<const crypto::AgentKeys> keys;
  bool public_changed = false;  // cfg.public_keys was replaced: save "agent.json"
};

// The stored keys, or new ones bound to cfg.agent_id and saved when the store holds
// none. Keys of another agent are refused with ErrOtherAgentKeys. cfg.public_keys is
// set to the keys' recipient and pin when it differs.
base::Result<LoadedKeys> LoadOrCreateKeys(const secrets::Store& store, Config& cfg);

}  // namespace config
