// The Synology setup wizard: its proposals, and the administrator's answers carried out
// (the shared root, profiles for accounts, per-account folders, access lists).
#include "agent/dsmsetup.h"

#include <sys/stat.h>

#include <algorithm>

#include "agent/cmdutil.h"
#include "agent/consolectl.h"
#include "agent/dsmctl.h"
#include "agent/dsmtickets.h"
#include "agent/routing.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "config/lock.h"
#include "i18n/i18n.h"
#include "platform/accounts.h"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace agent {

namespace {

// The account this process runs as (the package's own), "QuillBrook" when unknown.
std::string agentAccount() {
#ifndef _WIN32
  // getpwuid_r fills pw from the caller's 16 KiB buffer; a failed lookup, a missing entry or an
  // empty name (including a buffer too small, which makes the call fail) falls through to the
  // fixed name.
  struct passwd pw {
  }, *found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_name && *found->pw_name) {
    return found->pw_name;
  }
#endif
  return "QuillBrook";
}

// Whether path is dir or lies below it.
bool holds(std::string_view dir, std::string_view path) {
  // samePath catches equal paths spelled differently; the prefix test alone would miss "/v/photos"
  // against "/v/photos/".
  if (samePath(dir, path)) return true;
  std::string d = base::CleanPath(dir);
  // The trailing slash keeps "/v/photos" from holding "/v/photos2"; a root of "/" already ends in
  // one.
  if (d.back() != '/') d += '/';
  return base::CleanPath(path).starts_with(d);
}

// The rule appended after "user:<name>:" or "group:administrators:" in every "-add" command that
// restrict runs.
constexpr std::string_view kACLAll = "allow:rwxpdDaARWcCo:fd--";

}  // namespace

// Fields are split on ":": name is 0, uid is 2, home is 5, and lines with fewer than seven fields
// (including the blank last line) are skipped. Only the first 16 MiB of the file are read; an
// unreadable file gives an empty list.
std::vector<std::string> dsmAccounts() {
  std::vector<std::string> out;
  auto data = base::ReadFile(dsmSys().passwd, 16 << 20);
  if (!data) return out;
  for (const std::string& line : base::Split(*data, "\n")) {
    auto f = base::Split(line, ":");
    if (f.size() < 7) continue;
    int64_t uid = 0;
    // A uid that is not a number, or is below 1024 (system accounts), excludes the line.
    if (!base::ParseInt64(f[2], uid) || uid < 1024) continue;
    if (!f[5].starts_with(dsmSys().homes)) continue;
    if (!dsmUserValid(f[0])) continue;
    out.push_back(f[0]);
  }
  // std::sort compares bytes, so a name starting with the UTF-8 bytes of "É" sorts after "zoe".
  std::sort(out.begin(), out.end());
  return out;
}

std::string dsmDefaultRoot() {
  // The name loop is outside the volume loop: a QuillBrook folder on volume3 wins over a
  // FernHollow folder on volume1, and within one name the first volume wins.
  for (std::string_view name : {"QuillBrook", "FernHollow"}) {
    for (const std::string& v : dsmVolumes()) {
      std::string c = base::JoinPath(v, name);
      if (base::IsDir(c)) return c;
    }
  }
  // The fallback is only a path; nothing is created here.
  return base::JoinPath(dsmSys().volumes + "1", "FernHollow");
}

std::vector<config::Profile> mustProfiles(const platform::Paths& p) {
  auto cfg = loadConfig(p);
  if (!cfg) return {};
  return cfg->AllProfiles();
}

base::Result<void> moveInto(std::string_view folder, std::string_view target,
                            const std::vector<std::string>& keep) {
  // The target is made first, so an empty folder still yields it.
  QB_RETURN_IF_ERROR(base::MkdirAll(target, 0755));
  QB_ASSIGN_OR_RETURN(std::vector<base::DirEntry> entries, base::ReadDir(folder));
  for (const base::DirEntry& e : entries) {
    std::string from = base::JoinPath(folder, e.name);
    // Skipping target itself stops it being renamed into itself when it lies inside folder.
    if (samePath(from, target) || e.name.starts_with("@") || e.name.starts_with("#")) continue;
    // Another profile's photos folder stays where that profile expects it.
    if (std::any_of(keep.begin(), keep.end(),
                    [&](const std::string& k) { return holds(from, k); })) {
      continue;
    }
    // The first failed rename returns; entries already moved stay in target.
    QB_RETURN_IF_ERROR(base::Rename(from, base::JoinPath(target, e.name)));
  }
  return {};
}

