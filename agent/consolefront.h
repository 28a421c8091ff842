// The remote console's side of the settings server: what comes before the settings
// routes (the sign-in page, the DSM hand-off, sign-out), the validity of a console
// session, and the sign-in page itself with its throttling, the first setup of a
// storage box without a desktop and the reset of a forgotten password there.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/consolectl.h"
#include "agent/runagent.h"
#include "agent/settings.h"
#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "logging/logging.h"
#include "platform/paths.h"

namespace agent {

// A console session unused for longer than this is over.
inline constexpr base::Duration kConsoleIdle = std::chrono::hours(12);
// The first setup stays open this long after the console starts.
inline constexpr base::Duration kSetupWindow = std::chrono::hours(1);
// Failed sign-ins count for this long; an address with kMaxFailsPerAddr of them, or
// kMaxFailsOverall from all addresses together, is refused for a while.
inline constexpr base::Duration kFailWindow = std::chrono::minutes(5);
inline constexpr size_t kMaxFailsPerAddr = 5;
inline constexpr size_t kMaxFailsOverall = 30;
// A sign-in body past this many bytes reads as empty.
inline constexpr size_t kMaxLoginBody = 16 << 10;
// The folder whose recent creation in the main photos folder proves a reset.
inline constexpr std::string_view kResetMarker = "quillbrook-reset";

class remoteConsole final : public consoleFront {
 public:
  remoteConsole(platform::Paths paths, restartFunc restart_fn, logging::Logger logger);

  platform::Paths p;
  restartFunc restart;
  logging::Logger log;
  // Every time of the console is read from here.
  std::function<base::Time()> now = [] { return base::Time::Now(); };
  // When the console was built: the first setup's hour counts from it.
  base::Time started;
  // Whether a DSM account is a NAS administrator right now. A DSM account session
  // asks it at each request and is given a controller with the rights it finds, so
  // that rights withdrawn in DSM are withdrawn from live sessions too. Set together
  // with the server's dsmCtl; without it such sessions have no administrator rights.
  std::function<bool(std::string_view account)> dsmAdmin;
  // After a DSM sign-in: a profile made automatically for the account's controller,
  // as the controller bound to it, or null when none was made.
  std::function<controllerPtr(const controllerPtr& accountCtl)> dsmAutoProfile;
  // The allowed roots of the password sessions' controllers (empty: this system's).
  consoleController::rootsFunc roots;

  void serve(settingsServer& s, httpserver::ResponseWriter& w, httpserver::Request& r) override;
  // Whether the session may go on; marks it seen.
  bool valid(settingsServer& s, const sessionPtr& sess);
  // Binds a session to its profile's current console hash (after its own page set it).
  void refresh(settingsServer& s, const sessionPtr& sess) override;
  void dsmOpen(settingsServer& s, httpserver::ResponseWriter& w, httpserver::Request& r);

  // The sign-in page "/login", for every method.
  void login(settingsServer& s, httpserver::ResponseWriter& w, httpserver::Request& r,
             std::string_view origin);
  bool tooMany(std::string_view addr);
  void failed(std::string_view addr);
  bool qnapSetupOpen(const config::Config& cfg);
  base::Result<void> qnapSetup(std::string_view name, std::string_view password,
                               std::string_view again);
  bool resetReady(const config::Config& cfg);
  base::Result<void> resetPassword(std::string_view password, std::string_view again,
                                   const config::Config& cfg);

 private:
  // Sets the main profile's password and reads it back: success only once the new
  // password is what the file holds.
  base::Result<void> setMainPassword(const config::Config& cfg, std::string_view password);
  void signIn(settingsServer& s, httpserver::ResponseWriter& w, httpserver::Request& r,
              const config::Profile& prof);

  std::mutex setupMu_;  // one first setup or reset at a time
  std::mutex mu_;       // guards fails_ and overallUntil_
  std::map<std::string, std::vector<base::Time>, std::less<>> fails_;
  // While set, every address is refused; once it passes the overall count starts again.
  base::Time overallUntil_;
};

// The console's settings server: a controller of the agent's own for the main profile
// (no session uses it), no folder dialog and no opening of files on the computer, and
// the console front.
std::shared_ptr<settingsServer> newConsoleServer(const platform::Paths& p,
                                                 const logging::Logger& log,
                                                 const restartFunc& restart);

}  // namespace agent
