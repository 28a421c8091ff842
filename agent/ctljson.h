// The controller's records as JSON, the way the per-user channel carries them to the
// tray and the settings page: keys in a fixed order, the optional ones left out when
// false, zero, empty or absent, times as RFC 3339 text, bytes as padded base64.
// Readers ignore keys they do not know and read null as absent.
#pragma once

#include <string_view>

#include "agent/controller.h"
#include "agent/movejob.h"
#include "base/error.h"
#include "base/json.h"

namespace agent {

base::Json ToJSON(const ctlProfile& p);
base::Json ToJSON(const ctlPairing& p);
base::Json ToJSON(const ctlRelayLink& l);
base::Json ToJSON(const ctlRelayZone& z);
base::Json ToJSON(const moveJob& m);
base::Json ToJSON(const ctlStatus& s);

base::Result<ctlProfile> ctlProfileFromJSON(const base::Json& j);
base::Result<ctlPairing> ctlPairingFromJSON(const base::Json& j);
base::Result<ctlRelayLink> ctlRelayLinkFromJSON(const base::Json& j);
base::Result<ctlRelayZone> ctlRelayZoneFromJSON(const base::Json& j);
base::Result<moveJob> moveJobFromJSON(const base::Json& j);
base::Result<ctlStatus> ctlStatusFromJSON(const base::Json& j);

}  // namespace agent
