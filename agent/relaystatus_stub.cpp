// The relay status is not built yet: no link, no zone, no fetch pass to show.
#include "agent/relaystatus.h"

namespace agent {

relayStatusResult relayStatus(const platform::Paths&, std::string_view,
                              std::span<const lan::Device>) {
  return {};
}

}  // namespace agent
