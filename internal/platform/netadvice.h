// Whether a phone can reach the agent, from the machine's Windows network connection
// profiles: Windows lets phones through the agent's firewall rules only on networks of
// the Private profile.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/syscmd.h"

namespace platform {

struct netProfile {
  std::string Alias;     // the network interface's name ("Wi-Fi", "Ethernet")
  std::string Category;  // "Public", "Private" or another category (a domain network)
};

// The PowerShell script that lists the profiles: one line per profile, the alias as
// base64 of its UTF-8 bytes, "|", the category.
extern const char* const kNetProfileScript;

// The machine's profiles through `run`; nullopt when the query failed.
std::optional<std::vector<netProfile>> netProfiles(const Runner& run);
// On Windows, through execRunner; elsewhere there is nothing to ask and it gives nullopt.
std::optional<std::vector<netProfile>> netProfiles();

// The profiles of the script's output: lines without "|" skipped, an alias that is not
// base64 kept as written.
std::vector<netProfile> parseNetProfiles(std::string_view out);

// None or one translated line: with Private networks, the line naming them (and the
// Public ones) when verbose; with only Public ones, the warning, always.
std::vector<std::string> networkAdvice(const std::vector<netProfile>& profiles, bool verbose);

// networkAdvice of the machine's profiles; no line when they cannot be read.
std::vector<std::string> networkNotes(bool verbose);
std::vector<std::string> networkNotes(const Runner& run, bool verbose);

}  // namespace platform
