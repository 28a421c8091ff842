// The profiles and profile commands: they work on "agent.json" and "devices.db"
// directly, beside a running agent, and restart the service when it must see a change.
#include "agent/profilecmds.h"

#include <optional>

#include "agent/cmdutil.h"
#include "agent/controller.h"
#include "agent/devicecmds.h"
#include "agent/host/rights.h"
#include "agent/routing.h"
#include "agent/tabwriter.h"
#include "base/format.h"
#include "base/unicode.h"
#include "config/config.h"
#include "config/lock.h"
#include "i18n/i18n.h"
#include "lan/devices.h"

namespace agent {

namespace {

// The device's profile: its own identifier, the main profile's when it carries none.
std::string deviceProfile(const config::Config& cfg, const lan::Device& d) {
  // Devices of the main profile carry an empty ProfileID, the form profileAssign stores, so it is
  // mapped back to cfg.agent_id here for comparison with profile ids; any other value,
  // kUnassignedProfile included, is returned as it is.
  return d.ProfileID.empty() ? cfg.agent_id : d.ProfileID;
}

}  // namespace

int cmdProfiles(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  constexpr std::string_view kCmd = "profiles";
  cmdFlags f = flagSet(kCmd, err, "profiles [--state-dir DIR]");
  // A parse failure exits with 2, the same usage code cmdProfile returns.
  if (!parse(*f.set, args, 0)) return 2;
  auto p = paths(*f.stateDir);
  if (!p) return fail(err, kCmd, p.error());
  auto cfg = loadConfig(*p);
  if (!cfg) return fail(err, kCmd, cfg.error());

  std::vector<lan::Device> devices;
  // A registry that cannot be opened or listed does not stop the command: the table still prints,
  // with every count at 0 and no waiting line.
  if (auto reg = openDevices(*p)) {
    if (auto listed = reg->List()) devices = std::move(*listed);
  }
  std::string table(i18n::D("IDENTIFIANT\tNOM\tCOMPTE\tDOSSIER\tAPPAREILS"));
  table += "\n";
  // Each profile counts its non-revoked devices; e.g. a main device with "", one active and one
  // revoked device of Alice, and one unassigned device give main 1, Alice 1, and a waiting line of
  // 1.
  for (const config::Profile& prof : cfg->AllProfiles()) {
    int64_t n = 0;
    for (const lan::Device& d : devices) {
      if (!d.Revoked && deviceProfile(*cfg, d) == prof.id) ++n;
    }
    table += base::Sprintf(
        "%s\t%s\t%s\t%s\t%d\n", prof.id, prof.name,
        prof.owner_name.empty() ? std::string("(administrateurs)") : prof.owner_name,
        prof.dest_dir.empty() ? std::string(i18n::D("(pas encore choisi)")) : prof.dest_dir, n);
  }
  (void)out.Write(alignColumns(table, 2));
  // Waiting devices are matched on the raw ProfileID, the value profile remove gives the devices
  // of a removed profile; revoked ones are left out here too.
  int64_t waiting = 0;
  for (const lan::Device& d : devices) {
    if (!d.Revoked && d.ProfileID == lan::kUnassignedProfile) ++waiting;
  }
  if (waiting > 0) {
    (void)out.Write(i18n::D(
        "⚠ %d appareil(s) à rattacher à un profil (clé restaurée) : « %s profile assign <profil> "
        "<appareil> »\n",
        waiting, kProgram));
  }
  return 0;
}

namespace {

// Shown by fs.Usage whenever cmdProfile rejects the words it was given.
constexpr std::string_view kProfileUsage =
    "profile [--state-dir DIR] add <nom> [--owner COMPTE] [--dest CHEMIN] | rename <profil> "
    "<nom> | remove <profil> | assign <profil> <appareil>";

// Built by cmdProfile from its own locals and used only for the duration of one sub-command, so
// every reference here stays valid.
struct profileCmd {
  // Held from the load of "agent.json" to its save, so that a change made beside this
  // one (the tray, the console, another command) is not lost; released before the
  // service restarts, since the starting agent takes it too.
  std::optional<config::ChangeLock>& lock;
  const platform::Paths& p;
  // Loaded under the lock; each sub-command edits it and saves it to p.config.
  config::Config& cfg;
  base::Writer& out;
  base::Writer& err;
  const std::string& owner;
  const std::string& dest;
  // --force: for add it is passed on to setDestination; for remove it allows removing a profile
  // that still has active devices.
  bool force;
};

// The owner account is resolved first, then the profile is added. With --dest, setDestination is
// relied on to write the configuration, since the explicit Save below runs only without --dest;
// the test checks that dest_dir is saved.
int profileAdd(profileCmd& c, const std::string& name) {
  constexpr std::string_view kCmd = "profile";
  auto owner = installTargetUser(c.owner);
  if (!owner) return fail(c.err, kCmd, owner.error());
  auto added = c.cfg.AddProfile(name, owner->sid, owner->full_name);
  if (!added) return fail(c.err, kCmd, added.error());
  if (!c.dest.empty()) {
    auto d = setDestination(c.p, c.cfg, c.force, added->id, c.dest);
    if (!d) return fail(c.err, kCmd, d.error());
    (void)secureDestination(d->Root, owner->sid);
  } else if (auto saved = config::Save(c.p.config, c.cfg); !saved) {
    return fail(c.err, kCmd, saved.error());
  }
  (void)c.out.Write(i18n::D("Profil « %s » créé (%s).\n", added->name, added->id));
  if (c.dest.empty()) {
    (void)c.out.Write(i18n::D("Choisir son dossier : %s set-dest --profile %q <chemin>\n", kProgram,
                              added->name));
  }
  (void)c.out.Write(
      i18n::D("Appairer son appareil : %s pair --profile %q\n", kProgram, added->name));
  // Destroys the ChangeLock before the restart, because the starting agent takes the same lock.
  c.lock.reset();
  restartIfRunning(c.out, c.err);
  return 0;
}

// Looks the profile up by ref, validates the new name and updates it, then saves and restarts the
// service like add.
int profileRename(profileCmd& c, const std::string& ref, const std::string& newName) {
  constexpr std::string_view kCmd = "profile";
  auto prof = c.cfg.Profile(ref);
  if (!prof) return fail(c.err, kCmd, prof.error());
  // The same rules as a new profile: a name that differs from another profile's only
  // in letter case would make that name ambiguous wherever profiles are named.
  auto checked = c.cfg.CheckProfileName(newName, prof->id);
  if (!checked) return fail(c.err, kCmd, checked.error());
  // The checked value is the trimmed name, not newName as typed.
  prof->name = *checked;
  if (auto r = c.cfg.UpdateProfile(*prof); !r) return fail(c.err, kCmd, r.error());
  if (auto r = config::Save(c.p.config, c.cfg); !r) return fail(c.err, kCmd, r.error());
  (void)c.out.Write(i18n::D("Profil renommé « %s ».\n", prof->name));
  c.lock.reset();
  restartIfRunning(c.out, c.err);
  return 0;
}

int profileRemove(profileCmd& c, const std::string& ref) {
  constexpr std::string_view kCmd = "profile";
  auto prof = c.cfg.Profile(ref);
  if (!prof) return fail(c.err, kCmd, prof.error());
  // The controller is built for this profile's id, and its device list feeds both the active count
  // and the reassignment below.
  localController ctl(c.p, false, nullptr, prof->id);
  auto devices = ctl.Devices();
  if (!devices) return fail(c.err, kCmd, devices.error());
  int64_t active = 0;
  // Revoked devices never block a removal.
  for (const lan::Device& d : *devices)
    active += d.Revoked ? 0 : 1;
  // In the test, one active phone makes the command exit 1; with --force it exits 0 and the phone
  // becomes unassigned.
  if (active > 0 && !c.force) {
    return fail(c.err, kCmd,
                i18n::Errorf("%d appareil(s) envoient encore vers ce profil : les révoquer ou les "
                             "rattacher ailleurs d'abord (ou --force : ils seront à rattacher)",
                             active));
  }
  // The configuration is saved before the devices move. Reassignment is best effort: a registry
  // that cannot be opened, or a failed AssignProfile, leaves the exit code at 0.
  if (auto r = c.cfg.RemoveProfile(prof->id); !r) return fail(c.err, kCmd, r.error());
  if (auto r = config::Save(c.p.config, c.cfg); !r) return fail(c.err, kCmd, r.error());
  // Every listed device, revoked ones included, gets kUnassignedProfile; cmdProfiles then lists
  // only the active ones as waiting.
  if (!devices->empty()) {
    if (auto reg = openDevices(c.p)) {
      for (const lan::Device& d : *devices)
        (void)reg->AssignProfile(d.ID, lan::kUnassignedProfile);
    }
  }
  (void)c.out.Write(
      i18n::D("Profil « %s » retiré. Ses photos restent dans %s.\n", prof->name, prof->dest_dir));
  c.lock.reset();
  restartIfRunning(c.out, c.err);
  return 0;
}

// A device matches key by its ID or its Name, and revoked devices are skipped. Two matches are
// refused even when one of them is by ID; the test names a second phone after the first one's ID
// to show this.
int profileAssign(profileCmd& c, const std::string& ref, const std::string& key) {
  constexpr std::string_view kCmd = "profile";
  auto prof = c.cfg.Profile(ref);
  if (!prof) return fail(c.err, kCmd, prof.error());
  auto reg = openDevices(c.p);
  if (!reg) return fail(c.err, kCmd, reg.error());
  auto devices = reg->List();
  if (!devices) return fail(c.err, kCmd, devices.error());
  const lan::Device* match = nullptr;
  for (const lan::Device& d : *devices) {
    if (d.Revoked || (d.ID != key && d.Name != key)) continue;
    if (match) {
      return fail(c.err, kCmd,
                  i18n::New("plusieurs appareils portent ce nom : utiliser l'identifiant"));
    }
    match = &d;
  }
  if (!match) return fail(c.err, kCmd, lan::ErrUnknownDevice());
  // The main profile is stored as "" on the device, the form deviceProfile maps back; the test
  // checks that ProfileID is "".
  const std::string target = c.cfg.IsMain(prof->id) ? std::string() : prof->id;
  if (auto r = reg->AssignProfile(match->ID, target); !r) return fail(c.err, kCmd, r.error());
  // Saved even though only the registry changed, so that the backup_stale value set in cmdProfile
  // reaches the file.
  if (auto r = config::Save(c.p.config, c.cfg); !r) return fail(c.err, kCmd, r.error());
  (void)c.out.Write(
      i18n::D("L'appareil %q envoie désormais vers le profil « %s ».\n", match->Name, prof->name));
  // No restart follows here; the lock is released when cmdProfile's optional goes out of scope.
  return 0;
}

}  // namespace

int cmdProfile(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  constexpr std::string_view kCmd = "profile";
  cmdFlags f = flagSet(kCmd, err, kProfileUsage);
  auto& fs = *f.set;
  std::string* owner = fs.String(
      "owner", "", std::string(i18n::D("add : compte Windows propriétaire (défaut : le vôtre)")));
  std::string* dest = fs.String("dest", "", std::string(i18n::D("add : dossier des photos")));
  bool* force = fs.Bool("force", false,
                        std::string(i18n::D("add : prendre un dossier utilisé ailleurs ; remove : "
                                            "même avec des appareils")));
  // Interspersed parsing lets flags follow the words, as in "remove BOB --force".
  auto pos = parseInterspersed(fs, args);
  if (!pos) return 2;
  if (pos->size() < 2) {
    fs.Usage();
    return 2;
  }
  const std::string& sub = (*pos)[0];
  // The count includes the sub-command word: add and remove need 2, rename and assign need 3, and
  // any other word gives 0. "add", "add A B" and "nouveau A" all exit 2.
  const size_t want = sub == "add" || sub == "remove"      ? 2
                      : sub == "rename" || sub == "assign" ? 3
                                                           : 0;
  if (want == 0 || pos->size() != want) {
    fs.Usage();
    return 2;
  }
  auto p = paths(*f.stateDir);
  if (!p) return fail(err, kCmd, p.error());
  // An agent never configured says so before any folder is made for the lock.
  if (auto configured = loadConfig(*p); !configured) return fail(err, kCmd, configured.error());
  std::optional<config::ChangeLock> lock;
  auto locked = config::LockChanges(p->config);
  if (!locked) return fail(err, kCmd, locked.error());
  lock.emplace(std::move(*locked));
  auto cfg = loadConfig(*p);
  if (!cfg) return fail(err, kCmd, cfg.error());
  // Every change below saves the configuration: an exported recovery key no longer
  // holds every profile.
  cfg->backup_stale = cfg->key_exported_at.has_value();
  // The lock is passed by reference so that each sub-command can release it before restarting the
  // service.
  profileCmd c{lock, *p, *cfg, out, err, *owner, *dest, *force};
  if (sub == "add") return profileAdd(c, (*pos)[1]);
  if (sub == "rename") return profileRename(c, (*pos)[1], (*pos)[2]);
  if (sub == "remove") return profileRemove(c, (*pos)[1]);
  // Only assign can reach this line, because the count check accepts just four words.
  return profileAssign(c, (*pos)[1], (*pos)[2]);
}

}  // namespace agent
