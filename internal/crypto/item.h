// Opening an item a phone encrypted to the agent: age decryption, then the envelope.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "age/age.h"
#include "base/error.h"
#include "base/io.h"
#include "protocol/envelope.h"

namespace crypto {

struct DecryptedItem {
  protocol::Header header;
  // The content: exactly header.size bytes, then the end once the size and the SHA-256
  // are verified. Damage to the encrypted payload comes out of this reader when it is
  // reached; the content is good only once the reader has ended without error.
  std::unique_ptr<base::Reader> body;
};

// Reads the age header and the envelope header of `src` and returns them with the
// content reader. An empty expected_item_id skips the identifier check.
//
// `src` is read from a background thread, ahead of the content reader, so that reading
// the file, decrypting and hashing the content overlap. It must outlive `body` and be
// left alone meanwhile. It is no longer read once DecryptItem has failed, or once
// `body` has returned its end or an error (or was destroyed): from then on, what a
// wrapper of `src` recorded (a hash of the encrypted bytes, a read failure) is
// complete and safe to look at.
//
// Failures: ErrNotForThisKey; "%w: %w" of ErrCorruptCiphertext and the age error; the
// envelope's errors; ErrItemIDMismatch.
base::Result<DecryptedItem> DecryptItem(base::Reader& src,
                                        std::span<const age::Identity* const> identities,
                                        std::string_view expected_item_id);

}  // namespace crypto
