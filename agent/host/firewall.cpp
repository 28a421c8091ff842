// Firewall rules through netsh.
#include "agent/host/firewall.h"

namespace agent {

namespace {

// The three rules that addFirewallRules replaces in this order and that Uninstall deletes by name.
// An empty ports field and "+2" are placeholders that rulePorts resolves against the agent port.
constexpr firewallRule kRules[] = {
    {"QuillBrook-TCP", "TCP", ""},
    {"QuillBrook-mDNS", "UDP", "5353"},
    {"QuillBrook-Console", "TCP", "+2"},
};

// Example with agent port 47820: the TCP rule gets "47820", the console rule gets "47822,80", and
// the UDP rule keeps "5353" as written.
std::string rulePorts(const firewallRule& r, int port) {
  if (r.ports.empty()) return std::to_string(port);
  if (r.ports == "+2") return std::to_string(port + 2) + ",80";
  return std::string(r.ports);
}

base::Result<void> replaceRule(const platform::Runner& run, std::string_view name,
                               std::string_view protocol, const std::string& ports) {
  // The rule may not exist yet: only the add decides.
  (void)netsh(run, {"delete", "rule", "name=" + std::string(name)});
  // Inbound allow rule on the private profile only. Its result is the result of the whole
  // replacement, because the delete's outcome is discarded.
  return netsh(run, {"add", "rule", "name=" + std::string(name), "dir=in", "action=allow",
                     "protocol=" + std::string(protocol), "localport=" + ports, "profile=private",
                     "enable=yes"});
}

}  // namespace

std::span<const firewallRule> firewallRules() {
  return kRules;
}

base::Result<void> netsh(const platform::Runner& run, const std::vector<std::string>& args) {
  // Callers pass only the verb and its arguments, and this fixed prefix is put in front of them.
  std::vector<std::string> all = {"advfirewall", "firewall"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = run("netsh", all);
  // Only the runner's error decides the result, and netsh's output is discarded.
  if (r.err) return base::Fail(r.err);
  return {};
}

base::Result<void> addFirewallRules(const platform::Runner& run, int port) {
  for (const auto& r : kRules)
    QB_RETURN_IF_ERROR(replaceRule(run, r.name, r.protocol, rulePorts(r, port)));
  return {};
}

base::Result<void> ensureConsoleFirewall(const platform::Runner& run, int console_port) {
  return replaceRule(run, "QuillBrook-Console", "TCP", std::to_string(console_port) + ",80");
}

base::Result<void> ensureConsoleFirewall(int console_port) {
#if defined(_WIN32)
  return ensureConsoleFirewall(platform::execRunner, console_port);
#else
  (void)console_port;
  return {};
#endif
}

}  // namespace agent
