// What a DSM account's controller offers the settings pages on a storage box that has
// not been set up yet: the wizard's data and the administrator's answers to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace agent {

// The data of the setup wizard panel.
struct dsmWizard {
  std::string Root;                   // the proposed photos root
  std::vector<std::string> Accounts;  // the DSM accounts that can get a profile
  std::string Me;                     // the administrator's own account
  friend bool operator==(const dsmWizard&, const dsmWizard&) = default;
};

// What a setup did worth telling.
struct dsmSetupResult {
  std::vector<std::string> Created;  // accounts given a profile, in the order asked
  std::vector<std::string> Notes;    // one line per noteworthy event, already translated
  friend bool operator==(const dsmSetupResult&, const dsmSetupResult&) = default;
};

class dsmSetupper {
 public:
  virtual ~dsmSetupper() = default;
  virtual base::Result<dsmSetupResult> Setup(std::string_view root, bool autoProfiles,
                                             bool privateFolders,
                                             const std::vector<std::string>& accounts) const = 0;
  // None for an account that is not an administrator.
  virtual std::optional<dsmWizard> Wizard(std::string_view root) const = 0;
  virtual bool isAdmin() const = 0;
};

}  // namespace agent
