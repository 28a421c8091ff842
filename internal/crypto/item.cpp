// Item decryption: age payload, then the envelope header and its verifying content
// reader, with reading, decrypting and hashing overlapped on separate threads.
#include "crypto/item.h"

#include "crypto/detail/read_ahead.h"
#include "crypto/errors.h"
#include "i18n/i18n.h"

namespace crypto {

namespace {

// Owns the whole chain; members are destroyed in reverse order, so each thread stops
// before the stream it reads goes away.
class ItemReader final : public base::Reader {
 public:
  base::Result<size_t> Read(std::span<char> buf) override {
    auto n = body->Read(buf);
    // At the end or at the first failure the background reads stop, so the caller may
    // look at whatever its source recorded. The body reader repeats its outcome without
    // reading again.
    if (!n || *n == 0) {
      ahead->Stop();
      cipher->Stop();
    }
    return n;
  }

  std::unique_ptr<detail::ReadAhead> cipher;  // reads the encrypted source
  std::unique_ptr<base::Reader> plain;        // authenticates and decrypts chunks
  std::unique_ptr<detail::ReadAhead> ahead;   // decrypts ahead of the consumer
  std::unique_ptr<base::Reader> body;         // the envelope's content
};

}  // namespace

base::Result<DecryptedItem> DecryptItem(base::Reader& src,
                                        std::span<const age::Identity* const> identities,
                                        std::string_view expected_item_id) {
  auto item = std::make_unique<ItemReader>();
  item->cipher = std::make_unique<detail::ReadAhead>(src);
  auto plain = age::Decrypt(*item->cipher, identities);
  if (!plain) {
    if (base::Is(plain.error(), age::ErrNoIdentityMatch())) return base::Fail(ErrNotForThisKey());
    return base::Fail(base::Errorf("%w: %w", ErrCorruptCiphertext(), plain.error()));
  }
  item->plain = std::move(*plain);
  item->ahead = std::make_unique<detail::ReadAhead>(*item->plain);
  QB_ASSIGN_OR_RETURN(protocol::Header header, protocol::ReadHeader(*item->ahead));
  if (!expected_item_id.empty() && header.item_id != expected_item_id) {
    return base::Fail(i18n::Errorf("%w: %s au lieu de %s", ErrItemIDMismatch(), header.item_id,
                                   std::string(expected_item_id)));
  }
  item->body = protocol::NewBodyReader(*item->ahead, header);
  return DecryptedItem{std::move(header), std::move(item)};
}

}  // namespace crypto
