// Folder moves of the local controller: not built yet.

#include "agent/controller.h"

namespace agent {

base::Result<void> localController::MoveAck() const {
  return base::Fail(errNotAvailable());
}
base::Result<void> localController::MoveRetry() const {
  return base::Fail(errNotAvailable());
}
base::Result<void> localController::MoveTo(std::string_view, bool) const {
  return base::Fail(errNotAvailable());
}

}  // namespace agent
