/*
 * Implements the install, uninstall, start, stop and status commands: each parses its flags,
 * resolves the agent's folders through paths and reaches the service manager through
 * managerFactory. Install loads or creates the configuration under a change lock and picks the
 * photos folder. It makes the keys when this process can reach the key store, registers the
 * service, and otherwise polls for the keys the service writes. Uninstall removes the service and,
 * with purge, the key set and the files whose names mark them as the agent's own, keeping photos
 * folders and anything else. Status prints one labelled line per fact read from the manager,
 * configuration, device registry and key store.
 */
#include "agent/svccmds.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <climits>
#include <optional>
#include <thread>

#include "agent/cmdutil.h"
#include "agent/controller.h"
#include "agent/devicecmds.h"
#include "agent/host/manager.h"
#include "agent/host/rights.h"
#include "agent/installer.h"
#include "agent/movejob.h"
#include "agent/routing.h"
#include "agent/runagent.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/lock.h"
#include "i18n/i18n.h"
#include "ingest/destination.h"
#include "ingest/disk.h"
#include "lan/devices.h"
#include "platform/accounts.h"
#include "platform/netadvice.h"
#include "secrets/store.h"

namespace agent {

// On Windows the path is read as UTF-16, where zero means failure and a full buffer is taken as
// truncated, then converted to UTF-8 by one sizing call and one filling call. Elsewhere readlink
// writes no terminator, so exactly n bytes are copied.
base::Result<std::string> executable() {
  std::string path;
#ifdef _WIN32
  wchar_t buf[32768];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, 32768);
  if (n == 0 || n >= 32768) return base::Fail(base::New("GetModuleFileNameW"));
  int len =
      ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  path.resize(static_cast<size_t>(len));
  ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), path.data(), len, nullptr, nullptr);
#else
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0) return base::Fail(base::PathError("readlink", "/proc/self/exe", errno));
  path.assign(buf, static_cast<size_t>(n));
#endif
  return base::AbsPath(path);
}

