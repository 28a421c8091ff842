// Profiles and their photos folders: the routing table of the running agent (one item
// store and worker per profile with a folder, and the lookups from a phone to its
// profile's store and photo library), where a profile's item database lives, how a
// profile is given a folder (and the set-dest command), and the comparison of folders.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "config/config.h"
#include "ingest/destination.h"
#include "logging/logging.h"
#include "platform/paths.h"

namespace age {
class Identity;
}
namespace gallery {
class Library;
}
namespace ingest {
class Store;
class Worker;
}  // namespace ingest
namespace lan {
struct Device;
}

namespace agent {

// "déplacement du dossier des photos en cours : les photos partiront à la fin": the
// profile's folder is being moved, so its store is not open in this run.
const base::Error& errMoveInProgress();

// The thumbnail cache of the running agent, in the state folder: one folder per profile.
inline constexpr std::string_view kThumbsDirName = "miniatures";

// One profile's open store, as it was at start.
class profileStore {
 public:
  profileStore();
  ~profileStore();
  profileStore(const profileStore&) = delete;
  profileStore& operator=(const profileStore&) = delete;

  config::Profile profile;
  std::shared_ptr<const ingest::Destination> dest;  // its marker names the profile
  std::unique_ptr<ingest::Store> store;
  std::unique_ptr<ingest::Worker> worker;  // made here, run by the run loop
  std::string thumbs;                      // the library's thumbnail folder

  // The profile's photo library, made on first use and made again when the photos
  // folder under the destination changes.
  std::shared_ptr<gallery::Library> library();

 private:
  std::mutex mu_;  // guards lib_
  std::shared_ptr<gallery::Library> lib_;
};

// Where a phone's items go.
struct routeTarget {
  ingest::Store* store = nullptr;
  ingest::Worker* worker = nullptr;
};

// The routing table: built once at start, only read afterwards (so read without a
// lock by every task). A profile is in at most one of the three maps.
class profileStores {
 public:
  profileStores() = default;
  ~profileStores();  // closes what close() has not
  profileStores(const profileStores&) = delete;
  profileStores& operator=(const profileStores&) = delete;

  // The store and worker for a phone's items. ErrUnassigned of lan for the placeholder
  // "unassigned" and profiles this run does not know; errMoveInProgress while the
  // folder is moved; a message naming the profile when it has no folder.
  base::Result<routeTarget> route(const lan::Device& d) const;
  // The photo library a phone may browse: its profile's, when the destination checks
  // out ("dossier des photos indisponible (disque débranché ?)" otherwise).
  base::Result<std::shared_ptr<gallery::Library>> gallery(const lan::Device& d) const;
  // Closes every store's item database.
  void close();
  // True while any profile's worker files an item.
  bool busy() const;

  std::string mainID;  // the agent identifier, the main profile's
  std::map<std::string, std::unique_ptr<profileStore>, std::less<>> byID;
  std::map<std::string, std::string, std::less<>> names;   // no folder: id -> name
  std::map<std::string, std::string, std::less<>> moving;  // folder being moved
};

// One store and worker per profile (main first) that has a folder and is not in
// `movingProfiles`; for the main profile mainDest, when given, is its destination. An
// unavailable destination or rights that cannot be applied are logged; a store that
// cannot be opened fails it all ("profil %s : %w"), closing what was opened.
base::Result<std::unique_ptr<profileStores>> openProfileStores(
    const platform::Paths& p, const std::optional<ingest::Destination>& mainDest,
    const logging::Logger& log, const config::Config& cfg,
    std::shared_ptr<const age::Identity> identity,
    const std::set<std::string, std::less<>>& movingProfiles);

// The item database of a profile: "agent.db" in the state folder for the main profile
// ("" or the agent identifier), else "profils/<identifier>.db" there.
std::string itemsDBPath(const platform::Paths& p, std::string_view profileID,
                        const config::Config& cfg);

// Whether two paths name the same folder: equal once cleaned, letter case ignored only
// where the file system ignores it (Windows).
bool samePath(std::string_view a, std::string_view b);
bool samePath(std::string_view a, std::string_view b, bool ignoreCase);

// Gives the profile that ref names ("" for the main one) the folder dir and saves the
// configuration. A folder that is another profile's, or whose marker names another
// profile or agent, is refused (wrapping ingest::ErrDestinationInUse) unless force is
// set; with force, the other profiles lose that folder. Applies no folder rights and
// restarts nothing.
base::Result<ingest::Destination> setDestination(const platform::Paths& p, config::Config& cfg,
                                                 bool force, std::string_view ref,
                                                 std::string_view dir);

// The set-dest command.
int cmdSetDest(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);

}  // namespace agent
