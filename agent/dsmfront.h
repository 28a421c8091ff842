// The DSM front: a small HTTP server on the loopback address inside the running agent,
// reached only through the DSM CGI, which forwards each browser request with the
// signed-in DSM account in identity headers and the secret it read from
// "dsm-front.json". The front shows the launcher page and, at "/open", hands the
// account to the remote console with a one-time ticket. The settings pages themselves
// are always the console's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/controller.h"
#include "agent/settings.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "logging/logging.h"
#include "platform/paths.h"

namespace agent {

// The file in the state folder through which the front tells the CGI where it listens
// and which secret it expects.
inline constexpr std::string_view kDSMFrontFile = "dsm-front.json";

struct dsmFrontInfo {
  int64_t port = 0;
  std::string secret;
};

// {"port":N,"secret":"..."} compactly, keys in that order.
std::string encodeDSMFrontInfo(const dsmFrontInfo& info);
base::Result<dsmFrontInfo> decodeDSMFrontInfo(std::string_view json);
// Writes the file through an atomic rename, owner-only whatever rights an older file
// had: the secret lets its reader speak for any DSM account.
base::Result<void> writeDSMFrontInfo(std::string_view stateDir, const dsmFrontInfo& info);
base::Result<dsmFrontInfo> readDSMFrontInfo(std::string_view stateDir);

// The front's port: the agent port plus 1 (47821 for an agent port outside 1..65535).
int64_t dsmFrontPort(const config::Config& cfg);

// The request handler of the front, behind the settings server in DSM mode.
class dsmFrontServer final : public dsmFront {
 public:
  dsmFrontServer(std::string secret, int64_t consolePort)
      : secret_(std::move(secret)), consolePort_(consolePort) {}
  void serve(settingsServer& s, httpserver::ResponseWriter& w, httpserver::Request& r) override;

 private:
  std::string secret_;
  int64_t consolePort_;
};

// "https://host:port/" for the host name of a browser origin ("https://nas:5001"); an
// IPv6 address or any host with ":" goes in brackets. Empty when the origin does not
// parse or its host is empty or holds "/", "\", a blank or "@".
std::string dsmConsoleAddress(std::string_view origin, int64_t consolePort);

// The launcher page in a language, with its base path and the console's address.
std::string dsmLauncher(std::string_view lang, std::string_view base, std::string_view console);

// Runs the front until ctx ends: listens on 127.0.0.1 at dsmFrontPort, writes
// "dsm-front.json" with a fresh secret, serves, and closes at once when ctx ends.
base::Result<void> serveDSM(const base::Context& ctx, const platform::Paths& p,
                            const config::Config& cfg, const logging::Logger& log,
                            const restartCallback& restart);

}  // namespace agent