// Reloads the configuration every 500 ms, and a failed load counts as not ready rather than as an
// error. The deadline is tested after each load, so even a zero timeout gets one load, and the
// wait may overrun by up to one sleep.
bool waitPublicKeys(const platform::Paths& p, base::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto cfg = config::Load(p.config); cfg && cfg->public_keys) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// Failures before registration return through fail with nothing written to out. Only the
// destination rights and the wait for keys end in a warning on err, with 0 still returned.
int installAgent(const installOptions& o, base::Writer& out, base::Writer& err) {
  constexpr std::string_view kCmd = "install";
  auto p = paths(o.stateDir);
  if (!p) return fail(err, kCmd, p.error());
  auto m = managerFactory();
  if (!m) return fail(err, kCmd, m.error());
  auto exe = executable();
  if (!exe) return fail(err, kCmd, exe.error());
  if (auto made = p->MkdirAll(); !made) return fail(err, kCmd, made.error());
  // Held from the load of "agent.json" to its save, so that a change made beside the
  // installation (a profile added by the tray or a command) is kept. Released before
  // the folder rights, which may take long on a large photos folder.
  auto locked = config::LockChanges(p->config);
  if (!locked) return fail(err, kCmd, locked.error());
  // The lock sits in an optional so reset can release it at either of two points: after the
  // destination is set, or after the save when there is none. A second reset does nothing.
  std::optional<config::ChangeLock> held(std::move(*locked));
  auto cfg = config::LoadOrCreate(p->config);
  if (!cfg) return fail(err, kCmd, cfg.error());
  // An empty --name keeps the stored name, so reinstalling without it does not clear it.
  if (!o.name.empty()) cfg->name = o.name;

  // With --no-user, or when the lookup yields an empty SID, any owner already stored is kept.
  if (!o.noUser) {
    auto owner = installTargetUser(o.user);
    if (!owner) return fail(err, kCmd, owner.error());
    if (!owner->sid.empty()) {
      cfg->target_user_sid = owner->sid;
      cfg->target_user_name = owner->full_name;
    }
  }

  // Order of choice: --dest, then the stored folder, then the owner's default Pictures folder.
  // Example: no --dest, no stored folder and an owner SID gives that user's Pictures. With no
  // owner either, dest stays empty and the report says the folder is yet to be chosen.
  std::string dest = o.dest.empty() ? cfg->dest_dir : o.dest;
  if (dest.empty() && !cfg->target_user_sid.empty()) {
    auto pictures = platform::DefaultPictures(cfg->target_user_sid);
    if (!pictures) return fail(err, kCmd, i18n::Errorf("%w ; préciser --dest", pictures.error()));
    dest = *pictures;
  }
  std::string shownDest;
  if (!dest.empty()) {
    // This branch has no config::Save of its own: setDestination saves the configuration with its
    // folder, and the lock is dropped right after so the rights step runs unlocked.
    auto d = setDestination(*p, *cfg, o.force, "", dest);
    if (!d) return fail(err, kCmd, d.error());
    shownDest = d->Root;
    held.reset();
    // A rights failure is only a warning; the install goes on.
    if (auto secured = secureDestination(d->Root, cfg->target_user_sid); !secured) {
      (void)err.Write(i18n::D("Avertissement : droits de la destination non appliqués : %v\n",
                              secured.error()));
    }
  } else if (auto saved = config::Save(p->config, *cfg); !saved) {
    return fail(err, kCmd, saved.error());
  }
  held.reset();

  // Only the service account can open the system key store: the keys are made now
  // only where this process can reach them, else by the service's first start.
  const bool makesKeys = p->override_dir || runningAsSystem();
  // Replacing cfg keeps the port read below in line with the configuration prepareAgent saved.
  if (makesKeys) {
    auto prepared = prepareAgent(*p);
    if (!prepared) return fail(err, kCmd, keysHint(prepared.error()));
    *cfg = prepared->cfg;  // loaded again under the lock, with the public keys
  }

  installSpec spec;
  spec.Exe = *exe;
  spec.Args = {"service"};
  // With an override folder the service is given the same folder, so it reads the configuration
  // written here.
  if (p->override_dir) spec.Args = {"service", "--state-dir", p->config};
  spec.Paths = *p;
  // ListenPort is used rather than the raw field; the tests show a stored 65536 registered as the
  // default port.
  spec.Port = static_cast<int>(cfg->ListenPort());
  spec.Linger = o.linger;
  installResult installed = (*m)->Install(spec);
  if (installed.err) return fail(err, kCmd, installed.err);

  // Only when this process could not make the keys does it wait, up to 30 s, for the service to
  // write them. A timeout adds a warning, not a failure.
  if (!makesKeys && !waitPublicKeys(*p, std::chrono::seconds(30))) {
    (void)err.Write(
        std::string(i18n::D("Avertissement : le service n'a pas encore créé ses clés ; voir « "
                            "quillbrook status » et le journal des événements.")) +
        "\n");
  }

  // A failed status query is shown as not installed instead of failing an install that already
  // succeeded.
  auto st = (*m)->Status();
  const platform::svcState state = st ? st->State : platform::kSvcNotInstalled;
  (void)out.Write(i18n::D("Fernhollow est installé (%s).\n", state.String()));
  if (shownDest.empty()) {
    shownDest = i18n::D(
        "à choisir par le premier compte qui ouvre l'icône Fernhollow (« Créer mon profil »)");
  }
  (void)out.Write(i18n::D("  Programme   : %s\n  Destination : %s\n  Données     : %s\n", *exe,
                          shownDest, p->config));
  if (!cfg->target_user_name.empty()) {
    (void)out.Write(i18n::D("  Photos pour : %s\n", cfg->target_user_name));
  }
  for (const std::string& note : installed.notes)
    (void)out.Write("\n" + note + "\n");
  (void)out.Write(
      i18n::D("\nLe service utilise ce programme à cet emplacement : ne pas le déplacer ni le "
              "supprimer.\n"));
  (void)out.Write(
      i18n::D("Ensuite :\n  %-32s appairer un appareil (QR code)\n  %-32s sauvegarder la clé de "
              "secours\n",
              "quillbrook pair", "quillbrook export-key <fichier>"));
  return 0;
}

