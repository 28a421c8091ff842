// The service control loop.
#include "agent/host/service.h"

#include <thread>

#include "agent/host/autostart.h"
#include "agent/host/manager.h"
#include "agent/host/system.h"
#include "update/update.h"
#include "version/version.h"
#include "winui/winui.h"

namespace agent {

winHandler::exitStatus winHandler::Execute(const std::vector<std::string>&,
                                           svcQueue<svcRequest>& requests,
                                           svcQueue<svcReport>& changes) {
  changes.Push({kScmStartPending, 0});
  // Set again at every start, so that a service installed by an older version also
  // gets restarted after it ends with an error.
  if (deps.scm) {
    auto r = withService(
        *deps.scm, [](scmService& svc) { return svc.SetRecoveryActionsOnNonCrashFailures(true); });
    if (!r) log.Warn("reprise sur échec non configurée", {{"erreur", r.error()}});
  }
  if (deps.updateUninstallVersion) deps.updateUninstallVersion(deps.commit);
  if (!deps.exe.empty() && deps.setTrayAutostart) {
    if (auto r = deps.setTrayAutostart(deps.exe); !r)
      log.Warn("lancement de l'icône à l'ouverture de session non inscrit",
               {{"erreur", r.error()}});
  }

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The agent's one result; ending `finished` wakes the wait for requests.
  auto [finished, finish] = base::WithCancel(base::Context::Background());
  base::Error result;
  std::thread task([&, ctx = ctx, finish = finish] {
    auto r = run(ctx);
    if (!r) result = r.error();
    finish();
  });
  changes.Push({kScmRunning, kAcceptStop | kAcceptShutdown});

  exitStatus out;
  for (;;) {
    auto req = requests.Pop(finished);
    if (!req) {
      task.join();
      err = result;
      if (err) out = {true, 1};
      break;
    }
    if (req->cmd == kCmdStop || req->cmd == kCmdShutdown) {
      changes.Push({kScmStopPending, 0});
      cancel();
      task.join();
      // A stop that was asked for is a clean end, whatever the agent gave back.
      err = result;
      break;
    }
    if (req->cmd == kCmdInterrogate) changes.Push(req->current);
  }
  cancel();
  return out;
}

osServiceResult runAsOSService(const agentFunc& fn, const logging::Logger& log,
                               serviceDispatcher& dispatcher, handlerDeps deps) {
  auto is = dispatcher.IsWindowsService();
  if (!is || !*is) return {};
  winHandler h{fn, log, nullptr, std::move(deps)};
  if (auto r = dispatcher.Run(kServiceName, h); !r) return {true, r.error()};
  return {true, h.err};
}

osServiceResult runAsOSService(const agentFunc& fn, const logging::Logger& log) {
  serviceDispatcher* d = systemDispatcher();
  if (!d) return {};
  handlerDeps deps;
  deps.scm = systemSCM();
  deps.updateUninstallVersion = [](std::string_view v) { winui::UpdateUninstallVersion(v); };
  deps.setTrayAutostart = [](std::string_view exe) { return setTrayAutostart(exe); };
  if (auto exe = update::Executable()) deps.exe = *exe;
  deps.commit = std::string(version::Commit());
  return runAsOSService(fn, log, *d, std::move(deps));
}

}  // namespace agent
