// Status, language, photos folder, profiles and key export of the local controller: not built yet.

#include "agent/controller.h"
#include "i18n/i18n.h"

namespace agent {

const base::Error& errNotAvailable() {
  static const base::Error err = i18n::New("pas encore disponible dans cette version");
  return err;
}

base::Result<ctlProfile> localController::CreateProfile(std::string_view, std::string_view) const {
  return base::Fail(errNotAvailable());
}
ctlBackup localController::ExportKey(std::string_view) const {
  return {{}, errNotAvailable()};
}
std::string localController::Language() const {
  return {};
}
base::Result<std::vector<ctlProfile>> localController::Profiles() const {
  return base::Fail(errNotAvailable());
}
base::Result<void> localController::SetDest(std::string_view, bool) const {
  return base::Fail(errNotAvailable());
}
base::Result<void> localController::SetLanguage(std::string_view) const {
  return base::Fail(errNotAvailable());
}
base::Result<ctlStatus> localController::Status() const {
  return base::Fail(errNotAvailable());
}
controllerPtr localController::WithProfile(std::string_view ref) const {
  auto c = std::make_shared<localController>(*this);
  c->profile = std::string(ref);
  return c;
}

base::Result<localController::profResult> localController::prof() const {
  return base::Fail(errNotAvailable());
}
base::Result<ctlProfile> localController::createProfile(std::string_view, std::string_view,
                                                        std::string_view, std::string_view) const {
  return base::Fail(errNotAvailable());
}
void localController::restartAgent() const {}

}  // namespace agent
