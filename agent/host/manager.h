// The service commands' view of the operating system's service manager: install,
// start, query, stop and remove the service "QuillBrook". The agent reaches it only
// through managerFactory so that commands are tested with a fake manager.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/host/scm.h"
#include "base/clock.h"
#include "base/error.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/svcstate.h"
#include "platform/syscmd.h"

namespace agent {

inline constexpr std::string_view kServiceName = "QuillBrook";
inline constexpr std::string_view kServiceDisplayName = "Fernhollow";
inline constexpr std::string_view kEventMessageFile = "%SystemRoot%\\System32\\EventCreate.exe";

// What the installation command hands to Install.
struct installSpec {
  std::string Exe;                // absolute path of the program the service runs
  std::vector<std::string> Args;  // "service", then "--state-dir" <folder> with an override
  platform::Paths Paths;
  int Port = 0;         // the agent's TCP port (already defaulted by the caller)
  bool Linger = false;  // for other systems' managers; unused by the Windows one
};

struct svcStatus {
  platform::svcState State;  // not installed, stopped (transitions included) or running
  uint32_t PID = 0;          // 0 when the service has no process
  std::string Detail;        // the transition note, empty otherwise
};

// Install's note lines to print, and its error. A failed restart at the end of the
// installation still gives the firewall line.
struct installResult {
  std::vector<std::string> notes;
  base::Error err;
};

class manager {
 public:
  virtual ~manager() = default;
  virtual installResult Install(const installSpec& spec) = 0;
  virtual base::Result<void> Start() = 0;
  virtual base::Result<svcStatus> Status() = 0;
  virtual base::Result<void> Stop() = 0;
  virtual base::Result<void> Uninstall() = 0;
};

using managerPtr = std::shared_ptr<manager>;

// The service cannot be opened: "service non installé : lancer « quillbrook install »".
const base::Error& errServiceNotInstalled();
// This system has no service manager the agent can drive.
const base::Error& errServiceUnsupported();

// This system's manager: the Windows one where there is a service manager, elsewhere
// one whose Status answers "not installed" and whose other operations fail with
// errServiceUnsupported. Never fails.
base::Result<managerPtr> newManager();

// Replaceable process-wide factory, newManager at start.
extern std::function<base::Result<managerPtr>()> managerFactory;

// The program path and each argument quoted as one Windows command-line argument,
// joined by spaces.
std::string binaryPath(std::string_view exe, const std::vector<std::string>& args);

// What the Windows manager works with; tests pass fakes.
struct winManagerDeps {
  scmSystem* scm = nullptr;
  eventSources* events = nullptr;
  platform::Runner run;                    // netsh, and PowerShell for the network advice
  platform::Registry* registry = nullptr;  // the tray's logon value
  base::Clock* clock = nullptr;            // the waits for a service state
};

// The manager over the Windows service manager.
class winManager final : public manager {
 public:
  explicit winManager(winManagerDeps deps) : d_(std::move(deps)) {}
  installResult Install(const installSpec& spec) override;
  base::Result<void> Start() override;
  base::Result<svcStatus> Status() override;
  base::Result<void> Stop() override;
  base::Result<void> Uninstall() override;

 private:
  winManagerDeps d_;
};

// Polls the service every 300 ms until it is in `want`; after `limit`, fails with
// "le service n'a pas atteint l'état attendu (état %d)" and the last state read.
base::Result<void> waitState(scmService& svc, int want, base::Duration limit, base::Clock& clock);
// Stops a service that is not stopped and waits up to 30 s for it.
base::Result<void> stopService(scmService& svc, base::Clock& clock);
// stopService, start without arguments, wait up to 30 s for running.
base::Result<void> restartService(scmService& svc, base::Clock& clock);
// Runs fn on the opened service "QuillBrook"; errServiceNotInstalled when it cannot be
// opened.
base::Result<void> withService(scmSystem& scm,
                               const std::function<base::Result<void>(scmService&)>& fn);

}  // namespace agent
