// The failures of the agent's keys, item decryption and key backup, compared by
// identity through any wrapping.
#pragma once

#include "base/error.h"

namespace crypto {

const base::Error& ErrNotForThisKey();      // "crypto: item non chiffré pour cette clé"
const base::Error& ErrCorruptCiphertext();  // "crypto: fichier chiffré corrompu"
const base::Error& ErrItemIDMismatch();     // "crypto: item_id différent de celui annoncé"
// "crypto: la phrase de passe doit faire au moins %d caractères", carrying 12.
const base::Error& ErrPassphraseTooShort();
const base::Error& ErrWrongPassphrase();  // "crypto: phrase de passe incorrecte"
const base::Error& ErrBadBackup();        // "crypto: fichier de sauvegarde invalide"

}  // namespace crypto