std::optional<dsmWizard> dsmController::Wizard(std::string_view chosen) const {
  if (!admin) return std::nullopt;
  dsmWizard w;
  w.Root = chosen.empty() ? dsmDefaultRoot() : std::string(chosen);
  w.Accounts = dsmAccounts();
  w.Me = user;
  return w;
}

dsmSetupResult dsmController::Setup(std::string_view root, bool autoProfiles, bool privateFolders,
                                    const std::vector<std::string>& accounts) const {
  dsmSetupResult res;
  if (!admin) {
    res.Err = i18n::New("réservé aux administrateurs du NAS");
    return res;
  }
  // Cleaning makes "root/" and "root" the same folder, and it is the cleaned form that is checked,
  // made and saved.
  const std::string r = base::CleanPath(root);
  if (auto ok = checkDest(r); !ok) {
    res.Err = ok.error();
    return res;
  }
  if (auto made = base::MkdirAll(r, 0755); !made) {
    res.Err = dsmPermHint(made.error());
    return res;
  }
  {
    // From the load to the save no other change of agent.json comes between.
    auto held = config::LockChanges(local.p.config);
    if (!held) {
      res.Err = held.error();
      return res;
    }
    auto cfg = loadConfig(local.p);
    if (!cfg) {
      res.Err = cfg.error();
      return res;
    }
    // Each profile is copied so its dest_dir can be changed before UpdateProfile. One without a
    // "dsm:" owner goes to the administrator's own folder, so the main profile moves to
    // root/admin.
    for (config::Profile prof : cfg->AllProfiles()) {
      if (prof.dest_dir.empty() || !samePath(prof.dest_dir, r)) continue;
      std::string owner = prof.owner_sid.starts_with("dsm:") && prof.owner_sid.size() > 4
                              ? prof.owner_sid.substr(4)
                              : user;
      const std::string target = base::JoinPath(r, owner);
      std::vector<std::string> keep;
      // Every other profile's folder is kept in place, so bob's root/bob is not swept into
      // root/admin.
      for (const config::Profile& other : cfg->AllProfiles())
        if (other.id != prof.id && !other.dest_dir.empty()) keep.push_back(other.dest_dir);
      if (auto moved = moveInto(r, target, keep); !moved) {
        res.Err = dsmPermHint(moved.error());
        return res;
      }
      prof.dest_dir = target;
      if (auto up = cfg->UpdateProfile(prof); !up) {
        res.Err = up.error();
        return res;
      }
      res.Notes.push_back(
          i18n::D("Le profil « %s » utilisait %s : ses photos sont maintenant dans %s.", prof.name,
                  r, target));
    }
    cfg->dsm = config::DSMSettings{r, autoProfiles, privateFolders};
    if (auto saved = config::Save(local.p.config, *cfg); !saved) {
      res.Err = saved.error();
      return res;
    }
  }
  // A copy carrying the new settings lets the const createFor and restrict see them, since this
  // controller still holds the old ones.
  dsmController self = *this;
  self.setup = config::DSMSettings{r, autoProfiles, privateFolders};

  const std::vector<std::string> known = dsmAccounts();
  auto cfg = loadConfig(local.p);
  // Names not in the account file are skipped, as are accounts that already own a profile; a
  // failed creation becomes a note and the loop goes on.
  for (const std::string& a : accounts) {
    if (std::find(known.begin(), known.end(), a) == known.end()) continue;
    if (cfg && !cfg->OwnedBy("dsm:" + a).empty()) continue;
    if (auto made = self.createFor(a); made) {
      res.Created.push_back(a);
    } else {
      res.Notes.push_back(i18n::D("Profil de %s non créé : %v", a, made.error()));
    }
  }
  // Reloaded after creation so the access lists also cover the profiles just made.
  const std::vector<config::Profile> all = mustProfiles(local.p);
  for (const config::Profile& prof : all) {
    if (std::string note = self.restrict(prof, all); !note.empty()) res.Notes.push_back(note);
  }
  // Restarted once, after all changes, even when notes report partial failures.
  local.restartAgent();
  return res;
}

