// Account lookups shared by every system.
#include "platform/accounts.h"

#include "i18n/i18n.h"

namespace platform {

bool IsSystemSID(std::string_view sid) {
  return sid == kSystemSID;
}

base::Result<Account> LookupUserSID(Accounts& accounts, std::string_view name) {
  auto a = accounts.LookupName(name);
  if (!a) return base::Fail(i18n::Errorf("utilisateur %q introuvable : %w", name, a.error()));
  return a;
}

base::Result<Account> LookupUserSID(std::string_view name) {
  return LookupUserSID(SystemAccounts(), name);
}

base::Result<std::string> CurrentUserSID() {
  return SystemAccounts().CurrentUserSID();
}

}  // namespace platform
