// The running agent's cloud relay: the fetcher that brings home what phones left on the
// relay, with its routing, status file and check requests, and the phone API's relay
// callbacks (link a relay account, the agent's accounts, a phone's zone and access).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/controller.h"
#include "agent/runagent.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "httpclient/client.h"
#include "logging/logging.h"
#include "platform/paths.h"

namespace crypto {
class AgentKeys;
}
namespace lan {
class Devices;
}
namespace relay {
struct FetchStatus;
}

namespace agent {

class profileStores;

// The state folder's relay files.
inline constexpr std::string_view kRelayLinksFile = "relay-links.json";
inline constexpr std::string_view kRelayStatusFile = "relay-status.json";
inline constexpr std::string_view kRelayCheckFile = "relay-check";

// The fetch period a QUILLBROOK_RELAY_EVERY text asks for: none unless it is a duration
// greater than zero.
std::optional<base::Duration> relayEvery(const char* text);

// The relay base address for new zones: QUILLBROOK_RELAY_URL when the relay rule accepts
// it (normalised), else the build's default relay.
std::string relayURL();

// Consumes a pending check request ("relay-check"): true when there was one.
bool relayAsked(const platform::Paths& p);

// Replaces "relay-status.json" with the status as compact JSON, owner-only.
base::Result<void> writeRelayStatus(const platform::Paths& p, const relay::FetchStatus& s);

// Builds the fetcher (its period from QUILLBROOK_RELAY_EVERY) and the phone API's relay
// callbacks over one link store on "relay-links.json". Does no input or output itself.
// Every reference must outlive the parts, which the run loop guarantees. http, when
// given, is the client of every relay call instead of the relay package's shared one.
// The client of the relay calls made outside the running agent's fetcher: the relay
// package's shared one, or, when QUILLBROOK_RELAY_EXTRA_CA names a PEM file, one that
// also trusts the authorities in it (a test's own relay; never set by the packages).
std::optional<httpclient::Client> relayHTTP();

// The profile's zone as the status shows it; none when there is none or the link file
// cannot be read.
std::optional<ctlRelayZone> relayZone(const platform::Paths& p, std::string_view profileID);

// The activation failures a user can act on: a wrong password ("bad_login"), too many
// tries ("rate_limited"), a relay out of reach. Any other error is returned unchanged.
const base::Error& errWrongPassword();
const base::Error& errTooManyTries();
const base::Error& errRelayOffline();
base::Error relayActivateError(const base::Error& err);

// Takes a revoked phone's access to the profile's open zone away on the relay; when
// the relay cannot be reached or refuses, the revocation is queued in the zone for the
// fetcher to send again. Never fails: the phone is already revoked on this computer.
void relayRevokeDevice(const platform::Paths& p, std::string_view profileID,
                       std::string_view deviceID);
void relayRevokeDevice(const platform::Paths& p, std::string_view profileID,
                       std::string_view deviceID, std::optional<httpclient::Client> http);

// The relay account's password for `relay on`: the text of the file when one is named
// (its final line ends removed), else one line of standard input when it is not a
// terminal, else typed on the terminal without echo after a prompt on `prompt`.
base::Result<std::string> readAccountPassword(std::string_view file, base::Writer& prompt);

// The relay command: status, on --email, off, check.
int cmdRelay(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);

relayParts relaySetup(const platform::Paths& p, const crypto::AgentKeys& keys,
                      lan::Devices& devices, const profileStores& stores,
                      const logging::Logger& log,
                      std::optional<httpclient::Client> http = std::nullopt);

}  // namespace agent
