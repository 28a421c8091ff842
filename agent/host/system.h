// This system's own service manager, event log, dispatcher and folder access lists;
// null where the system has none (then the callers use their stand-ins).
#pragma once

#include "agent/host/rights.h"
#include "agent/host/scm.h"
#include "agent/host/service.h"

namespace agent {

scmSystem* systemSCM();
eventSources* systemEventSources();
serviceDispatcher* systemDispatcher();
aclSystem* systemAcl();

}  // namespace agent
