// Agent keys made fresh for one test.
#pragma once

#include <memory>

#include "crypto/keys.h"

namespace crypto::testing {

inline std::shared_ptr<const AgentKeys> Keys() { return *GenerateAgentKeys(); }

}  // namespace crypto::testing
