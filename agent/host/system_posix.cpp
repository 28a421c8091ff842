// No Windows service manager, event log or access lists on this system.

// Building these stand-ins for Windows would make every caller act as if the service manager, event
// log and access lists did not exist there, silently.
#if defined(_WIN32)
#error "Windows needs its own bindings of the service manager, event log and access lists"
#endif

#include "agent/host/system.h"

namespace agent {

scmSystem* systemSCM() {
  return nullptr;
}
eventSources* systemEventSources() {
  return nullptr;
}
serviceDispatcher* systemDispatcher() {
  return nullptr;
}
aclSystem* systemAcl() {
  return nullptr;
}

}  // namespace agent
