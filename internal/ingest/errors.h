// The fixed errors of the photo store, compared by identity through any wrapping.
#pragma once

#include "base/error.h"

namespace ingest {

// A row lookup found no row with that identifier. Same text as ErrUnknownItem but a
// value of its own: the store's public operations turn it into ErrUnknownItem.
const base::Error& errNoRow();  // "ingest: item inconnu"

const base::Error& ErrUnknownItem();             // "ingest: item inconnu"
const base::Error& ErrDestinationUnavailable();  // "ingest: destination indisponible"
// Why a destination is unavailable (wrapped with ErrDestinationUnavailable).
const base::Error& ErrNoMarker();          // "absent ou sans marqueur"
const base::Error& ErrOtherAgentMarker();  // "marqueur d'un autre agent"
const base::Error& ErrDestinationInUse();  // "ingest: destination déjà utilisée par un autre agent"
const base::Error& ErrDiskFull();          // "ingest: espace disque insuffisant"

}  // namespace ingest
