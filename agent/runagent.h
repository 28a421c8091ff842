// The running agent: prepares its identity and folders, opens the photo stores and the
// device registry, listens for phones, starts its background tasks, serves until its
// context ends, then joins the tasks, closes what it opened and says why it stopped.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "ingest/destination.h"
#include "lan/server.h"
#include "logging/logging.h"
#include "platform/paths.h"

namespace crypto {
class AgentKeys;
}
namespace relay {
class Fetcher;
}

namespace agent {

class profileStores;

// Why a run ended, besides a start-up or serving error and a normal stop (no error).
// Compared by identity through any wrapping.
const base::Error& errUpdateInstalled();   // "mise à jour installée"
const base::Error& errRestartRequested();  // "relance demandée"

// How long a restart request waits before it ends the run, so that the answer to the
// request that asked for it can still go out.
inline constexpr base::Duration kRestartDelay = std::chrono::seconds(1);

// Asks the running agent to stop and be started again (a new photos folder, a moved
// folder). Safe from any task, any number of times; the first call counts.
using restartFunc = std::function<void()>;

// How long the agent has had no upload work: zero while a worker or the relay fetcher
// files an item or a phone call runs.
using idleProbe = std::function<base::Duration()>;

// Told the listen address and the configuration once the agent is ready.
using readyFunc = std::function<void(std::string_view addr, const config::Config& cfg)>;

// "host:port", "[host]:port" for an IPv6 address.
std::string listenAddress(std::string_view host, int64_t port);
// True for "localhost" and every loopback address; false for "", a host name or any
// other address. Such an agent is reachable from this computer only: it announces
// nothing and opens no remote console.
bool loopbackOnly(std::string_view host);
// Adds the import-key hint to the error of a key set that belongs to another agent;
// any other error is returned unchanged.
base::Error keysHint(const base::Error& err);

struct preparedAgent {
  config::Config cfg;
  std::shared_ptr<const crypto::AgentKeys> keys;
};
// Creates the folders, loads or creates "agent.json" and the key set (saving the
// configuration when the public keys changed).
base::Result<preparedAgent> prepareAgent(const platform::Paths& p);

// The main profile's destination: its folder when it has one (an unavailable folder is
// only logged), else a new one in the owner's Pictures folder (saved in cfg), else
// none.
base::Result<std::optional<ingest::Destination>> openDestination(const platform::Paths& p,
                                                                 config::Config& cfg,
                                                                 const logging::Logger& log);

// The relay fetcher of the running agent, for the controllers of the same process:
// set before its task starts, cleared when the run ends.
std::atomic<std::shared_ptr<relay::Fetcher>>& currentFetcher();

// A folder move still in progress at start: its profile's store stays closed during
// the run, and `run` finishes the move as a task of the run.
struct pendingMove {
  std::string profileID;
  std::function<void(const base::Context& ctx, const restartFunc& restart)> run;
};

// The cloud relay of a run: its fetcher (none when the relay is not set up) and the
// phone API's relay callbacks.
struct relayParts {
  std::shared_ptr<relay::Fetcher> fetcher;
  lan::RelayLinkFunc link;
  lan::RelayAccountsFunc accounts;
  lan::RelayZoneFunc zone;
  lan::RelayAccessFunc access;
};

// The tasks that other parts of the program bring to the run. An empty one is left
// out: the run then goes on without that task.
struct agentTasks {
  // Folder moves in progress (the move records in the state folder).
  std::function<base::Result<std::vector<pendingMove>>(
      const platform::Paths&, const config::Config&, const logging::Logger&)>
      pendingMoves;
  // The administration pipe through which elevated commands reach the key set.
  std::function<base::Result<void>(const base::Context&, const platform::Paths&,
                                   const logging::Logger&)>
      serveAdmin;
  // The per-user pipe of the tray and the settings page.
  std::function<base::Result<void>(const base::Context&, const platform::Paths&,
                                   const logging::Logger&, const restartFunc&)>
      serveUser;
  // The Synology front page, run after serveUser when QUILLBROOK_DSM is "1".
  std::function<base::Result<void>(const base::Context&, const platform::Paths&,
                                   const config::Config&, const logging::Logger&,
                                   const restartFunc&)>
      serveDSM;
  // The remote console on the console port (never for a loopback listen host), after
  // consoleFirewall has opened that port.
  std::function<base::Result<void>(const base::Context&, const platform::Paths&,
                                   const config::Config&, const crypto::AgentKeys&,
                                   const logging::Logger&, const restartFunc&)>
      serveConsole;
  std::function<base::Result<void>(int consolePort)> consoleFirewall;
  // The relay fetcher and callbacks, built once the listener is open; it only builds.
  std::function<relayParts(const platform::Paths&, const crypto::AgentKeys&, lan::Devices&,
                           const profileStores&, const logging::Logger&)>
      relaySetup;
  // The self-update task, in service mode only: true when a new executable is in place
  // and the run should end for a restart.
  std::function<bool(const base::Context&, const logging::Logger&, const idleProbe&,
                     const config::Config&)>
      runUpdates;
};

// The tasks this build has.
agentTasks builtTasks();

// Runs the agent until ctx ends or it stops by itself; see the errors above for what
// it returns. ready, when set, is called once the agent serves. inService enables the
// self-update task.
base::Error runAgent(const base::Context& ctx, const platform::Paths& p, const logging::Logger& log,
                     const readyFunc& ready, bool inService);
base::Error runAgent(const base::Context& ctx, const platform::Paths& p, const logging::Logger& log,
                     const readyFunc& ready, bool inService, const agentTasks& tasks);

}  // namespace agent
