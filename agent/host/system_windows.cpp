// The Windows service manager, event log, dispatcher and folder access lists are not
// bound yet: the callers use their stand-ins, as on the other systems. Binding them
// is the host layer's own work.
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
