// The routing table of the running agent: one item store and worker per profile, and
// the lookups from a phone to its profile's store and photo library.
#include "agent/routing.h"

#include "agent/host/rights.h"
#include "base/path.h"
#include "gallery/gallery.h"
#include "i18n/i18n.h"
#include "ingest/store.h"
#include "ingest/worker.h"
#include "lan/devices.h"
#include "lan/errors.h"

namespace agent {

const base::Error& errMoveInProgress() {
  // Built on the first call; each later call returns the same object.
  static const base::Error e =
      i18n::New("déplacement du dossier des photos en cours : les photos partiront à la fin");
  return e;
}

profileStore::profileStore() = default;
profileStore::~profileStore() = default;

// The photo root is computed before taking the lock; the cached library is rebuilt only when that
// root differs from the one it was built on.
std::shared_ptr<gallery::Library> profileStore::library() {
  // Which sub-folder holds the photos can change while the agent runs.
  std::string root = ingest::PhotosRoot(dest->Root);
  std::lock_guard lock(mu_);
  if (!lib_ || lib_->Root() != root) lib_ = gallery::New(root, thumbs);
  return lib_;
}

profileStores::~profileStores() {
  close();
}

// Order of checks: unassigned first, then the store of the profile (empty ID meaning main), then a
// folder move in progress, then a known profile without a photo folder; anything else is reported
// as unassigned.
base::Result<routeTarget> profileStores::route(const lan::Device& d) const {
  if (d.ProfileID == lan::kUnassignedProfile) return base::Fail(lan::ErrUnassigned());
  std::string_view id = d.ProfileID.empty() ? std::string_view(mainID) : d.ProfileID;
  if (auto it = byID.find(id); it != byID.end()) {
    return routeTarget{it->second->store.get(), it->second->worker.get()};
  }
  if (moving.contains(id)) return base::Fail(errMoveInProgress());
  if (auto it = names.find(id); it != names.end()) {
    return base::Fail(
        i18n::Errorf("le profil %s n'a pas encore de dossier des photos", it->second));
  }
  return base::Fail(lan::ErrUnassigned());
}

// The move check comes first, and a profile whose store is open must also pass its destination
// check before its library is returned.
base::Result<std::shared_ptr<gallery::Library>> profileStores::gallery(const lan::Device& d) const {
  std::string_view id = d.ProfileID.empty() ? std::string_view(mainID) : d.ProfileID;
  if (moving.contains(id)) return base::Fail(errMoveInProgress());
  if (auto it = byID.find(id); it != byID.end()) {
    if (!it->second->dest->Check()) {
      return base::Fail(i18n::New("dossier des photos indisponible (disque débranché ?)"));
    }
    return it->second->library();
  }
  return base::Fail(lan::ErrUnassigned());
}

// Closes every store and discards the results; workers are left alone. The destructor also calls
// this.
void profileStores::close() {
  for (auto& [id, ps] : byID) {
    if (ps->store) (void)ps->store->Close();
  }
}

// True as soon as any profile's worker reports work in progress.
bool profileStores::busy() const {
  for (const auto& [id, ps] : byID) {
    if (ps->worker && ps->worker->Busy()) return true;
  }
  return false;
}

base::Result<std::unique_ptr<profileStores>> openProfileStores(
    const platform::Paths& p, const std::optional<ingest::Destination>& mainDest,
    const logging::Logger& log, const config::Config& cfg,
    std::shared_ptr<const age::Identity> identity,
    const std::set<std::string, std::less<>>& movingProfiles) {
  auto t = std::make_unique<profileStores>();
  t->mainID = cfg.agent_id;
  // Each profile ends in exactly one of three maps: moving, names (no photo folder) or byID (open
  // store).
  for (const config::Profile& prof : cfg.AllProfiles()) {
    if (movingProfiles.contains(prof.id)) {
      t->moving[prof.id] = prof.name;
      continue;
    }
    const bool isMain = cfg.IsMain(prof.id);
    std::optional<ingest::Destination> dest;
    // The main profile uses the destination it was given; otherwise, and for every other profile,
    // the configured folder is used if there is one.
    if (isMain && mainDest) {
      dest = *mainDest;
    } else if (!prof.dest_dir.empty()) {
      dest = ingest::Destination{prof.dest_dir, prof.id};
    }
    if (!dest) {
      t->names[prof.id] = prof.name;
      continue;
    }
    logging::Logger plog = log.With({{"profil", prof.name}});
    // The run loop has already reported the main destination.
    if (auto ok = dest->Check(); !ok && !isMain) {
      plog.Warn("destination indisponible pour l'instant", {{"erreur", ok.error()}});
    }
    if (auto ok = secureDestination(dest->Root, prof.owner_sid); !ok) {
      plog.Warn("droits de la destination non appliqués",
                {{"destination", dest->Root}, {"erreur", ok.error()}});
    }
    auto ps = std::make_unique<profileStore>();
    ps->profile = prof;
    ps->dest = std::make_shared<const ingest::Destination>(*dest);
    // Each profile has its own thumbnails folder in the state folder, under its ID.
    ps->thumbs = base::JoinPath(p.state, kThumbsDirName, prof.id);
    ingest::Config sc;
    sc.DBPath = itemsDBPath(p, prof.id, cfg);
    sc.Dest = ps->dest;
    sc.Identities = {identity};
    sc.Logger = plog;
    auto store = ingest::Store::Open(std::move(sc));
    if (!store) {
      // Closes the stores already opened before failing; the error names the profile.
      t->close();
      return base::Fail(i18n::Errorf("profil %s : %w", prof.name, store.error()));
    }
    ps->store = std::move(*store);
    // The worker comes from its own store, so a profile's items are worked only by that profile's
    // worker.
    ps->worker = ps->store->NewWorker();
    t->byID[prof.id] = std::move(ps);
  }
  return t;
}

}  // namespace agent
