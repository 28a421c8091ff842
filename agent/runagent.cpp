// What the run prepares before it serves: the listen address, the identity and keys,
// the main destination; the stop reasons and the tasks of this build.
#include "agent/runagent.h"

#include "agent/adminchan.h"
#include "agent/cmdutil.h"
#include "agent/consolelisten.h"
#include "agent/foldermove.h"
#include "agent/host/firewall.h"
#include "agent/relayglue.h"
#include "agent/selfupdate.h"
#include "agent/userpipe.h"
#include "base/path.h"
#include "config/keys.h"
#include "config/lock.h"
#include "httpserver/addr.h"
#include "i18n/i18n.h"
#include "platform/accounts.h"
#include "secrets/store.h"

namespace agent {

// Each error is a function-local static, so every call returns the same object; runs compare stop
// reasons by identity through any wrapping, and a separately built error with the same text would
// not match.
const base::Error& errUpdateInstalled() {
  static const base::Error e = i18n::New("mise à jour installée");
  return e;
}

const base::Error& errRestartRequested() {
  static const base::Error e = i18n::New("relance demandée");
  return e;
}

// A colon in the host marks an IPv6 literal, which needs brackets so the port's colon stays apart:
// "::1" with 47820 gives "[::1]:47820", while "" gives ":47820", the form for every interface.
std::string listenAddress(std::string_view host, int64_t port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

bool loopbackOnly(std::string_view host) {
  // Only the exact lowercase name counts: "LOCALHOST" and any other host name then fail the IP
  // parse and give false.
  if (host == "localhost") return true;
  auto ip = httpserver::IP::Parse(host);
  if (!ip) return false;
  httpserver::IP a = ip->Unmap();
  const auto& b = a.bytes();
  if (a.is4()) return b[0] == 127;
  // For IPv6 only "::1" passes: fifteen zero bytes, then 1. "::" fails on its last byte, 0, and
  // "fe80::1" fails on its first byte.
  for (size_t i = 0; i < 15; ++i) {
    if (b[i] != 0) return false;
  }
  return b[15] == 1;
}

base::Error keysHint(const base::Error& err) {
  if (base::Is(err, config::ErrOtherAgentKeys())) {
    // %w keeps the original inside, so base::Is still finds ErrOtherAgentKeys in the hinted error.
    return i18n::Errorf("%w ; restaurer la bonne clé avec « %s import-key »", err, kProgram);
  }
  return err;
}

base::Result<preparedAgent> prepareAgent(const platform::Paths& p) {
  QB_RETURN_IF_ERROR(p.MkdirAll());
  // The public keys may be written back: no other change of "agent.json" may come in
  // between the load and that save.
  QB_ASSIGN_OR_RETURN(config::ChangeLock held, config::LockChanges(p.config));
  // The configuration is loaded only after the lock is held, so the save below cannot overwrite a
  // change made in between.
  QB_ASSIGN_OR_RETURN(config::Config cfg, config::LoadOrCreate(p.config));
  auto store = secrets::Default(p);
  auto loaded = config::LoadOrCreateKeys(*store, cfg);
  if (!loaded) return base::Fail(keysHint(loaded.error()));
  // Written only when the public halves changed, so a later start with the same keys leaves the
  // file as it is.
  if (loaded->public_changed) QB_RETURN_IF_ERROR(config::Save(p.config, cfg));
  return preparedAgent{std::move(cfg), std::move(loaded->keys)};
}

base::Result<std::optional<ingest::Destination>> openDestination(const platform::Paths& p,
                                                                 config::Config& cfg,
                                                                 const logging::Logger& log) {
  // A configured folder is returned even when Check fails, so the agent starts with an unplugged
  // disk; that case only logs a warning.
  if (!cfg.dest_dir.empty()) {
    ingest::Destination d{cfg.dest_dir, cfg.agent_id};
    if (auto ok = d.Check(); !ok) {
      log.Warn("destination indisponible pour l'instant", {{"erreur", ok.error()}});
    }
    return d;
  }
  if (!cfg.target_user_sid.empty()) {
    auto pics = platform::DefaultPictures(cfg.target_user_sid);
    if (!pics) {
      return base::Fail(i18n::Errorf("pas de destination (%w) : lancer « %s set-dest <chemin> »",
                                     pics.error(), kProgram));
    }
    // A Pictures folder that cannot be made into a destination, such as one under an account whose
    // home does not exist, stops the start with the set-dest hint.
    auto d = ingest::InitDestination(*pics, cfg.agent_id, false);
    if (!d) {
      return base::Fail(i18n::Errorf(
          "dossier Images par défaut inutilisable (%w) : lancer « %s set-dest <chemin> »",
          d.error(), kProgram));
    }
    // Saved into the file as it is now, not over it with the copy loaded at start.
    QB_RETURN_IF_ERROR(config::Change(p.config, [&](config::Config& now) -> base::Result<bool> {
      // Returning false writes nothing when the file already has a folder from another change made
      // since the load.
      if (!now.dest_dir.empty()) return false;
      now.dest_dir = d->Root;
      return true;
    }));
    // The caller's copy is updated too, so the rest of this run uses the new folder.
    cfg.dest_dir = d->Root;
    log.Info("destination par défaut", {{"chemin", d->Root}});
    return std::optional<ingest::Destination>(std::move(*d));
  }
  // Neither folder nor owner is not an error: the result is empty and only the message differs,
  // depending on onHeadless.
  if (onHeadless()) {
    log.Info("pas encore de profil : le créer sur la console, https://<adresse du NAS>:47822");
  } else {
    log.Info("pas encore d'utilisateur ni de dossier : « Créer mon profil » dans l'icône");
  }
  return std::optional<ingest::Destination>();
}

std::atomic<std::shared_ptr<relay::Fetcher>>& currentFetcher() {
  // An atomic shared pointer, so other tasks can load it while the run sets or clears it, with no
  // lock.
  static std::atomic<std::shared_ptr<relay::Fetcher>> current;
  return current;
}

agentTasks builtTasks() {
  // Each lambda only forwards to its implementation; serveDSM is never set, so it stays empty and
  // the run goes on without it in this build.
  agentTasks t;
  t.pendingMoves = [](const platform::Paths& p, const config::Config& cfg,
                      const logging::Logger& log) { return pendingMoves(p, cfg, log); };
  t.consoleFirewall = [](int port) { return ensureConsoleFirewall(port); };
  t.serveConsole = [](const base::Context& ctx, const platform::Paths& p, const config::Config& cfg,
                      const crypto::AgentKeys& keys, const logging::Logger& log,
                      const restartFunc& restart) {
    return serveConsole(ctx, p, cfg, keys, log, restart);
  };
  t.serveAdmin = [](const base::Context& ctx, const platform::Paths& p,
                    const logging::Logger& log) { return serveAdmin(ctx, p, log); };
  t.serveUser = [](const base::Context& ctx, const platform::Paths& p, const logging::Logger& log,
                   const restartFunc& restart) { return serveUser(ctx, p, log, restart); };
  t.relaySetup = [](const platform::Paths& p, const crypto::AgentKeys& keys, lan::Devices& devices,
                    const profileStores& stores, const logging::Logger& log) {
    return relaySetup(p, keys, devices, stores, log, relayHTTP());
  };
  t.runUpdates = [](const base::Context& ctx, const logging::Logger& log, const idleProbe& idle,
                    const config::Config& cfg) { return runUpdates(ctx, log, idle, cfg); };
  return t;
}

}  // namespace agent
