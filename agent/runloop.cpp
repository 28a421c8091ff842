// runAgent: start-up in order, the background tasks, serving, and the stop.
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "agent/cmdutil.h"
#include "agent/routing.h"
#include "agent/runagent.h"
#include "base/clock.h"
#include "base/path.h"
#include "crypto/keys.h"
#include "gallery/gallery.h"
#include "httpserver/server.h"
#include "i18n/i18n.h"
#include "ingest/worker.h"
#include "lan/announce.h"
#include "lan/devices.h"
#include "lan/server.h"
#include "relay/fetcher.h"
#include "secrets/store.h"

namespace agent {

namespace {

// The restart requests of one run. The restart function holds this state, never the
// run's own variables, so a late call after the run has ended is harmless.
struct restartState {
  std::atomic<bool> requested{false};
  std::mutex mu;
  std::condition_variable_any cv;
};

// Ends the run kRestartDelay after the first restart request; ends at once when the
// run ends first.
void restartTimer(const base::Context& run, const base::CancelFunc& end,
                  const std::shared_ptr<restartState>& st) {
  std::unique_lock lock(st->mu);
  if (!run.Wait(st->cv, lock, [&] { return st->requested.load(); })) return;
  // Nothing wakes this wait but the end of the run: it lasts the whole delay otherwise.
  run.WaitFor(st->cv, lock, kRestartDelay, [] { return false; });
  end();
}

// Runs its body once when it goes out of scope.
template <class F>
struct onExit {
  F f;
  ~onExit() { f(); }
};
template <class F>
onExit(F) -> onExit<F>;

}  // namespace

base::Error runAgent(const base::Context& ctx, const platform::Paths& p, const logging::Logger& log,
                     const readyFunc& ready, bool inService) {
  return runAgent(ctx, p, log, ready, inService, builtTasks());
}

base::Error runAgent(const base::Context& ctx, const platform::Paths& p, const logging::Logger& log,
                     const readyFunc& ready, bool inService, const agentTasks& tasks) {
  // The device registry opens while the key set loads or is made: neither needs the
  // other, and on a first start both wait on the disk. Its folder comes first.
  if (auto made = p.MkdirAll(); !made) return made.error();
  auto devicesOpening = std::async(
      std::launch::async,
      [path = base::JoinPath(p.state, lan::kDevicesFileName)] { return lan::OpenDevices(path); });

  auto prepared = prepareAgent(p);
  if (!prepared) return prepared.error();
  config::Config& cfg = prepared->cfg;
  const std::shared_ptr<const crypto::AgentKeys> keys = prepared->keys;
  // The certificate, made from the key while the stores open.
  auto tlsMaking = std::async(std::launch::async,
                              [keys] { return lan::ServerTLS(*keys, base::SystemClock().Now()); });

  auto dest = openDestination(p, cfg, log);
  if (!dest) return dest.error();

  std::vector<pendingMove> moves;
  if (tasks.pendingMoves) {
    auto m = tasks.pendingMoves(p, cfg, log);
    if (!m) return m.error();
    moves = std::move(*m);
  }
  std::set<std::string, std::less<>> moving;
  for (const pendingMove& m : moves)
    moving.insert(m.profileID);

  std::shared_ptr<const age::Identity> identity(keys, &keys->Age());
  auto opened = openProfileStores(p, *dest, log, cfg, identity, moving);
  if (!opened) return opened.error();
  std::unique_ptr<profileStores> stores = std::move(*opened);
  onExit closeStores{[&] { stores->close(); }};

  auto devs = devicesOpening.get();
  if (!devs) return devs.error();
  lan::Devices& devices = *devs;
  onExit closeDevices{[&] { (void)devices.Close(); }};
  devices.UseRestoreSettingsOf(cfg);

  const int64_t port = cfg.ListenPort();
  const std::string addr = listenAddress(cfg.listen_host, port);
  auto listener = httpserver::ListenTCP(cfg.listen_host, static_cast<int>(port));
  if (!listener) {
    return i18n::Errorf("écoute sur %s impossible (un autre agent tourne déjà ?) : %w", addr,
                        listener.error());
  }

  auto [run, end] = base::WithCancel(ctx);
  onExit endRun{[end = end] { end(); }};

  relayParts relay;
  if (tasks.relaySetup) relay = tasks.relaySetup(p, *keys, devices, *stores, log);
  const std::shared_ptr<relay::Fetcher> fetcher = relay.fetcher;

  // The phone API holds a photo library only while it answers one request, but the
  // routing table makes a new one when the photos folder under a destination changes:
  // every library handed out stays alive until the run ends.
  struct libraries {
    std::mutex mu;
    std::set<std::shared_ptr<gallery::Library>> held;
  };
  auto handedOut = std::make_shared<libraries>();

  lan::ServerConfig scfg;
  scfg.Keys = keys;
  scfg.Name = cfg.AgentName();
  scfg.Route = [&stores](const lan::Device& d) -> base::Result<lan::StoreTarget> {
    QB_ASSIGN_OR_RETURN(routeTarget t, stores->route(d));
    return lan::StoreTarget{t.store, t.worker};
  };
  scfg.Gallery = [&stores, handedOut](const lan::Device& d) -> base::Result<gallery::Library*> {
    QB_ASSIGN_OR_RETURN(std::shared_ptr<gallery::Library> lib, stores->gallery(d));
    std::lock_guard lock(handedOut->mu);
    handedOut->held.insert(lib);
    return lib.get();
  };
  scfg.Devices = &devices;
  scfg.RelayLink = relay.link;
  scfg.RelayAccounts = relay.accounts;
  scfg.RelayZone = relay.zone;
  scfg.RelayAccess = relay.access;
  scfg.Logger = log;
  auto tls = tlsMaking.get();
  if (!tls) return tls.error();
  scfg.TLS = std::move(*tls);
  std::unique_ptr<lan::Server> server = lan::NewServer(std::move(scfg));

  auto restarts = std::make_shared<restartState>();
  const restartFunc restart = [restarts] {
    restarts->requested.store(true);
    { std::lock_guard lock(restarts->mu); }
    restarts->cv.notify_all();
  };
  bool updated = false;  // written by the update task before it ends the run

  const idleProbe idle = [&]() -> base::Duration {
    if (stores->busy()) return base::Duration::zero();
    if (fetcher && fetcher->Busy()) return base::Duration::zero();
    return server->IdleFor();
  };

  std::vector<std::thread> running;
  onExit clearFetcher{[] { currentFetcher().store(nullptr); }};
  // Every task is joined before the run returns, whichever way it ends.
  auto joinTasks = [&running, end = end] {
    end();
    for (auto& t : running) {
      if (t.joinable()) t.join();
    }
  };
  onExit joinAll{joinTasks};

  // Phones are served before the tasks start: what a request needs (stores, registry,
  // relay callbacks) is open already, and the tasks only work in the background.
  base::Result<void> served;
  std::thread serving([&served, &server, run = run, fd = std::move(listener->fd)]() mutable {
    served = server->Serve(run, std::move(fd));
  });
  onExit joinServing{[&serving, end = end] {
    if (!serving.joinable()) return;
    end();
    serving.join();
  }};

  running.emplace_back([run = run, end = end, restarts] { restartTimer(run, end, restarts); });
  for (auto& [id, ps] : stores->byID) {
    ingest::Worker* w = ps->worker.get();
    running.emplace_back([run = run, w] { w->Run(run); });
  }
  if (fetcher) {
    currentFetcher().store(fetcher);
    running.emplace_back([run = run, fetcher] { fetcher->Run(run); });
  }
  if (loopbackOnly(cfg.listen_host)) {
    log.Info("écoute limitée à la boucle locale : pas d'annonce mDNS",
             {{"adresse", cfg.listen_host}});
  } else {
    running.emplace_back([run = run, &cfg, &log, port] {
      lan::KeepAnnouncing(run, cfg.AgentName(), cfg.agent_id, static_cast<int>(port),
                          [&log](const base::Error& e) {
                            log.Warn(
                                "annonce mDNS impossible pour l'instant (nouvel essai plus "
                                "tard) ; les appareils utilisent les adresses connues",
                                {{"erreur", e}});
                          });
    });
  }
  if (tasks.serveAdmin) {
    running.emplace_back([run = run, &tasks, &p, &log] {
      if (auto r = tasks.serveAdmin(run, p, log); !r) {
        log.Warn("canal d'administration indisponible (export-key / import-key)",
                 {{"erreur", r.error()}});
      }
    });
  }
  for (const pendingMove& m : moves) {
    running.emplace_back([run = run, &m, restart] { m.run(run, restart); });
  }
  const bool dsm = envIsOne("QUILLBROOK_DSM");
  if (tasks.serveUser || (dsm && tasks.serveDSM)) {
    running.emplace_back([run = run, &tasks, &p, &cfg, &log, restart, dsm] {
      if (tasks.serveUser) {
        if (auto r = tasks.serveUser(run, p, log, restart); !r) {
          log.Warn("canal de l'icône indisponible", {{"erreur", r.error()}});
        }
      }
      if (dsm && tasks.serveDSM) {
        if (auto r = tasks.serveDSM(run, p, cfg, log, restart); !r) {
          log.Warn("page Fernhollow de DSM indisponible", {{"erreur", r.error()}});
        }
      }
    });
  }
  if (!loopbackOnly(cfg.listen_host) && tasks.serveConsole) {
    running.emplace_back([run = run, &tasks, &p, &cfg, &keys, &log, restart] {
      if (tasks.consoleFirewall) {
        if (auto r = tasks.consoleFirewall(static_cast<int>(cfg.ConsolePort())); !r) {
          log.Warn("règle de pare-feu de la console à distance non créée", {{"erreur", r.error()}});
        }
      }
      if (auto r = tasks.serveConsole(run, p, cfg, *keys, log, restart); !r) {
        log.Warn("console à distance indisponible", {{"erreur", r.error()}});
      }
    });
  }
  if (inService && tasks.runUpdates) {
    running.emplace_back([run = run, end = end, &tasks, &log, &idle, &cfg, &updated] {
      if (tasks.runUpdates(run, log, idle, cfg)) {
        updated = true;
        end();
      }
    });
  }

  log.Info("agent démarré", {{"agent_id", cfg.agent_id},
                             {"nom", cfg.AgentName()},
                             {"adresse", addr},
                             {"destination", *dest ? (*dest)->Root : std::string("(aucune)")},
                             {"profils", static_cast<int64_t>(cfg.AllProfiles().size())},
                             {"clés", secrets::Default(p)->String()}});
  if (ready) ready(addr, cfg);

  serving.join();
  // Said before the tasks are waited for, so that a stop that hangs shows it was asked for.
  if (ctx.Done()) log.Info("arrêt demandé : fin des tâches en cours");
  joinTasks();
  if (updated) return errUpdateInstalled();
  if (restarts->requested.load()) {
    log.Info("relance demandée (nouveau dossier des photos)");
    return errRestartRequested();
  }
  if (!served) return served.error();
  log.Info("agent arrêté");
  return nullptr;
}

}  // namespace agent
