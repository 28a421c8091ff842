#include "agent/movejob.h"

#include "agent/controller.h"
#include "base/path.h"

namespace agent {

std::string moveJobPath(const platform::Paths& p, std::string_view profileID) {
  return base::JoinPath(p.state, "deplacement-" + std::string(profileID) + ".json");
}

// Folder moves are not built yet: there is never a record to read, and none is written.
base::Result<moveJob> loadMoveJob(const platform::Paths&, std::string_view) {
  return base::Fail(base::ErrNotExist());
}

base::Result<void> saveMoveJob(const platform::Paths&, const moveJob&) {
  return base::Fail(errNotAvailable());
}

}  // namespace agent
