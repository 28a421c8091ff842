// Relay operations of the local controller: not built yet.

#include "agent/controller.h"

namespace agent {

base::Result<void> localController::RelayActivate(std::string_view, std::string_view) const {
  return base::Fail(errNotAvailable());
}
base::Result<void> localController::RelayCheck() const {
  return base::Fail(errNotAvailable());
}
base::Result<void> localController::RelayDisconnect() const {
  return base::Fail(errNotAvailable());
}

}  // namespace agent
