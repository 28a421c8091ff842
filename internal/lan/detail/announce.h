// The keeper's loop with its clock, address lister and announcer replaceable, and
// the service record Announce publishes.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "lan/announce.h"
#include "mdns/responder.h"

namespace lan::detail {

inline constexpr std::chrono::seconds kAddrCheckEvery{30};
inline constexpr std::chrono::seconds kBackoffFirst{10};
inline constexpr std::chrono::seconds kBackoffMax{300};
inline constexpr int kKeeperAddrs = 16;
inline constexpr size_t kMaxInstanceBytes = 63;

// The service Announce publishes, or why it cannot be (empty name, bad port).
base::Result<mdns::Service> ServiceRecord(std::string_view instance, std::string_view agent_id,
                                          int port);

struct Keeper {
  base::Clock* clock = &base::SystemClock();
  std::function<base::Result<std::vector<std::string>>(int port, int n)> local_addrs;
  std::function<base::Result<void>(const base::Context&, std::string_view instance,
                                   std::string_view agent_id, int port,
                                   const std::vector<std::string>& ifaces)>
      announce;
};

// Waits d on the clock; false as soon as ctx ends.
bool SleepCtx(base::Clock& clock, const base::Context& ctx, base::Duration d);

void KeepAnnouncingWith(const Keeper& k, const base::Context& ctx, std::string_view instance,
                        std::string_view agent_id, int port, const AnnounceErrorFunc& on_error);

}  // namespace lan::detail