// A flag error returns 2, unlike the 1 of a failed install. The braced list fills installOptions
// by position, so its order must stay stateDir, dest, name, user, linger, force, noUser.
int cmdInstall(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  cmdFlags f = flagSet(
      "install", err,
      "install [--state-dir DIR] [--dest DOSSIER] [--name NOM] [--user UTILISATEUR] [--linger]");
  auto& fs = *f.set;
  std::string* dest = fs.String("dest", "",
                                std::string(i18n::D("destination des photos (défaut : dossier "
                                                    "Images de l'utilisateur, ou la destination "
                                                    "déjà choisie)")));
  std::string* name = fs.String(
      "name", "",
      std::string(
          i18n::D("nom de l'ordinateur affiché sur l'appareil (défaut : nom de la machine)")));
  std::string* user = fs.String(
      "user", "",
      std::string(i18n::D("Windows : utilisateur à qui reviennent les photos (défaut : vous)")));
  bool* linger = fs.Bool(
      "linger", false,
      std::string(
          i18n::D("Linux : démarrer l'agent avec l'ordinateur, même sans session ouverte")));
  bool* force = fs.Bool(
      "force", false, std::string(i18n::D("reprendre une destination marquée par un autre agent")));
  bool* noUser = fs.Bool(
      "no-user", false,
      std::string(i18n::D("Windows : sans utilisateur (déploiement GPO) : le premier compte qui "
                          "ouvre l'icône crée son profil")));
  if (!parse(fs, args, 0)) return 2;
  return installAgent({*f.stateDir, *dest, *name, *user, *linger, *force, *noUser}, out, err);
}

namespace {

// What the agent itself writes in its folders. Everything else there (a photos
// folder placed inside the state folder, a user's own file) is left in place.
bool agentFile(std::string_view name) {
  static constexpr std::string_view kFiles[] = {
      "agent.json",  "keys.json",        "keys.dpapi",        "devices.db",
      "agent.db",    "relay-links.json", "relay-status.json", "relay-check",
      "pair-qr.png", "dsm-front.json",   "agent.log",
  };
  static constexpr std::string_view kSuffixes[] = {"-wal", "-shm", "-journal", ".lock", ".tmp"};
  // Normalisation first unwraps an atomic-write name, then strips each listed suffix that matches
  // in turn, then folds a rotation number. Examples: ".agent.json.tmp-x7" becomes "agent.json",
  // "agent.db-wal" becomes "agent.db" and "agent.log.3" becomes "agent.log".
  std::string_view base = name;
  // Temporary siblings of an atomic write: ".<name>.tmp-<random>".
  if (base.starts_with(".")) {
    if (auto at = base.find(".tmp-"); at != std::string_view::npos) base = base.substr(1, at - 1);
  }
  for (std::string_view s : kSuffixes) {
    if (base.ends_with(s)) base.remove_suffix(s.size());
  }
  // Rotated logs: "agent.log.1".
  if (base.starts_with("agent.log.")) base = "agent.log";
  for (std::string_view f : kFiles) {
    if (base == f) return true;
  }
  // Move-job files carry an id between prefix and extension, as in "deplacement-abc.json".
  if (base.starts_with("deplacement-") && base.ends_with(".json")) return true;
  return false;
}

// The folders the agent makes inside its own: the profiles' item databases.
bool agentFolder(std::string_view name) {
  return name == "profils" || name == "logs";
}

// Removes what the agent made in dir, then dir itself when nothing else is left.
// Anything kept is added to kept. A folder that holds a profile's photos is never
// entered.
base::Result<void> removeAgentFiles(const std::string& dir,
                                    const std::vector<std::string>& photoDirs,
                                    std::vector<std::string>& kept) {
  // Any Lstat failure, not only absence, returns success with nothing done.
  auto st = base::Lstat(dir);
  if (!st) return {};  // already gone
  auto entries = base::ReadDir(dir);
  if (!entries) return base::Fail(entries.error());
  for (const auto& e : *entries) {
    const std::string path = base::JoinPath(dir, e.name);
    bool holdsPhotos = false;
    for (const std::string& d : photoDirs) {
      // An entry holds photos when it is a photos folder or contains one, the relative path from
      // the entry to that folder staying local. A RelPath failure falls back to "..", which is not
      // local.
      if (samePath(d, path) || base::IsLocalPath(base::RelPath(path, d).value_or(".."))) {
        holdsPhotos = true;
      }
    }
    if (holdsPhotos) {
      kept.push_back(path);
    } else if (e.is_dir() && !e.is_symlink() && agentFolder(e.name)) {
      QB_RETURN_IF_ERROR(removeAgentFiles(path, photoDirs, kept));
    } else if (!e.is_dir() && agentFile(e.name)) {
      // A file gone between the listing and the removal is not an error.
      if (auto r = base::Remove(path); !r && !base::Is(r.error(), base::ErrNotExist())) {
        return r;
      }
    } else {
      kept.push_back(path);
    }
  }
  // dir goes only if a fresh listing is empty, so any kept entry keeps its parent. A failed
  // listing leaves dir in place without an error.
  if (auto left = base::ReadDir(dir); left && left->empty()) {
    if (auto r = base::Remove(dir); !r && !base::Is(r.error(), base::ErrNotExist())) return r;
  }
  return {};
}

}  // namespace

