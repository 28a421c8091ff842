// The stand-in for systems without Windows accounts.
#include "agent/host/accounts.h"
#include "platform/winerror.h"

namespace agent {

namespace {
// Every question fails with platform::ErrUnsupported(), so callers on systems without Windows
// accounts get one recognisable error instead of empty results.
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

// A function-local static: one instance, built on the first call and shared by every caller of
// SystemAccounts().
Accounts& SystemAccounts() {
  static NoAccounts a;
  return a;
}

}  // namespace agent
