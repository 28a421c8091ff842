// The key backup file (the recovery key): the whole key set and the caller's extra
// record, as JSON, in an armored age file encrypted to a passphrase.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "crypto/keys.h"

namespace crypto {

inline constexpr size_t kMinPassphraseChars = 12;
inline constexpr int kBackupWorkFactor = 18;
inline constexpr int kMaxBackupWorkFactor = 20;
inline constexpr size_t kMaxBackupFile = 65536;

// Writes the armored file to dst. `extra` is JSON text (may be empty: no "extra" key),
// stored without its white space. A passphrase under 12 characters writes nothing.
base::Result<void> ExportKeysExtra(base::Writer& dst, const AgentKeys& keys,
                                   std::string_view passphrase, std::string_view extra);

struct ImportedKeys {
  std::shared_ptr<const AgentKeys> keys;
  std::string extra;  // the "extra" JSON text exactly as the file holds it; empty if none
};

// Reads at most 64 KiB of src. ErrWrongPassphrase when the passphrase does not open it;
// ErrBadBackup (wrapped) for anything else wrong with the file.
base::Result<ImportedKeys> ImportKeysExtra(base::Reader& src, std::string_view passphrase);

}  // namespace crypto
