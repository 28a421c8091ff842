// The failures of the formats shared with phones, compared by identity through any
// wrapping.
#pragma once

#include "base/error.h"

namespace protocol {

const base::Error& ErrBadMagic();        // "protocol: marqueur QLBK absent"
const base::Error& ErrUnknownVersion();  // "protocol: version de format inconnue"
const base::Error& ErrHeaderTooLarge();  // "protocol: en-tête trop grand"
const base::Error& ErrBadHeader();       // "protocol: en-tête invalide"
const base::Error& ErrSizeMismatch();    // "protocol: taille du contenu différente de l'en-tête"
const base::Error& ErrHashMismatch();    // "protocol: SHA-256 du contenu différent de l'en-tête"
const base::Error& ErrBadPairing();      // "protocol: QR d'appairage invalide"

}  // namespace protocol
