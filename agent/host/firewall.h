// Inbound firewall rules that let phones reach the agent on Private networks only,
// set through the Windows firewall command-line tool.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/syscmd.h"

namespace agent {

struct firewallRule {
  std::string_view name;
  std::string_view protocol;
  // "" for the agent port, "+2" for the console port (agent port + 2) and port 80,
  // else the ports as written.
  std::string_view ports;
};

// "QuillBrook-TCP", "QuillBrook-mDNS", "QuillBrook-Console", in that order.
std::span<const firewallRule> firewallRules();

// Runs netsh advfirewall firewall <args>, each argument passed on its own.
base::Result<void> netsh(const platform::Runner& run, const std::vector<std::string>& args);

// Deletes then adds each rule in order, so that repeated installations never
// accumulate duplicates; a failed add stops there and is the result.
base::Result<void> addFirewallRules(const platform::Runner& run, int port);

// Replaces "QuillBrook-Console" with a rule for the console port and port 80.
base::Result<void> ensureConsoleFirewall(const platform::Runner& run, int console_port);
// The same on this system: on Windows through netsh; elsewhere there is no such
// firewall to open and it succeeds without running anything.
base::Result<void> ensureConsoleFirewall(int console_port);

}  // namespace agent
