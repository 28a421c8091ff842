// The fixed errors of the photo store, compared by identity through any wrapping, and
// the two error kinds that carry a value (an expected offset, an input/output cause).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace ingest {

// A row lookup found no row with that identifier. Same text as ErrUnknownItem but a
// value of its own: the store's public operations turn it into ErrUnknownItem.
const base::Error& errNoRow();  // "ingest: item inconnu"

const base::Error& ErrDestinationUnavailable();  // "ingest: destination indisponible"
// Why a destination is unavailable (wrapped with ErrDestinationUnavailable).
const base::Error& ErrNoMarker();          // "absent ou sans marqueur"
const base::Error& ErrOtherAgentMarker();  // "marqueur d'un autre agent"
const base::Error& ErrDestinationInUse();  // "ingest: destination déjà utilisée par un autre agent"
const base::Error& ErrFolderExists();      // "ingest: un dossier porte déjà ce nom"
const base::Error& ErrInvalidAnnounce();  // "ingest: annonce d'item invalide"
const base::Error& ErrUnknownItem();      // "ingest: item inconnu"
// "ingest: item déjà annoncé avec une autre taille ou un autre hash"
const base::Error& ErrAlreadyAnnounced();
const base::Error& ErrDiskFull();      // "ingest: espace disque insuffisant"
const base::Error& ErrNotReceiving();  // "ingest: l'item n'est pas en réception"
const base::Error& ErrIncomplete();    // "ingest: l'item n'est pas reçu en entier"
const base::Error& ErrTooManyBytes();  // "ingest: plus d'octets que la taille annoncée"
// "ingest: SHA-256 du chiffré différent de celui annoncé"
const base::Error& ErrEncryptedHashMismatch();
const base::Error& ErrVerificationFailed();  // "ingest: vérification échouée"

// An append at the wrong offset: Current is the number of bytes already staged, from
// which the sender must resume. Recognised by type: base::As<ingest::OffsetError>(err).
class OffsetError final : public base::ErrorNode {
 public:
  explicit OffsetError(int64_t current) : Current(current) {}
  // "ingest: mauvais offset, l'agent attend %d" in the default language.
  std::string text() const override;
  std::string_view type_name() const override { return "*ingest.OffsetError"; }

  const int64_t Current;
};
base::Error NewOffsetError(int64_t current);

// An input/output failure of the photo store (reading a staging file; creating,
// writing, examining or renaming files under the destination). Filing never counts it
// as a failed attempt: the item is tried again later. The cause still matches through
// it.
class ioError final : public base::ErrorNode {
 public:
  explicit ioError(base::Error cause) : err(std::move(cause)) {}
  // "ingest: entrée/sortie : %v" in the default language.
  std::string text() const override;
  std::vector<base::Error> unwrap() const override { return {err}; }
  std::string_view type_name() const override { return "*ingest.ioError"; }

  const base::Error err;
};
// cause as an ioError; none stays none.
base::Error ioErr(base::Error cause);
// True when err is, or wraps, an ioError.
bool isIOError(const base::Error& err);

}  // namespace ingest
