// The errors of the agent's phone API callbacks.
#include "lan/errors.h"

#include "i18n/i18n.h"

namespace lan {

// Each function returns a function-local static error, built on its first call, so every call
// gives the same object and errors can be compared by identity.
#define QB_LAN_ERROR(name, text)                  \
  const base::Error& name() {                     \
    static const base::Error e = i18n::New(text); \
    return e;                                     \
  }

QB_LAN_ERROR(ErrUnassigned, "lan: appareil à rattacher à un profil sur l'ordinateur")
QB_LAN_ERROR(ErrRelayRefused, "le relais refuse ce code de liaison (déjà utilisé ou expiré)")
QB_LAN_ERROR(ErrComputerUnreachable, "l'ordinateur ne joint pas le relais pour l'instant")
QB_LAN_ERROR(ErrRelayNotEnabled, "le relais cloud n'est pas activé pour ce profil sur l'ordinateur")

#undef QB_LAN_ERROR

}  // namespace lan
