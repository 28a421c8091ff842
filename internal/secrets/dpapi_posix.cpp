// No per-account data protection service on this system.
#include "secrets/store.h"

namespace secrets {

DataProtector* SystemDataProtector() {
  return nullptr;
}

}  // namespace secrets
