// No Windows service manager, event log or access lists on this system.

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
