// No Windows accounts here.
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
