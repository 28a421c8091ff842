// The console password of the local controller: not built yet.

#include "agent/controller.h"

namespace agent {

base::Result<void> localController::SetConsolePassword(std::string_view) const {
  return base::Fail(errNotAvailable());
}

}  // namespace agent
