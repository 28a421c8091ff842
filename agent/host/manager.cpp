// Installing and controlling the Windows service, and the stand-in for systems
// without a service manager.
#include "agent/host/manager.h"

#include <chrono>

#include "agent/host/autostart.h"
#include "agent/host/firewall.h"
#include "agent/host/hostpath.h"
#include "agent/host/system.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "platform/cmdline.h"
#include "platform/netadvice.h"

namespace agent {

using namespace std::chrono_literals;

// Each error is a function-local static, so every call returns the same object. Status and
// Uninstall compare a result's error with this one to tell a missing service apart from other
// failures.
const base::Error& errServiceNotInstalled() {
  static const base::Error e = i18n::New("service non installé : lancer « quillbrook install »");
  return e;
}

const base::Error& errServiceUnsupported() {
  static const base::Error e = i18n::New("pas de gestionnaire de services Windows sur ce système");
  return e;
}

// Each piece is escaped on its own and the pieces are joined by single spaces. The test checks the
// result against Python's subprocess.list2cmdline.
std::string binaryPath(std::string_view exe, const std::vector<std::string>& args) {
  std::string out = platform::EscapeArg(exe);
  for (const auto& a : args)
    out += " " + platform::EscapeArg(a);
  return out;
}

// ---- waits and control ---------------------------------------------------------

base::Result<void> waitState(scmService& svc, int want, base::Duration limit, base::Clock& clock) {
  // The deadline comes from the injected clock, so tests can step time instead of waiting.
  const base::Time deadline = clock.Now().Add(limit);
  int last = 0;
  for (;;) {
    // A failed query ends the wait at once with that error, not with the timeout message.
    QB_ASSIGN_OR_RETURN(scmQuery q, svc.Query());
    last = q.state;
    if (q.state == want) return {};
    // The state is checked before the deadline, so a state reached on the last poll still
    // succeeds. With a 1 s limit, sleeps happen at 0, 0.3, 0.6 and 0.9 s, and the check at 1.2 s
    // fails.
    if (clock.Now().After(deadline)) break;
    clock.Sleep(base::Context::Background(), 300ms);
  }
  // The message reports the state from the final query.
  return base::Fail(i18n::Errorf("le service n'a pas atteint l'état attendu (état %d)", last));
}

base::Result<void> stopService(scmService& svc, base::Clock& clock) {
  QB_ASSIGN_OR_RETURN(scmQuery q, svc.Query());
  // A service still starting accepts no stop yet: the stop waits for it to be up
  // rather than be refused, so that a stop asked for early is never lost.
  const base::Time deadline = clock.Now().Add(30s);
  // This wait is bounded by its own 30 s. Past it, the code goes on with whatever state was last
  // read.
  while (q.state == kScmStartPending && !clock.Now().After(deadline)) {
    clock.Sleep(base::Context::Background(), 300ms);
    QB_ASSIGN_OR_RETURN(q, svc.Query());
  }
  if (q.state == kScmStopped) return {};
  // One already stopping needs no second stop (it would be refused): only the wait.
  if (q.state != kScmStopPending) QB_RETURN_IF_ERROR(svc.Stop());
  // The wait for stopped gets a fresh 30 s, separate from the start-pending wait above.
  return waitState(svc, kScmStopped, 30s, clock);
}

base::Result<void> restartService(scmService& svc, base::Clock& clock) {
  QB_RETURN_IF_ERROR(stopService(svc, clock));
  // The start is sent only after stopService succeeded.
  QB_RETURN_IF_ERROR(svc.Start());
  return waitState(svc, kScmRunning, 30s, clock);
}

base::Result<void> withService(scmSystem& scm,
                               const std::function<base::Result<void>(scmService&)>& fn) {
  // A failed connect returns its own error, not errServiceNotInstalled, so Status and Uninstall
  // pass it through.
  QB_ASSIGN_OR_RETURN(auto conn, scm.Connect());
  // Any failure to open is reported as not installed.
  auto svc = conn->Open(kServiceName);
  if (!svc) return base::Fail(errServiceNotInstalled());
  // The service handle and then the connection are released as this returns, after fn has
  // finished.
  return fn(**svc);
}

// ---- the Windows manager ---------------------------------------------------------

installResult winManager::Install(const installSpec& spec) {
  installResult res;
  // fail keeps any notes already gathered in res. Errors raised before the firewall step therefore
  // come with no notes.
  auto fail = [&](base::Error err) {
    res.err = std::move(err);
    return res;
  };
  auto conn = d_.scm->Connect();
  if (!conn) return fail(conn.error());
  const std::string cmdline = binaryPath(spec.Exe, spec.Args);
  std::unique_ptr<scmService> svc;
  // An existing service is reconfigured in place; otherwise a new one is created with every
  // setting chosen here.
  if (auto opened = (*conn)->Open(kServiceName); opened) {
    // Only what the installation decides changes; the description, the account and
    // anything an administrator set stay as they are.
    auto cfg = (*opened)->Config();
    if (!cfg) return fail(cfg.error());
    cfg->binary_path = cmdline;
    cfg->display_name = std::string(kServiceDisplayName);
    cfg->start_type = kStartAutomatic;
    cfg->delayed_auto_start = true;
    // A failed update stops the installation before the recovery actions are set.
    if (auto r = (*opened)->UpdateConfig(*cfg); !r) return fail(r.error());
    svc = std::move(*opened);
  } else {
    scmConfig cfg;
    cfg.service_type = kServiceOwnProcess;
    cfg.start_type = kStartAutomatic;
    cfg.error_control = kErrorIgnore;
    cfg.binary_path = cmdline;
    cfg.display_name = std::string(kServiceDisplayName);
    cfg.description = std::string(
        i18n::D("Reçoit les photos et vidéos des appareils appairés et les range sur le disque."));
    cfg.delayed_auto_start = true;
    auto created = (*conn)->Create(kServiceName, cfg);
    if (!created) return fail(created.error());
    svc = std::move(*created);
  }
  // The restart delays are 10, 30 and 60 s, and the second argument, 86400 s, is one day.
  if (auto r = svc->SetRecoveryActions({10s, 30s, 60s}, 86400s); !r) return fail(r.error());
  if (auto r = svc->SetRecoveryActionsOnNonCrashFailures(true); !r) return fail(r.error());
  // An error whose text contains "exists" counts as an already registered source and is ignored.
  // Other errors are wrapped with %w, so base::Is still matches the original.
  if (auto r = d_.events->Install(kServiceName, kEventMessageFile,
                                  kEventError | kEventWarning | kEventInfo);
      !r && r.error().text().find("exists") == std::string::npos) {
    return fail(i18n::Errorf("journal des événements : %w", r.error()));
  }

  // A firewall failure only becomes a warning note, and the installation continues.
  if (auto r = addFirewallRules(d_.run, spec.Port); !r) {
    res.notes.push_back(i18n::D(
        "⚠ Règle de pare-feu non créée (%v) : autoriser le port TCP %d en entrée sur le profil "
        "Privé.",
        r.error(), spec.Port));
  } else {
    res.notes.push_back(i18n::D(
        "Pare-feu : connexions entrantes autorisées sur le port TCP %d et mDNS, réseaux « Privés » "
        "seulement.",
        spec.Port));
  }
  // The restart comes after the firewall step. A restart failure therefore returns with the
  // firewall note already in res.notes.
  if (auto r = restartService(*svc, *d_.clock); !r) return fail(r.error());
  res.notes.push_back(
      i18n::D("Service Windows « Fernhollow » (LocalSystem, démarrage automatique). Journaux : %s "
              "et Observateur d'événements > Journaux Windows > Application (source QuillBrook).",
              joinHostPath(spec.Paths.logs, "agent.log")));
  // The tray note is added only when setTrayAutostart returns true. Its failure adds neither a
  // note nor an error.
  if (setTrayAutostart(*d_.registry, spec.Exe)) {
    res.notes.push_back(
        i18n::D("Icône Fernhollow : elle apparaîtra à la prochaine ouverture de session (ou "
                "double-cliquer %s pour l'afficher tout de suite).",
                kTrayExe));
  }
  // The network advice lines come last.
  for (auto& line : platform::networkNotes(d_.run, true))
    res.notes.push_back(std::move(line));
  return res;
}

base::Result<void> winManager::Start() {
  return withService(*d_.scm, [&](scmService& svc) -> base::Result<void> {
    // An already running service gets no start control. A failed query falls through to Start.
    if (auto q = svc.Query(); q && q->state == kScmRunning) return {};
    QB_RETURN_IF_ERROR(svc.Start());
    return waitState(svc, kScmRunning, 30s, *d_.clock);
  });
}

base::Result<void> winManager::Stop() {
  return withService(*d_.scm, [&](scmService& svc) { return stopService(svc, *d_.clock); });
}

base::Result<svcStatus> winManager::Status() {
  svcStatus st;
  // st is filled inside the callback and returned only if the callback succeeds.
  auto r = withService(*d_.scm, [&](scmService& svc) -> base::Result<void> {
    QB_ASSIGN_OR_RETURN(scmQuery q, svc.Query());
    st.PID = q.pid;
    if (q.state == kScmStopped) {
      st.State = platform::kSvcStopped;
    } else if (q.state == kScmRunning) {
      st.State = platform::kSvcRunning;
    } else {
      // Pending and paused states are reported as stopped, with the raw state number in Detail.
      st.State = platform::kSvcStopped;
      st.Detail = i18n::D("en transition (état %d)", q.state);
    }
    return {};
  });
  if (!r) {
    // A missing service gives a default svcStatus, which is "not installed", not an error.
    if (r.error() == errServiceNotInstalled()) return svcStatus{};
    return base::Fail(r.error());
  }
  return st;
}

base::Result<void> winManager::Uninstall() {
  auto r = withService(*d_.scm, [&](scmService& svc) -> base::Result<void> {
    QB_RETURN_IF_ERROR(stopService(svc, *d_.clock));
    return svc.Delete();
  });
  // Other errors, such as a failed connect, return before any cleanup. A missing service still
  // goes on to the cleanup below.
  if (!r && r.error() != errServiceNotInstalled()) return r;
  // What the installation added outside the service goes whether or not the service
  // was still there.
  for (const auto& rule : firewallRules())
    (void)netsh(d_.run, {"delete", "rule", "name=" + std::string(rule.name)});
  (void)d_.events->Remove(kServiceName);
  (void)removeTrayAutostart(*d_.registry);
  return {};
}

// ---- systems without a service manager -----------------------------------------------

namespace {

class noServiceManager final : public manager {
 public:
  // Install returns no notes, only the error.
  installResult Install(const installSpec&) override { return {{}, errServiceUnsupported()}; }
  base::Result<void> Start() override { return base::Fail(errServiceUnsupported()); }
  base::Result<svcStatus> Status() override { return svcStatus{}; }
  base::Result<void> Stop() override { return base::Fail(errServiceUnsupported()); }
  base::Result<void> Uninstall() override { return base::Fail(errServiceUnsupported()); }
};

}  // namespace

base::Result<managerPtr> newManager() {
  // A null service manager means this system has none, and the fallback manager is used instead.
  if (scmSystem* scm = systemSCM()) {
    winManagerDeps d;
    d.scm = scm;
    d.events = systemEventSources();
    d.run = platform::execRunner;
    d.registry = &platform::SystemRegistry();
    d.clock = &base::SystemClock();
    return managerPtr(std::make_shared<winManager>(std::move(d)));
  }
  return managerPtr(std::make_shared<noServiceManager>());
}

// Tests can assign another factory. Callers obtain their manager through this variable.
std::function<base::Result<managerPtr>()> managerFactory = newManager;

}  // namespace agent
