// Tests only: an environment variable set (or removed) for one scope, then restored.
#pragma once

#include "testutil/testutil.h"

namespace agent::testing {

// The test helpers' own, which on Windows changes both the C library's copy and the
// system's (what children see).
using testutil::ScopedEnv;

}  // namespace agent::testing
