// Account lookups of the service code; the stand-in for systems without Windows accounts.
#include "agent/host/accounts.h"

#include "i18n/i18n.h"
#include "platform/winerror.h"

// Building this stand-in for Windows would make every caller act as if the account
// lookups did not exist there, silently.
#if defined(_WIN32)
#error "Windows needs its own bindings of the account lookups"
#endif

namespace agent {

namespace {
class NoAccounts final : public Accounts {
 public:
  base::Result<std::string> CurrentUserSID() override {
    return base::Fail(platform::ErrUnsupported());
  }
  base::Result<Account> LookupName(std::string_view) override {
    return base::Fail(platform::ErrUnsupported());
  }
  base::Result<void> CheckSID(std::string_view) override {
    return base::Fail(platform::ErrUnsupported());
  }
  base::Result<std::string> LookupSID(std::string_view) override {
    return base::Fail(platform::ErrUnsupported());
  }
};
}  // namespace

Accounts& SystemAccounts() {
  static NoAccounts a;
  return a;
}

base::Result<Account> lookupUserSID(Accounts& accounts, std::string_view name) {
  auto a = accounts.LookupName(name);
  if (!a) return base::Fail(i18n::Errorf("utilisateur %q introuvable : %w", name, a.error()));
  return a;
}

}  // namespace agent
