// The run, service and docker commands, the service's logger and its exit code.
#include "agent/modes.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "agent/cmdutil.h"
#include "agent/dispatch.h"
#include "agent/host/eventlog.h"
#include "agent/host/rights.h"
#include "agent/host/service.h"
#include "agent/runagent.h"
#include "agent/signals.h"
#include "agent/supervise.h"
#include "base/file.h"
#include "base/path.h"
#include "i18n/i18n.h"
#include "platform/winerror.h"
#include "update/update.h"

namespace agent {

namespace {

// 5 shifted left by 20 is 5 × 1,048,576 = 5,242,880 bytes per file before rotation, with kLogKeep
// older files kept beside it.
inline constexpr int64_t kLogMax = int64_t{5} << 20;
inline constexpr int kLogKeep = 3;
inline constexpr std::string_view kLogFile = "agent.log";

// A stream the caller owns, for handlers that share theirs.
std::shared_ptr<base::Writer> borrowed(base::Writer& w) {
  // The deleter does nothing, so the writer stays with its owner and any handler holding this
  // pointer must not outlive it.
  return std::shared_ptr<base::Writer>(&w, [](base::Writer*) {});
}

bool* verboseFlag(flags::FlagSet& fs) {
  return fs.Bool("verbose", false, std::string(i18n::D("journal détaillé")));
}

logging::Level levelFor(bool verbose) {
  return verbose ? logging::Level::kDebug : logging::Level::kInfo;
}

}  // namespace

int serviceExit(const logging::Logger& log, const base::Error& err) {
  // Both restart errors are non-null and are matched through wrapping, so they must be tested
  // before the null and failure cases; only the update case logs a record.
  if (base::Is(err, errUpdateInstalled())) {
    log.Info("arrêt pour relance avec la nouvelle version");
    return kExitRestart;
  }
  if (base::Is(err, errRestartRequested())) return kExitRestart;
  if (!err) return kExitOK;
  log.Error("arrêt du service sur erreur", {{"erreur", err}});
  return kExitFailure;
}

base::Result<serviceLog> serviceLogger(const platform::Paths& p, base::Writer& err,
                                       logging::Level level) {
  // The error stream is the first handler, so a NAS package without a log folder can drop it with
  // a plain clear.
  std::vector<logging::HandlerPtr> handlers{
      logging::Translated(logging::Text(borrowed(err), level))};
  std::vector<std::function<void()>> closers;

  std::string dir = p.logs;
  // Only when no log folder is set and a NAS package marker is on; the file then goes to "logs"
  // under the state folder.
  if (dir.empty() && (envIsOne("QUILLBROOK_DSM") || envIsOne("QUILLBROOK_QNAP"))) {
    // The package's own log page shows the file; its console output goes nowhere.
    dir = base::JoinPath(p.state, "logs");
    handlers.clear();
  }
  if (!dir.empty()) {
    // A folder that cannot be made or a file that cannot be opened fails the whole logger, so the
    // service stops before the agent starts.
    QB_RETURN_IF_ERROR(base::MkdirAll(dir, 0700));
    QB_ASSIGN_OR_RETURN(auto file,
                        logging::Rotator::Open(base::JoinPath(dir, kLogFile), kLogMax, kLogKeep));
    handlers.push_back(logging::Translated(logging::Text(file, level)));
    // The closer holds its own reference to the file, keeping it open until close is called.
    closers.push_back([file] { (void)file->Close(); });
  }
  // The OS log handler is optional; when there is none, no handler and no closer are added.
  osLog os = osLogHandler();
  if (os.handler) {
    handlers.push_back(os.handler);
    if (os.close) closers.push_back(os.close);
  }
  return serviceLog{logging::Logger(logging::Multi(std::move(handlers))),
                    [closers = std::move(closers)] {
                      for (const auto& c : closers)
                        c();
                    }};
}

int cmdRun(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  cmdFlags f = flagSet("run", err, "run [--state-dir DIR] [--verbose]");
  bool* verbose = verboseFlag(*f.set);
  if (!parse(*f.set, args, 0)) return kExitUsage;
  auto p = paths(*f.stateDir);
  if (!p) return fail(err, "run", p.error());
  // Only the foreground command runs this check; the service command skips it.
  if (auto ok = foregroundAllowed(*p); !ok) return fail(err, "run", ok.error());
  logging::Logger log(logging::Translated(logging::Text(borrowed(err), levelFor(*verbose))));

  auto sig = notifyContext(base::Context::Background());
  if (!sig) return fail(err, "run", sig.error());
  // The callback writes the ready line to out with the agent's name and listening address.
  base::Error stopped = runAgent(
      sig->ctx, *p, log,
      [&out](std::string_view addr, const config::Config& cfg) {
        (void)out.Write(
            i18n::D("Agent %q à l'écoute sur %s. Ctrl+C pour arrêter.\n", cfg.AgentName(), addr));
      },
      false);
  // The signal watcher is stopped whatever runAgent returned, before the exit code is chosen.
  sig->watch->Stop();
  // A foreground agent has nobody to start it again: a restart request is a failure.
  if (stopped) return fail(err, "run", stopped);
  return kExitOK;
}

int cmdService(const std::vector<std::string>& args, base::Writer&, base::Writer& err) {
  cmdFlags f = flagSet("service", err, "service [--state-dir DIR]");
  bool* verbose = verboseFlag(*f.set);
  if (!parse(*f.set, args, 0)) return kExitUsage;
  // The service manager, a NAS start script or the supervisor starts it: no
  // administrator check.
  auto p = platform::Resolve(*f.stateDir);
  if (!p) return fail(err, "service", p.error());
  auto sl = serviceLogger(*p, err, levelFor(*verbose));
  if (!sl) return fail(err, "service", sl.error());

  // Adapts runAgent to the Result form the OS service runner expects.
  auto agentFn = [&](const base::Context& ctx) -> base::Result<void> {
    if (base::Error e = runAgent(ctx, *p, sl->log, nullptr, true)) return base::Fail(e);
    return {};
  };
  // When the OS service manager ran the agent, its error picks the exit code; otherwise the agent
  // runs here under signals like a plain child process.
  if (osServiceResult os = runAsOSService(agentFn, sl->log); os.handled) {
    int code = serviceExit(sl->log, os.err);
    // The logger is closed only after serviceExit, so its final record still reaches the file and
    // the OS log.
    sl->close();
    return code;
  }

  auto sig = notifyContext(base::Context::Background());
  if (!sig) {
    sl->close();
    return fail(err, "service", sig.error());
  }
  base::Error stopped = runAgent(sig->ctx, *p, sl->log, nullptr, true);
  int code = serviceExit(sl->log, stopped);
  sig->watch->Stop();
  sl->close();
  return code;
}

int cmdDocker(const std::vector<std::string>&, base::Writer&, base::Writer& err) {
#ifdef _WIN32
  // The container image is a Linux one: its supervisor reaps orphans as a PID 1 does.
  return fail(err, "docker", platform::ErrUnsupported());
#else
  auto exe = update::Executable();
  if (!exe) return fail(err, "docker", exe.error());
  // Set before the child starts, so the supervised service inherits it in its environment.
  if (::setenv("QUILLBROOK_DOCKER", "1", 1) != 0) {
    return fail(err, "docker", base::Errno(errno));
  }
  // Blocked before the watcher thread starts, so that every thread leaves the ends of
  // children to the supervisor's reaper.
  if (auto ok = blockSignals({SIGCHLD}); !ok) return fail(err, "docker", ok.error());
  // The watcher thread queues each signal it receives; supervise reads the queue while the child
  // runs.
  signalQueue signals;
  auto watch = signalWatch::Start([&signals](int s) { signals.Offer(s); });
  if (!watch) return fail(err, "docker", watch.error());
  // Starts the same executable with the single argument "service"; its code becomes this process's
  // exit code.
  int code = supervise(*exe, {"service"}, signals, err);
  (*watch)->Stop();
  return code;
#endif
}

}  // namespace agent
