// Giving a profile its photos folder, and the set-dest command.
#include <algorithm>
#include <optional>

#include "agent/cmdutil.h"
#include "agent/host/hostpath.h"
#include "agent/host/rights.h"
#include "agent/routing.h"
#include "base/format.h"
#include "base/path.h"
#include "base/unicode.h"
#include "config/lock.h"
#include "i18n/i18n.h"
#include "ingest/errors.h"

namespace agent {

namespace {

#if defined(_WIN32)
// Windows builds compare destination folders ignoring case; other builds compare them exactly. The
// two-argument samePath uses this as its default.
constexpr bool kPathsIgnoreCase = true;
#else
constexpr bool kPathsIgnoreCase = false;
#endif

}  // namespace

// The main profile keeps its items in "agent.db" at the top of the state folder. Every other
// profile gets "profils/<id>.db", named by its id. The tests show that both the empty reference
// and the agent's own id count as main.
std::string itemsDBPath(const platform::Paths& p, std::string_view profileID,
                        const config::Config& cfg) {
  if (cfg.IsMain(profileID)) return base::JoinPath(p.state, "agent.db");
  return base::JoinPath(p.state, "profils", std::string(profileID) + ".db");
}

// Both strings are cleaned first, so "/srv//photos/x/.." equals "/srv/photos" and a trailing "/"
// is ignored. A relative "srv/photos" never equals "/srv/photos". With ignoreCase, EqualFold also
// matches "/srv/ÉTÉ" with "/srv/été".
bool samePath(std::string_view a, std::string_view b, bool ignoreCase) {
  std::string ca(a), cb(b);
#if defined(_WIN32)
  // A folder chosen in a dialog or the chooser is written with "\\", one typed or
  // resolved by the program often with "/": the same folder either way.
  std::replace(ca.begin(), ca.end(), '\\', '/');
  std::replace(cb.begin(), cb.end(), '\\', '/');
#endif
  // Cleaning runs after the separator swap, so "." and ".." segments written with "\\" collapse
  // too.
  ca = base::CleanPath(ca);
  cb = base::CleanPath(cb);
  return ignoreCase ? base::EqualFold(ca, cb) : ca == cb;
}

bool samePath(std::string_view a, std::string_view b) {
  return samePath(a, b, kPathsIgnoreCase);
}

// Checks the configuration first, then the folder's marker, and only then changes profiles. The
// file is written only by the final Save, so an earlier failure leaves it unchanged, though cfg in
// memory may already hold cleared claimants.
base::Result<ingest::Destination> setDestination(const platform::Paths& p, config::Config& cfg,
                                                 bool force, std::string_view ref,
                                                 std::string_view dir) {
  // An unknown reference fails here, before any folder is created.
  QB_ASSIGN_OR_RETURN(config::Profile target, cfg.Profile(ref));
  // The absolute form lets a relative argument match the folder stored for another profile.
  QB_ASSIGN_OR_RETURN(std::string abs, base::AbsPath(dir));

  std::vector<config::Profile> claimants;
  for (const config::Profile& other : cfg.AllProfiles()) {
    // The target's own folder is no conflict, so giving a profile the folder it already has
    // succeeds.
    if (other.id != target.id && !other.dest_dir.empty() && samePath(other.dest_dir, abs)) {
      claimants.push_back(other);
    }
  }
  // Only the first claimant is named in the message; when forced, every claimant loses the folder
  // below.
  if (!claimants.empty() && !force) {
    return base::Fail(i18n::Errorf("%w : c'est le dossier du profil « %s »",
                                   ingest::ErrDestinationInUse(), claimants.front().name));
  }

  auto dest = ingest::InitDestination(abs, target.id, force);
  if (!dest) {
    const base::Error& err = dest.error();
    if (!base::Is(err, ingest::ErrDestinationInUse())) return base::Fail(err);
    ingest::Destination there{abs, target.id};
    // A marker that names a profile of this configuration gets a message naming both profiles. An
    // id that no profile has falls through to the general message built on err.
    if (auto m = there.readMarker(); m && !m->AgentID.empty()) {
      if (auto owner = cfg.Profile(m->AgentID)) {
        return base::Fail(i18n::Errorf(
            "%w : c'est le disque du profil « %s » (--force pour l'utiliser pour « %s »)",
            ingest::ErrDestinationInUse(), owner->name, target.name));
      }
    }
    return base::Fail(
        i18n::Errorf("%w.\nRelancer avec --force pour que cet agent la reprenne", err));
  }

  for (config::Profile other : claimants) {
    other.dest_dir.clear();
    QB_RETURN_IF_ERROR(cfg.UpdateProfile(other));
  }
  // The stored folder is the root that InitDestination reports, not the raw argument.
  target.dest_dir = dest->Root;
  QB_RETURN_IF_ERROR(cfg.UpdateProfile(target));
  QB_RETURN_IF_ERROR(config::Save(p.config, cfg));
  return *dest;
}

// Exits 2 on bad arguments and 0 on success; other errors go through fail. The change lock is
// taken before the configuration is loaded and is released before the service restart.
int cmdSetDest(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  constexpr std::string_view kCmd = "set-dest";
  cmdFlags f = flagSet(kCmd, err, "set-dest [--force] [--profile P] [--state-dir DIR] <chemin>");
  std::string* profile = profileFlag(*f.set);
  bool* force = f.set->Bool(
      "force", false, std::string(i18n::D("reprendre une destination marquée par un autre agent")));
  // Exactly one path is expected; the tests show that none or two end with status 2 and nothing
  // written.
  if (!parse(*f.set, args, 1)) return 2;

  auto p = paths(*f.stateDir);
  if (!p) return fail(err, kCmd, p.error());
  if (auto made = p->MkdirAll(); !made) return fail(err, kCmd, made.error());
  // Held from the load to the save inside setDestination.
  auto locked = config::LockChanges(p->config);
  if (!locked) return fail(err, kCmd, locked.error());
  // Kept in an optional so it can be released early with reset.
  std::optional<config::ChangeLock> held(std::move(*locked));
  auto cfg = config::LoadOrCreate(p->config);
  if (!cfg) return fail(err, kCmd, cfg.error());

  auto dest = setDestination(*p, *cfg, *force, *profile, f.set->Args().front());
  if (!dest) return fail(err, kCmd, dest.error());

  // Looked up again from cfg, which setDestination has updated. The name line is printed only when
  // the configuration has profiles, so a fresh state folder shows none.
  auto prof = cfg->Profile(*profile);
  if (!prof) return fail(err, kCmd, prof.error());
  if (!cfg->profiles.empty()) (void)out.Write(i18n::D("Profil : %s\n", prof->name));

  // Rights that can't be applied only produce a warning, because the folder is already saved; the
  // status stays 0.
  if (auto secured = secureDestination(dest->Root, prof->owner_sid); !secured) {
    (void)err.Write(
        i18n::D("Avertissement : droits de la destination non appliqués : %v\n", secured.error()));
  }

  // The layout as this system writes paths (the photos folder is joined with "/").
  std::string layout = hostPath(ingest::PhotosRoot(dest->Root));
  // Yields the photos folder followed by "<dossier>/AAAA/AAAA-MM-JJ", each part joined with this
  // system's separator.
  for (std::string_view part : {"<dossier>", "AAAA", "AAAA-MM-JJ"}) {
    layout = joinHostPath(layout, part);
  }
  (void)out.Write(i18n::D(
      "Destination : %s\nLes photos seront rangées dans %s (dossier d'origine, puis date)\n",
      dest->Root, layout));
  held.reset();  // a restarted service loads "agent.json" under the same lock
  restartIfRunning(out, err);
  return 0;
}

}  // namespace agent