base::Result<ctlProfile> dsmController::createFor(std::string_view account) const {
  const std::string dir = base::JoinPath(setup ? setup->root : std::string(), account);
  if (auto made = base::MkdirAll(dir, 0755); !made) return base::Fail(dsmPermHint(made.error()));
  return local.createProfile(account, dir, "dsm:" + std::string(account), account);
}

// Returns an unchanged copy and false when the session already has a profile, there are no DSM
// settings, automatic profiles are off, or creation fails; otherwise a copy bound to the new
// profile and true.
std::pair<std::shared_ptr<dsmController>, bool> dsmController::autoProfile() const {
  auto same = std::make_shared<dsmController>(*this);
  if (local.profile != dsmNoProfile || !setup || !setup->auto_profiles) return {same, false};
  auto made = createFor(user);
  if (!made) return {same, false};
  if (auto cfg = loadConfig(local.p)) {
    // Any note from restrict is discarded here; the profile exists whether or not its rights were
    // set.
    if (auto prof = cfg->Profile(made->ID)) (void)restrict(*prof, cfg->AllProfiles());
  }
  auto bound = std::make_shared<dsmController>(*this);
  bound->local.profile = made->ID;
  return {bound, true};
}

controllerPtr dsmAutoProfile(const controllerPtr& c) {
  // Only a dsmController can make a profile; any other controller, or nothing made, gives null.
  auto* d = dynamic_cast<const dsmController*>(c.get());
  if (!d) return nullptr;
  auto [bound, made] = d->autoProfile();
  return made ? bound : nullptr;
}

std::string dsmController::restrict(const config::Profile& prof,
                                    const std::vector<config::Profile>& all) const {
  // Nothing is done without private folders, without a destination, or for a profile without a
  // "dsm:" owner.
  if (!setup || !setup->private_folders || prof.dest_dir.empty()) return {};
  if (!prof.owner_sid.starts_with("dsm:") || prof.owner_sid.size() <= 4) return {};
  const std::string account = prof.owner_sid.substr(4);
  const std::string& d = prof.dest_dir;
  // The rights set here are inherited by everything below the folder: never over a
  // folder that is, or holds, another account's photos folder.
  for (const config::Profile& other : all) {
    if (other.id == prof.id || other.dest_dir.empty()) continue;
    // Profiles of the same owner, compared case-insensitively, may nest without blocking.
    if (base::AsciiEqualFold(other.owner_sid, prof.owner_sid)) continue;
    if (holds(d, other.dest_dir)) {
      return i18n::D("Droits de %s non posés : ce dossier contient celui d'un autre profil.", d);
    }
  }
  const std::string agent = agentAccount();
  const std::vector<std::vector<std::string>> cmds = {
      {"-add", d, "user:" + account + ":" + std::string(kACLAll)},
      {"-add", d, "user:" + agent + ":" + std::string(kACLAll)},
      {"-add", d, "group:administrators:" + std::string(kACLAll)},
      {"-del-archive", d, "is_inherit"},
  };
  // The commands run in order and the first failure ends them with a note; commands already run
  // stay applied, as a failing folder keeps its first "-add".
  for (const auto& args : cmds) {
    dsmRan ran = dsmRunProgram(dsmSys().acltool, args, {}, true);
    if (!ran.error) continue;
    return i18n::D(
        "Droits de %s non posés (%s %s : %v %s) : les régler dans File Station (Propriétés › "
        "Autorisations).",
        d, "synoacltool", args[0], ran.error, std::string(base::TrimSpace(ran.out)));
  }
  return {};
}

}  // namespace agent
