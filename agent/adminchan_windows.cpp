// The administration channel on Windows is a named pipe, which comes with the Windows
// channel; until then there is none, and adminCall says the service does not answer.
#include "agent/adminchan.h"

namespace agent {

std::shared_ptr<adminTransport> systemAdminTransport() {
  return nullptr;
}

}  // namespace agent
