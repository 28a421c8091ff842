// No registry here: every key fails to open.

#include "platform/registry.h"

#include "platform/winerror.h"

namespace platform {

namespace {
class NoRegistry final : public Registry {
 public:
  base::Result<std::unique_ptr<RegistryKey>> Open(std::string_view, RegAccess) override {
    return base::Fail(ErrUnsupported());
  }
  base::Result<std::unique_ptr<RegistryKey>> Create(std::string_view, RegAccess) override {
    return base::Fail(ErrUnsupported());
  }
};
}  // namespace

Registry& SystemRegistry() {
  static NoRegistry r;
  return r;
}

}  // namespace platform
