// The Synology setup: the wizard's data (a shared photos root, automatic profiles,
// private folders) and the provisioning of DSM accounts that follows the answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "platform/paths.h"

namespace agent {

// What the wizard panel shows.
struct dsmWizard {
  std::string Root;                   // the proposed photos root
  std::vector<std::string> Accounts;  // the DSM accounts that can get a profile
  std::string Me;                     // the administrator's own account
};

struct dsmSetupResult {
  std::vector<std::string> Created;  // accounts given a profile, in the order asked
  std::vector<std::string> Notes;    // one line per profile moved, not created or not restricted
  // What stopped the setup (null when it finished); what was done before it stays done.
  base::Error Err;
};

// What the settings pages ask of a session's controller on Synology.
class dsmSetupper {
 public:
  virtual ~dsmSetupper() = default;
  virtual dsmSetupResult Setup(std::string_view root, bool autoProfiles, bool privateFolders,
                               const std::vector<std::string>& accounts) const = 0;
  // Nothing for an account that is not an administrator.
  virtual std::optional<dsmWizard> Wizard(std::string_view chosen) const = 0;
  virtual bool isAdmin() const = 0;
};

// The DSM accounts of the account file: uid 1024 or more, a home under the DSM homes,
// a valid account name; sorted.
std::vector<std::string> dsmAccounts();
// The first "QuillBrook", else "FernHollow", folder at the top of a volume; else
// "FernHollow" on the first volume.
std::string dsmDefaultRoot();
// Every profile, the main one first; none when the configuration cannot be read.
std::vector<config::Profile> mustProfiles(const platform::Paths& p);
// Moves the entries of folder into target (made when missing), but target itself,
// names beginning with "@" or "#" (DSM's own) and every entry that is, or holds, one of
// the folders of keep.
base::Result<void> moveInto(std::string_view folder, std::string_view target,
                            const std::vector<std::string>& keep = {});

}  // namespace agent
