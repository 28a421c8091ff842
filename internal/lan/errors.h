// The errors the agent's callbacks give the phone API, which answers each with a code
// of its own; compared by identity through any wrapping.
#pragma once

#include "base/error.h"

namespace lan {

// "lan: appareil à rattacher à un profil sur l'ordinateur": the device belongs to no
// profile the running agent serves (such as the placeholder "unassigned").
const base::Error& ErrUnassigned();
// "le relais refuse ce code de liaison (déjà utilisé ou expiré)".
const base::Error& ErrRelayRefused();
// "l'ordinateur ne joint pas le relais pour l'instant".
const base::Error& ErrComputerUnreachable();
// "le relais cloud n'est pas activé pour ce profil sur l'ordinateur".
const base::Error& ErrRelayNotEnabled();

}  // namespace lan
