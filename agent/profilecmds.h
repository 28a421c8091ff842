// The profile commands: profiles lists them, profile adds, renames, removes a profile
// or attaches a device to one; settings opens the local settings pages.
#pragma once

#include <string>
#include <vector>

#include "base/io.h"

namespace agent {

int cmdProfiles(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);
int cmdProfile(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);
int cmdSettings(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);

}  // namespace agent
