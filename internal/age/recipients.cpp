// X25519 and scrypt recipients and identities: wrapping and unwrapping the file key.
#include <openssl/crypto.h>

#include "age/age.h"
#include "age/detail/format.h"
#include "age/detail/primitives.h"
#include "base/encoding.h"
#include "base/format.h"

namespace age {

namespace {
using detail::kFileKeySize;
// These labels are the HKDF info for X25519 wrapping and the prefix of the scrypt salt, so each
// kind of key is derived under its own label.
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr std::string_view kScryptLabel = "age-encryption.org/v1/scrypt";
constexpr size_t kScryptSaltSize = 16;

// Wraps ErrInvalidHeader, so a malformed stanza is reported as a header failure rather than a key
// mismatch.
base::Error BadStanza(std::string_view type, std::string_view why) {
  return base::Errorf("%w: invalid %s stanza: %s", ErrInvalidHeader(), type, why);
}

// The wrapped file key of a stanza body: a body of the wrong length is a malformed
// stanza (checked before any decryption); a wrong tag means "not for this key".
base::Result<std::optional<std::string>> UnwrapBody(std::string_view type, std::string_view key,
                                                    std::string_view body) {
  if (body.size() != kFileKeySize + detail::kTagSize) {
    return base::Fail(BadStanza(type, "wrong file key size"));
  }
  return detail::OpenZeroNonce(key, body);
}
}  // namespace

// ---- X25519 ----------------------------------------------------------------------

X25519Identity::~X25519Identity() {
  // Each destructor wipes the secret scalar or passphrase held in the object.
  OPENSSL_cleanse(secret_.data(), secret_.size());
}
ScryptIdentity::~ScryptIdentity() {
  OPENSSL_cleanse(pass_.data(), pass_.size());
}
ScryptRecipient::~ScryptRecipient() {
  OPENSSL_cleanse(pass_.data(), pass_.size());
}

// Accepts any 32 bytes; a low-order point is caught only when Wrap derives the shared secret.
base::Result<X25519Recipient> X25519Recipient::FromBytes(std::string_view public_key) {
  if (public_key.size() != 32) {
    return base::Fail(
        base::Errorf("%w: X25519 public key of %d bytes", ErrInvalidKey(), public_key.size()));
  }
  X25519Recipient r;
  r.pub_ = public_key;
  return r;
}

base::Result<X25519Recipient> X25519Recipient::Parse(std::string_view text) {
  auto b = detail::Bech32Decode(text);
  if (!b) return base::Fail(base::Errorf("malformed recipient %q: %w", text, b.error()));
  // Bech32Decode returns the hrp in the text's case, so only a lowercase recipient passes this
  // check.
  if (b->hrp != "age") {
    return base::Fail(
        base::Errorf("%w: malformed recipient %q: invalid type %q", ErrInvalidKey(), text, b->hrp));
  }
  auto r = FromBytes(b->data);
  if (!r) return base::Fail(base::Errorf("malformed recipient %q: %w", text, r.error()));
  return r;
}

std::string X25519Recipient::String() const {
  return detail::Bech32Encode("age", pub_);
}

// Draws a fresh ephemeral scalar per call, puts its public share as the only stanza argument, and
// seals the file key under HKDF(shared secret, share || recipient key, label). The scalar is wiped
// before the low-order check, so it is gone on both paths.
base::Result<std::vector<Stanza>> X25519Recipient::Wrap(std::string_view file_key) const {
  std::string eph = base::RandomString(32);
  std::string share = detail::X25519Public(eph);
  auto secret = detail::X25519(eph, pub_);
  OPENSSL_cleanse(eph.data(), eph.size());
  if (!secret) return base::Fail(base::Errorf("%w: low-order X25519 recipient", ErrInvalidKey()));
  std::string wrap_key = detail::Hkdf(*secret, share + pub_, kX25519Label, 32);
  Stanza s;
  s.type = "X25519";
  s.args.push_back(base::Base64RawEncode(share));
  s.body = detail::SealZeroNonce(wrap_key, file_key);
  OPENSSL_cleanse(wrap_key.data(), wrap_key.size());
  OPENSSL_cleanse(secret->data(), secret->size());
  return std::vector<Stanza>{std::move(s)};
}

// The public key is computed once here, because Unwrap needs it in the HKDF salt and Recipient()
// returns it.
base::Result<X25519Identity> X25519Identity::FromSecret(std::string_view secret) {
  if (secret.size() != 32) {
    return base::Fail(
        base::Errorf("%w: X25519 secret key of %d bytes", ErrInvalidKey(), secret.size()));
  }
  X25519Identity id;
  id.secret_ = secret;
  id.pub_ = detail::X25519Public(secret);
  return id;
}

// FromSecret accepts any 32 bytes, so its result is dereferenced directly. The local copy of the
// secret is wiped afterwards.
X25519Identity X25519Identity::Generate() {
  std::string s = base::RandomString(32);
  auto id = FromSecret(s);
  OPENSSL_cleanse(s.data(), s.size());
  return std::move(*id);
}

base::Result<X25519Identity> X25519Identity::Parse(std::string_view text) {
  // The error never repeats the text: it is a secret key.
  auto b = detail::Bech32Decode(text);
  if (!b) return base::Fail(base::Errorf("malformed secret key: %w", b.error()));
  // The hrp must match in uppercase, because Bech32Decode keeps the text's case.
  if (b->hrp != "AGE-SECRET-KEY-") {
    return base::Fail(base::Errorf("%w: malformed secret key: unknown type", ErrInvalidKey()));
  }
  auto id = FromSecret(b->data);
  // The decoded secret is wiped whether or not FromSecret accepted it.
  OPENSSL_cleanse(b->data.data(), b->data.size());
  if (!id) return base::Fail(base::Errorf("malformed secret key: %w", id.error()));
  return id;
}

std::string X25519Identity::String() const {
  // The uppercase hrp makes Bech32Encode emit the whole key in uppercase, the form Parse accepts.
  return detail::Bech32Encode("AGE-SECRET-KEY-", secret_);
}

X25519Recipient X25519Identity::Recipient() const {
  // pub_ comes from X25519Public, which yields 32 bytes or aborts, so FromBytes accepts it.
  return *X25519Recipient::FromBytes(pub_);
}

// Tries each X25519 stanza in order and returns the first file key that opens. A malformed stanza
// ends the search with an error even if a later stanza would match, while a stanza sealed to
// another key is skipped. An empty optional means no stanza was for this identity.
base::Result<std::optional<std::string>> X25519Identity::Unwrap(
    std::span<const Stanza> stanzas) const {
  for (const Stanza& s : stanzas) {
    if (s.type != "X25519") continue;
    if (s.args.size() != 1) return base::Fail(BadStanza("X25519", "wrong argument count"));
    auto share = detail::DecodeField(s.args[0]);
    if (!share) return base::Fail(BadStanza("X25519", "malformed share"));
    if (share->size() != 32) return base::Fail(BadStanza("X25519", "wrong share size"));
    auto secret = detail::X25519(secret_, *share);
    if (!secret) return base::Fail(BadStanza("X25519", "low-order share"));
    // The salt is share || own public key, the same bytes Wrap used with the recipient key, so
    // both sides derive the same wrap key.
    std::string wrap_key = detail::Hkdf(*secret, *share + pub_, kX25519Label, 32);
    OPENSSL_cleanse(secret->data(), secret->size());
    auto key = UnwrapBody("X25519", wrap_key, s.body);
    OPENSSL_cleanse(wrap_key.data(), wrap_key.size());
    if (!key) return base::Fail(key.error());
    if (*key) return key;
  }
  return std::optional<std::string>();
}

// ---- scrypt ----------------------------------------------------------------------

base::Result<ScryptRecipient> ScryptRecipient::New(std::string_view passphrase) {
  // An empty passphrase is refused here and in ScryptIdentity::New.
  if (passphrase.empty())
    return base::Fail(base::Errorf("%w: passphrase can't be empty", ErrInvalidKey()));
  ScryptRecipient r;
  r.pass_ = passphrase;
  return r;
}

// This is the same 1..30 range Scrypt enforces, so Wrap's Scrypt call is never refused for its
// range.
base::Result<void> ScryptRecipient::SetWorkFactor(int log_n) {
  if (log_n < 1 || log_n > 30) {
    return base::Fail(base::Errorf("%w: invalid scrypt work factor %d", ErrInvalidKey(), log_n));
  }
  log_n_ = log_n;
  return {};
}

// Derives the key from the passphrase with label || 16 random bytes as salt. The stanza carries
// the salt in base64 and the work factor in decimal, which is all Unwrap needs to derive the same
// key.
base::Result<std::vector<Stanza>> ScryptRecipient::Wrap(std::string_view file_key) const {
  std::string salt = base::RandomString(kScryptSaltSize);
  QB_ASSIGN_OR_RETURN(std::string key,
                      detail::Scrypt(pass_, std::string(kScryptLabel) + salt, log_n_, 32));
  Stanza s;
  s.type = "scrypt";
  s.args = {base::Base64RawEncode(salt), std::to_string(log_n_)};
  s.body = detail::SealZeroNonce(key, file_key);
  OPENSSL_cleanse(key.data(), key.size());
  return std::vector<Stanza>{std::move(s)};
}

base::Result<ScryptIdentity> ScryptIdentity::New(std::string_view passphrase) {
  if (passphrase.empty())
    return base::Fail(base::Errorf("%w: passphrase can't be empty", ErrInvalidKey()));
  ScryptIdentity id;
  id.pass_ = passphrase;
  return id;
}

// Checks everything cheap before running scrypt: argument count, salt size, work factor and body
// size. A work factor above max_log_n_ is refused, which caps the derivation cost a file can
// demand.
base::Result<std::optional<std::string>> ScryptIdentity::Unwrap(
    std::span<const Stanza> stanzas) const {
  for (const Stanza& s : stanzas) {
    if (s.type != "scrypt") continue;
    if (s.args.size() != 2) return base::Fail(BadStanza("scrypt", "wrong argument count"));
    auto salt = detail::DecodeField(s.args[0]);
    if (!salt) return base::Fail(BadStanza("scrypt", "malformed salt"));
    if (salt->size() != kScryptSaltSize) return base::Fail(BadStanza("scrypt", "wrong salt size"));
    // The work factor is a plain decimal without sign or leading zero.
    const std::string& w = s.args[1];
    // At most two digits, the first not '0': "18" passes, while "018", "-1" and "+5" fail. stoi
    // therefore only sees 1..99 and cannot throw.
    bool digits = !w.empty() && w.size() <= 2 && w[0] != '0';
    for (char c : w)
      digits = digits && c >= '0' && c <= '9';
    if (!digits) return base::Fail(BadStanza("scrypt", "malformed work factor"));
    int log_n = std::stoi(w);
    if (log_n > max_log_n_) {
      return base::Fail(base::Errorf("%w: scrypt work factor %d is above the limit %d",
                                     ErrInvalidHeader(), log_n, max_log_n_));
    }
    // Checked here as well as in UnwrapBody, so a malformed body is reported before the costly
    // scrypt run.
    if (s.body.size() != kFileKeySize + detail::kTagSize) {
      return base::Fail(BadStanza("scrypt", "wrong file key size"));
    }
    QB_ASSIGN_OR_RETURN(std::string key,
                        detail::Scrypt(pass_, std::string(kScryptLabel) + *salt, log_n, 32));
    auto fk = UnwrapBody("scrypt", key, s.body);
    OPENSSL_cleanse(key.data(), key.size());
    if (!fk) return base::Fail(fk.error());
    // A tag mismatch means a different passphrase, so the loop goes on to the next scrypt stanza.
    if (*fk) return fk;
  }
  return std::optional<std::string>();
}

}  // namespace age
