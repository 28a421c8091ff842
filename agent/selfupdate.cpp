// The self-update task.
#include "agent/selfupdate.h"

#include "agent/host/autostart.h"
#include "agent/host/hostpath.h"
#include "base/file.h"
#include "base/path.h"
#include "httpclient/client.h"
#include "update/check_interval.h"

namespace agent {

namespace {

inline constexpr base::Duration kFirstCheck = std::chrono::minutes(2);
inline constexpr std::string_view kExeSuffix = ".exe";

bool endsWithExe(std::string_view name) {
  return name.size() >= kExeSuffix.size() &&
         name.substr(name.size() - kExeSuffix.size()) == kExeSuffix;
}

// The manifest key of the agent's own executable.
std::string agentKey() {
#if defined(_WIN32)
  return update::Key("quillbrook.exe");
#else
  return update::Key("quillbrook");
#endif
}

// The manifest key of the tray companion at path: its base name, ".exe" ending and all.
std::string trayKey(std::string_view path) {
  std::string name = base::BaseName(path);
  if (endsWithExe(name)) name.resize(name.size() - kExeSuffix.size());
  return update::Key(name + std::string(kExeSuffix));
}

base::Clock& clockOr(base::Clock* c) {
  return c ? *c : base::SystemClock();
}

}  // namespace

std::function<updateTimes()> updateSchedule = [] {
  return updateTimes{kFirstCheck, update::CheckInterval()};
};
std::function<base::Result<std::string>()> executablePath = [] { return update::Executable(); };
std::function<std::string(std::string_view)> trayPathFor = [](std::string_view exe) {
  return besideProgram(exe, kTrayExe);
};

void installCompanion(const base::Context& ctx, const update::Client& client,
                      const update::Manifest& m, std::string_view exe, const logging::Logger& log) {
  std::string tray = trayPathFor(exe);
  if (tray.empty() || base::Lstat(tray)) return;
  std::string key = trayKey(tray);
  if (!m.Files.contains(key)) return;
  if (auto r = client.Apply(ctx, m, key, tray); !r) {
    log.Warn("icône non installée", {{"erreur", r.error()}});
    return;
  }
  if (auto r = trayAutostartHook(exe); !r) {
    log.Warn("lancement de l'icône à l'ouverture de session non inscrit", {{"erreur", r.error()}});
  }
  log.Info("icône installée", {{"binaire", tray}});
}

bool waitQuiet(const base::Context& ctx, const logging::Logger& log, const idleProbe& idle,
               base::Clock* clock) {
  base::Clock& c = clockOr(clock);
  const base::Time deadline = c.Now().Add(kMaxQuietWait);
  bool told = false;
  for (;;) {
    if (idle() >= kQuietFor || !c.Now().Before(deadline)) return true;
    if (!told) {
      log.Info("relance reportée : envoi en cours");
      told = true;
    }
    if (!c.Sleep(ctx, kQuietPoll)) return false;
  }
}

bool runUpdates(const base::Context& ctx, const logging::Logger& log, const idleProbe& idle,
                const config::Config& cfg, base::Clock* clock) {
  auto client = update::Default(cfg.update_url);
  if (!client) {
    if (!base::Is(client.error(), update::ErrDisabled())) {
      log.Warn("mise à jour automatique impossible", {{"erreur", client.error()}});
    }
    return false;
  }
  auto exe = executablePath();
  if (!exe) {
    log.Warn("mise à jour automatique impossible", {{"erreur", exe.error()}});
    return false;
  }
  const std::string key = agentKey();
  base::Clock& c = clockOr(clock);
  const updateTimes times = updateSchedule();

  update::Manifest m;
  for (bool first = true;; first = false) {
    if (!c.Sleep(ctx, first ? times.first : times.every)) return false;
    if (first) update::Cleanup(*exe);
    auto latest = client->Latest(ctx, key);
    if (latest.err) {
      if (!ctx.Done()) {
        log.Warn("vérification des mises à jour impossible (nouvel essai plus tard)",
                 {{"adresse", httpclient::RedactURL(client->BaseURL)}, {"erreur", latest.err}});
      }
      continue;
    }
    installCompanion(ctx, *client, latest.manifest, *exe, log);
    if (!latest.newer) continue;
    if (auto r = client->Apply(ctx, latest.manifest, key, *exe); !r) {
      log.Warn("mise à jour non installée",
               {{"version", latest.manifest.Version}, {"erreur", r.error()}});
      continue;
    }
    m = std::move(latest.manifest);
    break;
  }

  std::string tray = trayPathFor(*exe);
  if (!tray.empty()) {
    std::string tkey = trayKey(tray);
    if (m.Files.contains(tkey) && !update::Matches(m, tkey, tray)) {
      if (auto r = client->Apply(ctx, m, tkey, tray); !r) {
        log.Warn("icône non mise à jour", {{"erreur", r.error()}});
      }
    }
  }
  log.Info("mise à jour installée", {{"version", m.Version}, {"série", m.Serial}});
  return waitQuiet(ctx, log, idle, clock);
}

}  // namespace agent
