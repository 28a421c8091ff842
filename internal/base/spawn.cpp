/*
 * Builds the posix_spawn attributes each child starts with: an empty signal mask and every signal
 * at its default action.
 */
#include "base/spawn.h"

#include <signal.h>

namespace base {

SpawnAttr::SpawnAttr() {
  posix_spawnattr_init(&attr_);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setsigdefault(&attr_, &all);
  posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

SpawnAttr::~SpawnAttr() {
  posix_spawnattr_destroy(&attr_);
}

}  // namespace base
