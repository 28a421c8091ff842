// The agent's DNS-SD announcement ("_quillbrook._tcp" over multicast DNS), and the
// keeper that holds it up for the life of the agent.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace lan {

inline constexpr std::string_view kServiceType = "_quillbrook._tcp";

// Publishes the service `instance` (cut to 63 bytes on a character boundary) for the
// phone API's port, with TXT "v=1" and "agent_id=<agent_id>", on the named interfaces
// (every one when empty), until ctx ends. Success when it ended because ctx was
// cancelled; the error of building the record or of the responder otherwise.
base::Result<void> Announce(const base::Context& ctx, std::string_view instance,
                            std::string_view agent_id, int port,
                            const std::vector<std::string>& ifaces);

using AnnounceErrorFunc = std::function<void(const base::Error&)>;

// Runs until ctx ends: announces while the computer has a private address, restarts
// the announcement when the addresses change (checked every 30 s) and retries a failed
// one after 10 s, doubling up to 300 s. Each failure while ctx runs goes to on_error.
void KeepAnnouncing(const base::Context& ctx, std::string_view instance, std::string_view agent_id,
                    int port, AnnounceErrorFunc on_error);

}  // namespace lan