// The service goes first, so a manager failure returns before any output or deletion. Then come
// the photos folders, the key set and each folder in turn.
base::Result<void> uninstallAgent(const platform::Paths& p, bool purge, base::Writer& out) {
  QB_ASSIGN_OR_RETURN(managerPtr m, managerFactory());
  QB_RETURN_IF_ERROR(m->Uninstall());
  (void)out.Write(std::string(i18n::D("Service désinstallé.")) + "\n");
  if (!purge) {
    (void)out.Write(
        i18n::D("Clés, configuration et appairages sont gardés dans %s (réinstallation sans nouvel "
                "appairage).\n« %s uninstall --purge » les supprime.\n",
                p.config, kProgram));
    return {};
  }
  // The photos folders are read before the configuration goes, so that a photos
  // folder placed inside the agent's own folder is recognised and kept.
  std::vector<std::string> photoDirs;
  if (auto cfg = config::Load(p.config)) {
    for (const config::Profile& prof : cfg->AllProfiles()) {
      // Cleaned so the comparisons in removeAgentFiles see normalised paths. If the configuration
      // fails to load, the list stays empty and only the name rules decide.
      if (!prof.dest_dir.empty()) photoDirs.push_back(base::CleanPath(prof.dest_dir));
    }
  }
  // A key set already absent counts as deleted, so a purge can be repeated.
  if (auto r = secrets::Default(p)->Delete(); !r && !base::Is(r.error(), base::ErrNotExist())) {
    return r;
  }
  std::vector<std::string> kept;
  for (const std::string& dir : {p.config, p.state, p.logs}) {
    // An empty path is skipped, and a folder removed by an earlier pass returns at the Lstat
    // check.
    if (dir.empty()) continue;
    QB_RETURN_IF_ERROR(removeAgentFiles(dir, photoDirs, kept));
  }
  (void)out.Write(std::string(i18n::D("Clés, configuration et appairages supprimés. Les photos "
                                      "déjà rangées sont intactes.")) +
                  "\n");
  for (const std::string& k : kept) {
    (void)out.Write(i18n::D("Gardé (pas créé par l'agent, ou photos) : %s\n", k));
  }
  return {};
}

int cmdUninstall(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  constexpr std::string_view kCmd = "uninstall";
  cmdFlags f = flagSet(kCmd, err, "uninstall [--state-dir DIR] [--purge] [--gui [--quiet]]");
  auto& fs = *f.set;
  bool* purge = fs.Bool("purge", false,
                        std::string(i18n::D("supprimer aussi clés, configuration et appairages "
                                            "(les photos ne sont jamais supprimées)")));
  bool* gui = fs.Bool("gui", false,
                      std::string(i18n::D("Windows : désinstallation depuis « Applications » "
                                          "(fenêtres, programme retiré)")));
  bool* quiet =
      fs.Bool("quiet", false,
              std::string(i18n::D("avec --gui : sans question (appairages et clé gardés)")));
  if (!parse(fs, args, 0)) return 2;
  // The graphical uninstall asks whether to purge instead.
  if (*gui) return guiUninstall(*f.stateDir, *quiet, out, err);
  auto p = paths(*f.stateDir);
  if (!p) return fail(err, kCmd, p.error());
  if (auto r = uninstallAgent(*p, *purge, out); !r) return fail(err, kCmd, r.error());
  return 0;
}

