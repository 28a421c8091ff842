// A configuration as a first start makes it, for the tests.
#pragma once

#include "config/config.h"
#include "protocol/ids.h"

namespace config::testing {

inline Config Fresh() {
  Config c;
  c.agent_id = protocol::NewUUID();
  return c;
}

}  // namespace config::testing
