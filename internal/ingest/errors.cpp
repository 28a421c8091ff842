// The fixed errors of the photo store.
#include "ingest/errors.h"

#include "i18n/i18n.h"

namespace ingest {

// Each sentinel is a function returning one static instance built on its first call, so every
// caller gets the same object to compare against, and C++ makes that first construction
// thread-safe.
#define QB_INGEST_SENTINEL(name, text)            \
  const base::Error& name() {                     \
    static const base::Error e = i18n::New(text); \
    return e;                                     \
  }

// errNoRow and ErrUnknownItem carry the same text but are distinct objects, so only identity tells
// them apart.
QB_INGEST_SENTINEL(errNoRow, "ingest: item inconnu")
QB_INGEST_SENTINEL(ErrDestinationUnavailable, "ingest: destination indisponible")
QB_INGEST_SENTINEL(ErrNoMarker, "absent ou sans marqueur")
QB_INGEST_SENTINEL(ErrOtherAgentMarker, "marqueur d'un autre agent")
QB_INGEST_SENTINEL(ErrDestinationInUse, "ingest: destination déjà utilisée par un autre agent")
QB_INGEST_SENTINEL(ErrFolderExists, "ingest: un dossier porte déjà ce nom")
QB_INGEST_SENTINEL(ErrInvalidAnnounce, "ingest: annonce d'item invalide")
QB_INGEST_SENTINEL(ErrUnknownItem, "ingest: item inconnu")
QB_INGEST_SENTINEL(ErrAlreadyAnnounced,
                   "ingest: item déjà annoncé avec une autre taille ou un autre hash")
QB_INGEST_SENTINEL(ErrDiskFull, "ingest: espace disque insuffisant")
QB_INGEST_SENTINEL(ErrNotReceiving, "ingest: l'item n'est pas en réception")
QB_INGEST_SENTINEL(ErrIncomplete, "ingest: l'item n'est pas reçu en entier")
QB_INGEST_SENTINEL(ErrTooManyBytes, "ingest: plus d'octets que la taille annoncée")
QB_INGEST_SENTINEL(ErrEncryptedHashMismatch,
                   "ingest: SHA-256 du chiffré différent de celui annoncé")
QB_INGEST_SENTINEL(ErrVerificationFailed, "ingest: vérification échouée")

#undef QB_INGEST_SENTINEL

std::string OffsetError::text() const {
  // Current, the offset the agent expects, is formatted into the translated message.
  return i18n::D("ingest: mauvais offset, l'agent attend %d", Current);
}

base::Error NewOffsetError(int64_t current) {
  // The expected offset travels inside the error, so a caller can recover it as an OffsetError.
  return base::Error(std::make_shared<OffsetError>(current));
}

std::string ioError::text() const {
  return i18n::D("ingest: entrée/sortie : %v", err);
}

base::Error ioErr(base::Error cause) {
  // A null cause stays null, so any result can be passed through without a check first.
  if (!cause) return cause;
  return base::Error(std::make_shared<ioError>(std::move(cause)));
}

bool isIOError(const base::Error& err) {
  // Tells I/O failures wrapped by ioErr from other errors by their type rather than by their text.
  return base::As<ioError>(err) != nullptr;
}

}  // namespace ingest
