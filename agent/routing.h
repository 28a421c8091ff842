// Profiles and their photos folders: where a profile's item database lives, how a
// profile is given a folder (and the set-dest command), and the comparison of folders.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "config/config.h"
#include "ingest/destination.h"
#include "platform/paths.h"

namespace agent {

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
