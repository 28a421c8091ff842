// The console password of the local controller.
#include "agent/consolepw.h"
#include "agent/controller.h"
#include "base/unicode.h"
#include "config/lock.h"
#include "i18n/i18n.h"

namespace agent {

// An empty password is accepted and clears the stored hash, which turns the console password off.
// A non-empty one must reach kConsolePasswordMin code points, counted with RuneCount rather than
// bytes.
base::Result<void> localController::SetConsolePassword(std::string_view password) const {
  if (!password.empty() && base::RuneCount(password) < kConsolePasswordMin) {
    return base::Fail(i18n::Errorf("mot de passe trop court : au moins %d caractères",
                                   static_cast<int64_t>(kConsolePasswordMin)));
  }
  // The change lock is held until the function returns, so reading, editing and saving the profile
  // below cannot interleave with another writer of the config.
  QB_ASSIGN_OR_RETURN(config::ChangeLock held, config::LockChanges(p.config));
  QB_ASSIGN_OR_RETURN(profResult r, prof());
  r.prof.console_hash.clear();
  if (!password.empty()) {
    QB_ASSIGN_OR_RETURN(r.prof.console_hash, hashConsolePassword(password));
  }
  QB_RETURN_IF_ERROR(r.cfg.UpdateProfile(r.prof));
  return config::Save(p.config, r.cfg);
}

}  // namespace agent
