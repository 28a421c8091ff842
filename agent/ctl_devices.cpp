// Pairing, device and trash operations of the local controller: not built yet.

#include "agent/controller.h"

namespace agent {

base::Result<std::vector<lan::Device>> localController::Devices() const {
  return base::Fail(errNotAvailable());
}
base::Result<ctlPairing> localController::Pair() const {
  return base::Fail(errNotAvailable());
}
base::Result<void> localController::RenameDevice(std::string_view, std::string_view) const {
  return base::Fail(errNotAvailable());
}
ctlCount localController::Resend(std::string_view) const {
  return {0, errNotAvailable()};
}
base::Result<void> localController::Revoke(std::string_view) const {
  return base::Fail(errNotAvailable());
}
base::Result<void> localController::SetCanView(std::string_view, bool) const {
  return base::Fail(errNotAvailable());
}
base::Result<std::vector<ingest::TrashEntry>> localController::Trash() const {
  return base::Fail(errNotAvailable());
}
ctlCount localController::TrashConfirm(bool) const {
  return {0, errNotAvailable()};
}
ctlCount localController::TrashRestore(std::string_view) const {
  return {0, errNotAvailable()};
}

}  // namespace agent
