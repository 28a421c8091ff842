/*
 * Parses the build's period string. Unparsable text falls back to 1h, and shorter values are
 * raised to 1min.
 */
#include "update/check_interval.h"

#include "version/version.h"

namespace update {

base::Duration CheckInterval() {
  using namespace std::chrono_literals;
  auto d = base::ParseDuration(version::Period());
  if (!d) return 1h;
  if (*d < 1min) return 1min;
  return *d;
}

}  // namespace update