namespace {

// Shared body of start and stop: op is a no-argument member of manager, called on the manager the
// factory returns. The paths are resolved only so a bad --state-dir fails; op receives none of
// them.
int simpleServiceCmd(std::string_view word, const std::vector<std::string>& args, base::Writer& out,
                     base::Writer& err, base::Result<void> (manager::*op)(),
                     std::string_view done) {
  cmdFlags f = flagSet(word, err, std::string(word) + " [--state-dir DIR]");
  // The 0 admits no positional argument, so an extra word makes parse fail and the command return
  // 2.
  if (!parse(*f.set, args, 0)) return 2;
  auto p = paths(*f.stateDir);
  if (!p) return fail(err, word, p.error());
  auto m = managerFactory();
  if (!m) return fail(err, word, m.error());
  if (auto r = ((**m).*op)(); !r) return fail(err, word, r.error());
  (void)out.Write(std::string(done) + "\n");
  return 0;
}

}  // namespace

int cmdStart(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  return simpleServiceCmd("start", args, out, err, &manager::Start, i18n::D("Service démarré."));
}

int cmdStop(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  return simpleServiceCmd("stop", args, out, err, &manager::Stop, i18n::D("Service arrêté."));
}

namespace {

// The folder line of one profile, then its move line.
void statusProfile(base::Writer& out, const platform::Paths& p, const config::Config& cfg,
                   const config::Profile& prof, std::string_view label) {
  if (prof.dest_dir.empty()) {
    // Only the main profile may wait for the first start to get a folder. Other profiles are shown
    // the set-dest command for their name.
    if (cfg.IsMain(prof.id)) {
      (void)out.Write(
          std::string(label) + " " +
          std::string(i18n::D("pas encore choisi (dossier Images au premier démarrage)")) + "\n");
    } else {
      (void)out.Write(i18n::D("%s pas encore choisi (« %s set-dest --profile %q <chemin> »)\n",
                              label, kProgram, prof.name));
    }
  } else {
    ingest::Destination d{prof.dest_dir, prof.id};
    // A failing check prints the reason from destProblemFor instead of free space. A removed
    // folder shows as "introuvable (disque débranché ?)" in the tests.
    if (auto checked = d.Check(); !checked) {
      (void)out.Write(i18n::D("%s %s — ⚠ indisponible : %s\n", label, prof.dest_dir,
                              destProblemFor(checked.error(), cfg, prof)));
    } else {
      std::string free;
      if (auto n = ingest::FreeSpace(prof.dest_dir)) free = i18n::D(", %s libres", humanBytes(*n));
      (void)out.Write(i18n::D("%s %s — disponible%s\n", label, prof.dest_dir, free));
    }
  }
  auto job = loadMoveJob(p, prof.id);
  if (!job) return;
  // A job neither running nor done is shown as stopped, with its error and the retry command.
  if (job->Running()) {
    (void)out.Write(
        i18n::D("  Déplacement : vers %s, %d %% (%d / %d fichiers) — réception en pause\n", job->To,
                job->Percent(), job->Done, job->Files));
  } else if (job->State == kMoveDone) {
    (void)out.Write(i18n::D("  Déplacement : terminé vers %s (%d fichiers)\n", job->To, job->Done));
  } else {
    (void)out.Write(
        i18n::D("  Déplacement : ⚠ arrêté : %s (« %s move --retry »)\n", job->Err, kProgram));
  }
}

}  // namespace

