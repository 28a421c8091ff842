// The relay part of a profile's status: its phones' relay links, its own relay zone
// and the last fetch pass, read from the relay files of the state folder.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "agent/controller.h"
#include "lan/devices.h"
#include "platform/paths.h"
#include "relay/fetcher.h"

namespace agent {

struct relayStatusResult {
  std::vector<ctlRelayLink> links;
  std::optional<ctlRelayZone> zone;
  std::optional<relay::FetchStatus> fetch;
};

// devices: the profile's devices as the registry lists them. Never fails: what cannot
// be read is left out.
relayStatusResult relayStatus(const platform::Paths& p, std::string_view profileID,
                              std::span<const lan::Device> devices);

}  // namespace agent
