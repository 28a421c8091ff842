// How often the running agent asks the update server for a new release.
#pragma once

#include "base/time.h"

namespace update {

// The build's update period: 1 hour when it does not parse, at least 1 minute.
base::Duration CheckInterval();

}  // namespace update