int cmdStatus(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  constexpr std::string_view kCmd = "status";
  cmdFlags f = flagSet(kCmd, err, "status [--state-dir DIR]");
  if (!parse(*f.set, args, 0)) return 2;
  auto p = paths(*f.stateDir);
  if (!p) return fail(err, kCmd, p.error());

  // Stays "inconnu" when the factory or the status query fails; status does not fail on it.
  std::string state = "inconnu";
  if (auto m = managerFactory()) {
    if (auto st = (*m)->Status()) {
      state = st->State.String();
      if (st->PID >= 1) state += i18n::D(" (PID %d)", st->PID);
      if (st->State == platform::kSvcStopped && !st->Detail.empty()) state += " — " + st->Detail;
    }
  }
  (void)out.Write(i18n::D("Service      : %s\n", state));

  auto cfg = config::Load(p->config);
  if (!cfg) {
    // Not yet configured ends the report after two lines with exit 0; any other load error is a
    // failure.
    if (base::Is(cfg.error(), config::ErrNotConfigured())) {
      (void)out.Write(i18n::D("Agent        : pas encore configuré (%s install)\n", kProgram));
      return 0;
    }
    return fail(err, kCmd, cfg.error());
  }
  (void)out.Write(i18n::D("Agent        : « %s » (%s)\n", cfg->AgentName(), cfg->agent_id));
  (void)out.Write(i18n::D("Données      : %s\n", p->config));

  const std::vector<config::Profile> all = cfg->AllProfiles();
  for (const config::Profile& prof : all) {
    std::string_view label = "Destination  :";
    // With one profile its folder line is labelled as the destination. With more, each profile
    // gets its own line, with the owner when known, and an indented folder label.
    if (all.size() > 1) {
      const std::string owner = prof.owner_name.empty() ? "" : " (" + prof.owner_name + ")";
      (void)out.Write(i18n::D("Profil       : %s%s\n", prof.name, owner));
      label = "  Dossier    :";
    }
    statusProfile(out, *p, *cfg, prof, label);
  }

  const std::string host =
      cfg->listen_host.empty() ? std::string(i18n::D("toutes les interfaces")) : cfg->listen_host;
  (void)out.Write(i18n::D(
      "Écoute       : port %d (%s) — %s\n", cfg->ListenPort(), host,
      listening(*cfg) ? std::string(i18n::D("répond")) : std::string(i18n::D("ne répond pas"))));

  const std::string devicesPath = base::JoinPath(p->state, lan::kDevicesFileName);
  // Checked with Stat first so a missing file reads as none. If opening or listing fails, no
  // device line is printed.
  if (!base::Stat(devicesPath)) {
    (void)out.Write(std::string(i18n::D("Appareils    : aucun")) + "\n");
  } else if (auto reg = lan::OpenDevices(devicesPath)) {
    if (auto listed = reg->List()) {
      int64_t active = 0, revoked = 0;
      for (const lan::Device& d : *listed)
        (d.Revoked ? revoked : active) += 1;
      (void)out.Write(i18n::D("Appareils    : %d appairé(s), %d révoqué(s)\n", active, revoked));
    }
  }

  (void)out.Write(i18n::D("Clés         : %s\n", secrets::Default(*p)->String()));

  // A stale backup is tested first, so it wins over a recorded export time.
  if (cfg->backup_stale) {
    (void)out.Write(i18n::D(
        "Clé de secours : ⚠ profils changés depuis le dernier export : la refaire (%s export-key "
        "--force <fichier>)\n",
        kProgram));
  } else if (cfg->key_exported_at) {
    // The RFC 3339 text is cut to date and hour:minute, so "YYYY-MM-DDThh:mm:ss…" becomes
    // "YYYY-MM-DD hh:mm".
    const std::string t = cfg->key_exported_at->Local().FormatRFC3339();
    (void)out.Write(
        i18n::D("Clé de secours : exportée le %s\n", t.substr(0, 10) + " " + t.substr(11, 5)));
  } else {
    (void)out.Write(i18n::D(
        "Clé de secours : ⚠ jamais exportée. Sans elle, une réinstallation oblige à réappairer les "
        "appareils :\n               %s export-key <fichier>\n",
        kProgram));
  }
  for (const std::string& note : platform::networkNotes(false))
    (void)out.Write("⚠ " + note + "\n");
  return 0;
}

}  // namespace agent
