// Status, language, photos folder, profiles and key export of the local controller,
// and the texts for people of a failed destination check.
#include "agent/controller.h"

#include "agent/cmdutil.h"
#include "agent/host/manager.h"
#include "agent/host/rights.h"
#include "agent/keybackup.h"
#include "agent/relaystatus.h"
#include "agent/routing.h"
#include "agent/runagent.h"
#include "base/file.h"
#include "base/format.h"
#include "base/unicode.h"
#include "config/lock.h"
#include "i18n/i18n.h"
#include "ingest/db.h"
#include "ingest/destination.h"
#include "ingest/disk.h"
#include "ingest/errors.h"
#include "platform/netadvice.h"
#include "version/version.h"

namespace agent {

namespace {

// Output of a restart that nobody reads (a face, not a command, asked for it).
class discard final : public base::Writer {
 public:
  // Accepts every write and drops it.
  base::Result<void> Write(std::string_view) override { return {}; }
};

ctlProfile toCtl(const config::Profile& p) {
  return {p.id, p.name, p.dest_dir};
}

// True when Stat succeeds on the path.
bool folderExists(std::string_view dir) {
  return static_cast<bool>(base::Stat(dir));
}

}  // namespace

const base::Error& errNotAvailable() {
  static const base::Error err = i18n::New("pas encore disponible dans cette version");
  return err;
}

// Chooses among three texts: a folder marked by another installation, a missing marker with no
// folder at all (a disk probably unplugged), and a missing marker on a folder that exists. Any
// other error is localized as it stands.
std::string destProblem(std::string_view folder, const base::Error& err) {
  if (base::Is(err, ingest::ErrOtherAgentMarker())) {
    return i18n::D(
        "ce dossier appartient à une autre installation de Fernhollow (« %s set-dest --force » "
        "pour le reprendre)",
        kProgram);
  }
  const bool noMarker = base::Is(err, ingest::ErrNoMarker());
  if (noMarker && !folderExists(folder)) {
    return std::string(i18n::D(
        "introuvable (disque débranché ?) ; les photos attendent sur les appareils, rien n'est "
        "perdu"));
  }
  if (!noMarker) return i18n::Localize(i18n::Default(), err);
  return i18n::D(
      "marqueur Fernhollow absent : est-ce un autre disque monté au même endroit ? (« %s set-dest "
      "%s » pour l'adopter) ; les photos attendent sur les appareils, rien n'est perdu",
      kProgram, folder);
}

std::string destProblemFor(const base::Error& err, const config::Config& cfg,
                           const config::Profile& prof) {
  // When the folder's marker names another profile of this same configuration, the text names that
  // profile; otherwise it falls back to destProblem.
  if (base::Is(err, ingest::ErrOtherAgentMarker())) {
    ingest::Destination there{prof.dest_dir, prof.id};
    if (auto m = there.readMarker(); m && !m->AgentID.empty()) {
      if (auto owner = cfg.Profile(m->AgentID); owner && owner->id != prof.id) {
        return i18n::D(
            "le disque branché est celui du profil « %s », pas celui de « %s » : rien n'y est "
            "écrit, les photos attendent sur les appareils (« Utiliser ce disque pour %s » pour "
            "l'adopter)",
            owner->name, prof.name, prof.name);
      }
    }
  }
  return destProblem(prof.dest_dir, err);
}

// Loads the configuration afresh on each call and fails if this controller's profile is absent.
base::Result<localController::profResult> localController::prof() const {
  QB_ASSIGN_OR_RETURN(config::Config cfg, loadConfig(p));
  QB_ASSIGN_OR_RETURN(config::Profile pr, cfg.Profile(profile));
  return profResult{std::move(cfg), std::move(pr)};
}

base::Result<ctlStatus> localController::Status() const {
  QB_ASSIGN_OR_RETURN(profResult r, prof());
  const config::Config& cfg = r.cfg;
  const config::Profile& pr = r.prof;
  ctlStatus s;
  s.Name = cfg.AgentName();
  s.AgentID = cfg.agent_id;
  s.Dest = pr.dest_dir;
  s.ProfileID = pr.id;
  s.ProfileName = pr.name;
  // The main profile plus the entries of cfg.profiles: two extra profiles give 3.
  s.Profiles = 1 + static_cast<int64_t>(cfg.profiles.size());
  s.KeyExported = cfg.key_exported_at.has_value();
  s.Version = std::string(version::Commit());
  s.Serial = std::string(version::Serial());
  s.Notes = platform::networkNotes(false);
  s.Console = !pr.console_hash.empty();
  // The console port is reported only when the listen host is more than loopback.
  if (!loopbackOnly(cfg.listen_host)) s.ConsolePort = cfg.ConsolePort();

  if (auto job = loadMoveJob(p, pr.id)) s.Move = std::move(*job);

  // A stale backup reports the key as not exported, even with an export date.
  if (cfg.backup_stale) {
    s.KeyExported = false;
    s.Notes.push_back(std::string(
        i18n::D("Des profils ont changé depuis la dernière clé de secours : la télécharger de "
                "nouveau (elle garde les profils et leurs appareils).")));
  }

  // Inside the service the agent is running by definition; otherwise the service manager is asked,
  // and a manager that can't be made leaves Running false.
  if (inService) {
    s.Running = true;
  } else if (auto m = managerFactory(); m && *m) {
    auto st = (*m)->Status();
    s.Running = st && st->State == platform::kSvcRunning;
  }

  if (!pr.dest_dir.empty()) {
    ingest::Destination dest{pr.dest_dir, pr.id};
    if (auto ok = dest.Check(); !ok) {
      s.DestProblem = destProblemFor(ok.error(), cfg, pr);
      // OtherDisk is set when the destination is unavailable although its folder exists.
      s.OtherDisk =
          base::Is(ok.error(), ingest::ErrDestinationUnavailable()) && folderExists(pr.dest_dir);
    } else {
      s.DestOK = true;
      if (auto free = ingest::FreeSpace(pr.dest_dir)) s.Free = *free;
    }
  }

  if (auto devs = Devices()) {
    for (const lan::Device& d : *devs) {
      // Revoked devices are left out of the count.
      if (!d.Revoked) ++s.Devices;
    }
    relayStatusResult rs = relayStatus(p, pr.id, *devs);
    s.Relay = std::move(rs.links);
    s.RelayZone = std::move(rs.zone);
    s.RelayFetch = std::move(rs.fetch);
    s.RelayOn = !s.Relay.empty() || (s.RelayZone && !s.RelayZone->Pending);
  }

  const std::string db = itemsDBPath(p, pr.id, cfg);
  // The items database is read only when the file exists.
  if (base::Exists(db)) {
    if (auto last = ingest::LastStoredAt(db)) {
      s.LastReceived = last->At;
      s.Received = last->Count;
    }
  }
  return s;
}

std::string localController::Language() const {
  auto r = prof();
  // Empty when the profile can't be loaded.
  return r ? r->prof.language : std::string();
}

base::Result<void> localController::SetLanguage(std::string_view code) const {
  // An empty code is accepted and saved as the profile's language.
  if (!code.empty() && !i18n::Choice(code)) return base::Fail(i18n::New("langue inconnue"));
  // The lock is held from load to save, so no other change slips between them.
  QB_ASSIGN_OR_RETURN(config::ChangeLock held, config::LockChanges(p.config));
  QB_ASSIGN_OR_RETURN(profResult r, prof());
  r.prof.language = std::string(code);
  QB_RETURN_IF_ERROR(r.cfg.UpdateProfile(r.prof));
  return config::Save(p.config, r.cfg);
}

base::Result<void> localController::SetDest(std::string_view folder, bool force) const {
  QB_RETURN_IF_ERROR(p.MkdirAll());
  {
    // The inner scope releases the change lock before restartAgent runs.
    QB_ASSIGN_OR_RETURN(config::ChangeLock held, config::LockChanges(p.config));
    QB_ASSIGN_OR_RETURN(config::Config cfg, config::LoadOrCreate(p.config));
    QB_ASSIGN_OR_RETURN(ingest::Destination dest, setDestination(p, cfg, force, profile, folder));
    // The result of securing the folder is ignored; the destination is already set.
    if (auto pr = cfg.Profile(profile)) (void)secureDestination(dest.Root, pr->owner_sid);
  }
  restartAgent();
  return {};
}

controllerPtr localController::WithProfile(std::string_view ref) const {
  // A copy of this controller that differs only in its profile reference.
  auto c = std::make_shared<localController>(*this);
  c->profile = std::string(ref);
  return c;
}

base::Result<std::vector<ctlProfile>> localController::Profiles() const {
  QB_ASSIGN_OR_RETURN(config::Config cfg, loadConfig(p));
  std::vector<ctlProfile> out;
  for (const config::Profile& pr : cfg.AllProfiles())
    out.push_back(toCtl(pr));
  return out;
}

base::Result<ctlProfile> localController::CreateProfile(std::string_view name,
                                                        std::string_view folder) const {
  return createProfile(name, folder, "", "");
}

base::Result<ctlProfile> localController::createProfile(std::string_view name,
                                                        std::string_view folder,
                                                        std::string_view ownerSID,
                                                        std::string_view ownerName) const {
  ctlProfile made;
  {
    QB_ASSIGN_OR_RETURN(config::ChangeLock held, config::LockChanges(p.config));
    QB_ASSIGN_OR_RETURN(config::Config cfg, loadConfig(p));

    std::string chosen(name);
    if (chosen.empty()) {
      std::string_view base = ownerName;
      if (auto cut = base.find_last_of("\\/"); cut != std::string_view::npos) {
        base = base.substr(cut + 1);
      }
      const std::string stem = base.empty() ? std::string("Profil") : std::string(base);
      chosen = stem;
      for (int n = 2; cfg.Profile(chosen); ++n)
        chosen = base::Sprintf("%s (%d)", stem, n);
    }

    config::Profile target;
    config::Profile mainProf = cfg.Main();
    // The first owned profile adopts the main profile when the main one has no owner and no folder
    // yet; otherwise a new profile is added.
    if (!ownerSID.empty() && mainProf.owner_sid.empty() && mainProf.dest_dir.empty()) {
      mainProf.name = chosen;
      mainProf.owner_sid = std::string(ownerSID);
      mainProf.owner_name = std::string(ownerName);
      QB_RETURN_IF_ERROR(cfg.UpdateProfile(mainProf));
      cfg.main_profile_name = chosen;
      target = mainProf;
    } else {
      QB_ASSIGN_OR_RETURN(target, cfg.AddProfile(chosen, ownerSID, ownerName));
    }
    // Marks the backup stale only when a key was ever exported.
    cfg.backup_stale = cfg.key_exported_at.has_value();

    QB_ASSIGN_OR_RETURN(ingest::Destination dest, setDestination(p, cfg, false, target.id, folder));
    QB_ASSIGN_OR_RETURN(config::Profile saved, cfg.Profile(target.id));
    (void)secureDestination(dest.Root, saved.owner_sid);
    made = toCtl(saved);
  }
  // Restarts the agent only after the lock is released.
  restartAgent();
  return made;
}

// A given restart callback wins. Inside the service nothing happens; otherwise a running agent is
// restarted, and its output is discarded.
void localController::restartAgent() const {
  if (restart) {
    restart();
    return;
  }
  if (inService) return;
  discard out, err;
  restartIfRunning(out, err);
}

ctlBackup localController::ExportKey(std::string_view passphrase) const {
  // Every failure before export returns an empty file with the error.
  if (auto ok = checkPassphrase(passphrase); !ok) return {{}, ok.error()};
  if (!keysInProcess(p)) {
    return {{}, i18n::New("clés inaccessibles depuis ce processus")};
  }
  localKeys keys(secrets::Default(p), p);
  auto file = keys.Export(passphrase);
  if (!file) return {{}, file.error()};
  auto recorded = config::Change(p.config, [](config::Config& cfg) -> base::Result<bool> {
    cfg.key_exported_at = base::Time::Now();
    cfg.backup_stale = false;
    return true;
  });
  // A file that was exported is returned even when recording the export fails. When the
  // configuration is missing, the error reported is loadConfig's own.
  if (!recorded) {
    if (base::Is(recorded.error(), config::ErrNotConfigured())) {
      return {std::move(*file), loadConfig(p).error()};
    }
    return {std::move(*file), recorded.error()};
  }
  return {std::move(*file), {}};
}

}  // namespace agent
