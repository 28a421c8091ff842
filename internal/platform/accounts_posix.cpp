// No Windows accounts here.

// Building these stand-ins for Windows would make every caller act as if the account lookups
// did not exist there, silently.
#if defined(_WIN32)
#error "Windows needs its own bindings of the account lookups"
#endif

#include "platform/accounts.h"
#include "platform/winerror.h"

namespace platform {

namespace {
class NoAccounts final : public Accounts {
 public:
  base::Result<std::string> CurrentUserSID() override { return base::Fail(ErrUnsupported()); }
  base::Result<Account> LookupName(std::string_view) override {
    return base::Fail(ErrUnsupported());
  }
  base::Result<void> CheckSID(std::string_view) override { return base::Fail(ErrUnsupported()); }
  base::Result<std::string> LookupSID(std::string_view) override {
    return base::Fail(ErrUnsupported());
  }
};
}  // namespace

Accounts& SystemAccounts() {
  static NoAccounts a;
  return a;
}

}  // namespace platform
