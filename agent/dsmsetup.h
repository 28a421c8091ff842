// What the settings pages may ask of a DSM account's controller besides the controller
// operations: the data of the first-time setup wizard and the setup itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace agent {

// The wizard panel: the proposed photos root, the accounts that can get a profile and
// the administrator's own account (ticked by default).
struct dsmWizard {
  std::string Root;
  std::vector<std::string> Accounts;
  std::string Me;
  friend bool operator==(const dsmWizard&, const dsmWizard&) = default;
};

// What a setup did: the accounts that got a profile, in the order asked, and one line
// per noteworthy event (in the agent's default language).
struct dsmSetupResult {
  std::vector<std::string> Created;
  std::vector<std::string> Notes;
};

class dsmSetupper {
 public:
  virtual ~dsmSetupper() = default;
  virtual base::Result<dsmSetupResult> Setup(std::string_view root, bool autoProfiles,
                                             bool privateFolders,
                                             const std::vector<std::string>& accounts) const = 0;
  // Nothing for an account that is not an administrator.
  virtual std::optional<dsmWizard> Wizard(std::string_view root) const = 0;
  virtual bool isAdmin() const = 0;
};

}  // namespace agent
