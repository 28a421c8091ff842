// Account lookups of the service code, over the system's bindings.
#include "agent/host/accounts.h"

#include "i18n/i18n.h"

namespace agent {

base::Result<Account> lookupUserSID(Accounts& accounts, std::string_view name) {
  auto a = accounts.LookupName(name);
  if (!a) return base::Fail(i18n::Errorf("utilisateur %q introuvable : %w", name, a.error()));
  return a;
}

}  // namespace agent
