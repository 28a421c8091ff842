// The recovery key: the agent's key set saved into a passphrase-protected file and
// restored on the same or another computer, so that paired phones keep working. The
// key work happens in this process when it may open the key store, else in the
// running service over the administration channel.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "config/config.h"
#include "platform/paths.h"
#include "secrets/store.h"

namespace agent {

inline constexpr size_t kMinPassphrase = 12;  // code points

// "cette sauvegarde est celle d'un autre agent, et des appareils sont appairés avec
// l'agent actuel : relancer avec --force ..."
const base::Error& ErrOtherAgentBackup();

// What a restore gives back.
struct importResult {
  std::string AgentID;       // "agent_id"
  std::string AgeRecipient;  // "age_recipient"
  std::string SPKISHA256;    // "spki_sha256"
  std::string Extra;         // "extra": the file's extra record as stored; empty if none
  friend bool operator==(const importResult&, const importResult&) = default;
};

class keyAccess {
 public:
  virtual ~keyAccess() = default;
  // The recovery-key file.
  virtual base::Result<std::string> Export(std::string_view passphrase) const = 0;
  // Stores the file's key set in place of the current one; refused with
  // ErrOtherAgentBackup when it is another agent's and allowReplace is false.
  virtual base::Result<importResult> Import(std::string_view backup, std::string_view passphrase,
                                            std::string_view currentID,
                                            bool allowReplace) const = 0;
};

// The key store of this process.
class localKeys final : public keyAccess {
 public:
  localKeys(std::shared_ptr<const secrets::Store> store, platform::Paths p)
      : store_(std::move(store)), p_(std::move(p)) {}
  base::Result<std::string> Export(std::string_view passphrase) const override;
  base::Result<importResult> Import(std::string_view backup, std::string_view passphrase,
                                    std::string_view currentID, bool allowReplace) const override;
  const secrets::Store& store() const { return *store_; }

 private:
  std::shared_ptr<const secrets::Store> store_;
  platform::Paths p_;
};

// One request to the running service over the administration channel.
class pipeKeys final : public keyAccess {
 public:
  base::Result<std::string> Export(std::string_view passphrase) const override;
  base::Result<importResult> Import(std::string_view backup, std::string_view passphrase,
                                    std::string_view currentID, bool allowReplace) const override;
};

// Whether this process may open the key store itself: with an override folder, as the
// service's account, and on systems where the store is a plain file of the
// administrator (everywhere but Windows).
bool keysInProcess(const platform::Paths& p);

// The key store of this process for an override folder or the service's own account
// (and always where only this process's route exists), else the service's.
std::unique_ptr<keyAccess> keyAccessFor(const platform::Paths& p);

// The extra record of a recovery-key file (compact JSON): the custom main profile
// name, the additional profiles and which active phone belongs to which profile.
// Empty when the configuration cannot be read or has no additional profile.
std::string makeBackupExtra(const platform::Paths& p);
// Brings a restored record into cfg: the main profile name when cfg has none, the
// profiles cfg lacks, and the device map. Gives the number of profiles added; a record
// that does not decode changes nothing.
base::Result<int> applyBackupExtra(config::Config& cfg, std::string_view extra);

// True when "devices.db" exists and lists a device that is not revoked (also when it
// exists but cannot be read).
bool hasActiveDevices(const platform::Paths& p);

// The passphrase: from the file when one is named (line ends cut at its end), else
// one line of standard input when it is not a terminal, else typed without echo after
// a prompt on prompts (twice when confirm).
base::Result<std::string> readPassphrase(std::string_view file, base::Writer& prompts,
                                         bool confirm);
// The same with the standard input given (tests use a pseudo-terminal or a pipe).
base::Result<std::string> readPassphrase(std::string_view file, base::Writer& prompts, bool confirm,
                                         int stdinFd);

// "phrase de passe trop courte (au moins %d caractères)" for fewer than 12 characters.
base::Result<void> checkPassphrase(std::string_view passphrase);

int cmdExportKey(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);
int cmdImportKey(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);

}  // namespace agent
