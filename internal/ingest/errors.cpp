// The fixed errors of the photo store.
#include "ingest/errors.h"

#include "i18n/i18n.h"

namespace ingest {

#define QB_INGEST_SENTINEL(name, text)            \
  const base::Error& name() {                     \
    static const base::Error e = i18n::New(text); \
    return e;                                     \
  }

QB_INGEST_SENTINEL(errNoRow, "ingest: item inconnu")
QB_INGEST_SENTINEL(ErrUnknownItem, "ingest: item inconnu")
QB_INGEST_SENTINEL(ErrDestinationUnavailable, "ingest: destination indisponible")
QB_INGEST_SENTINEL(ErrNoMarker, "absent ou sans marqueur")
QB_INGEST_SENTINEL(ErrOtherAgentMarker, "marqueur d'un autre agent")
QB_INGEST_SENTINEL(ErrDestinationInUse, "ingest: destination déjà utilisée par un autre agent")
QB_INGEST_SENTINEL(ErrDiskFull, "ingest: espace disque insuffisant")

#undef QB_INGEST_SENTINEL

}  // namespace ingest
