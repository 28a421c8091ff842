// The age v1 file-encryption format: X25519 and scrypt recipients, the header with its
// MAC, and the STREAM payload of 64 KiB ChaCha20-Poly1305 chunks.
//
// Decryption is lazy: Decrypt reads and checks the header at once and returns a reader
// that authenticates each chunk before it hands out any of its bytes, so damage in a
// later chunk surfaces only when the reader reaches it. Encryption streams chunk by
// chunk with constant memory.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace age {

// Failure kinds; every error of this package wraps one of them, except read and write
// failures of the caller's streams, which pass through unchanged.
const base::Error& ErrNoIdentityMatch();  // "no identity matched any of the recipients"
const base::Error& ErrBadHeaderMAC();     // "bad header MAC"
const base::Error& ErrInvalidHeader();    // "invalid header" (format or stanza faults)
const base::Error& ErrInvalidPayload();   // "invalid payload" (damaged or cut chunks)
const base::Error& ErrInvalidArmor();     // "invalid armor"
const base::Error& ErrInvalidKey();       // "invalid key" (key texts and passphrases)

// Bytes of plaintext per payload chunk.
inline constexpr size_t kChunkSize = 64 * 1024;
// Largest header Decrypt accepts.
inline constexpr size_t kMaxHeaderSize = 64 * 1024;

// One recipient stanza of a header: "-> type args...", then its body.
struct Stanza {
  std::string type;
  std::vector<std::string> args;
  std::string body;
};

// Something that can unwrap the file key from the stanzas of a header.
class Identity {
 public:
  virtual ~Identity() = default;
  // The 16-byte file key; nullopt when no stanza is meant for this identity; an error
  // (wrapping ErrInvalidHeader) when a stanza of its type is malformed.
  virtual base::Result<std::optional<std::string>> Unwrap(
      std::span<const Stanza> stanzas) const = 0;
};

// Something a file key can be wrapped for.
class Recipient {
 public:
  virtual ~Recipient() = default;
  virtual base::Result<std::vector<Stanza>> Wrap(std::string_view file_key) const = 0;
  // True when the recipient must be the only one of a file (passphrases).
  virtual bool Exclusive() const { return false; }
};

// An X25519 public key, written "age1..." (lower-case Bech32).
class X25519Recipient final : public Recipient {
 public:
  static base::Result<X25519Recipient> Parse(std::string_view text);
  static base::Result<X25519Recipient> FromBytes(std::string_view public_key);
  std::string String() const;
  const std::string& PublicKey() const { return pub_; }
  base::Result<std::vector<Stanza>> Wrap(std::string_view file_key) const override;

 private:
  std::string pub_;  // 32 bytes
};

// An X25519 private key, written "AGE-SECRET-KEY-1..." (upper-case Bech32).
class X25519Identity final : public Identity {
 public:
  X25519Identity(const X25519Identity&) = default;
  X25519Identity(X25519Identity&&) = default;
  X25519Identity& operator=(const X25519Identity&) = default;
  X25519Identity& operator=(X25519Identity&&) = default;
  ~X25519Identity() override;  // wipes the secret key
  static X25519Identity Generate();
  static base::Result<X25519Identity> Parse(std::string_view text);
  // Secret: the standard text form of the key.
  std::string String() const;
  X25519Recipient Recipient() const;
  base::Result<std::optional<std::string>> Unwrap(std::span<const Stanza> stanzas) const override;

 private:
  X25519Identity() = default;
  static base::Result<X25519Identity> FromSecret(std::string_view secret);
  std::string secret_;  // 32 bytes
  std::string pub_;     // 32 bytes
};

// A passphrase recipient: the file key wrapped under scrypt(passphrase).
class ScryptRecipient final : public Recipient {
 public:
  ScryptRecipient(const ScryptRecipient&) = default;
  ScryptRecipient(ScryptRecipient&&) = default;
  ScryptRecipient& operator=(const ScryptRecipient&) = default;
  ScryptRecipient& operator=(ScryptRecipient&&) = default;
  ~ScryptRecipient() override;  // wipes the passphrase
  // Refuses an empty passphrase (ErrInvalidKey).
  static base::Result<ScryptRecipient> New(std::string_view passphrase);
  // log2 of scrypt's N, 1 to 30; 18 unless set.
  base::Result<void> SetWorkFactor(int log_n);
  base::Result<std::vector<Stanza>> Wrap(std::string_view file_key) const override;
  bool Exclusive() const override { return true; }

 private:
  ScryptRecipient() = default;
  std::string pass_;
  int log_n_ = 18;
};

// The identity that opens a passphrase file.
class ScryptIdentity final : public Identity {
 public:
  ScryptIdentity(const ScryptIdentity&) = default;
  ScryptIdentity(ScryptIdentity&&) = default;
  ScryptIdentity& operator=(const ScryptIdentity&) = default;
  ScryptIdentity& operator=(ScryptIdentity&&) = default;
  ~ScryptIdentity() override;  // wipes the passphrase
  // Refuses an empty passphrase (ErrInvalidKey).
  static base::Result<ScryptIdentity> New(std::string_view passphrase);
  // The largest work factor tried (a header asking more fails); 22 unless set. Bounds
  // the time and memory a file can make the reader spend (2^n * 1 KiB).
  void SetMaxWorkFactor(int log_n) { max_log_n_ = log_n; }
  base::Result<std::optional<std::string>> Unwrap(std::span<const Stanza> stanzas) const override;

 private:
  ScryptIdentity() = default;
  std::string pass_;
  int max_log_n_ = 22;
};

// Opens an age file: reads and checks the header (at most kMaxHeaderSize bytes) and
// the payload nonce, and returns a reader of the plaintext. `src` must outlive the
// reader; the identities are needed only during the call.
base::Result<std::unique_ptr<base::Reader>> Decrypt(base::Reader& src,
                                                    std::span<const Identity* const> identities);

// Bytes of one encrypted payload chunk: its plaintext and the 16-byte tag.
inline constexpr size_t kEncryptedChunkSize = kChunkSize + 16;

// The payload of an opened file, for callers that hold its encrypted bytes in their own
// buffers: chunks are opened one at a time, in order, each cut at kEncryptedChunkSize
// from the start of the payload (only the final one may be shorter).
class PayloadChunks {
 public:
  virtual ~PayloadChunks() = default;
  struct Opened {
    size_t size;  // plaintext bytes
    bool last;    // the chunk says it ends the payload
  };
  // Authenticates and decrypts the next chunk into out (chunk.size() - 16 bytes; out
  // may be chunk.data()). Nothing of a chunk that fails to authenticate stays in out.
  // The caller must still hold the stream to its end: a chunk that is not `last` must
  // be followed by another one (else ErrTruncated()), and nothing may follow a `last`
  // one (else ErrTrailingData()).
  virtual base::Result<Opened> Open(std::span<const char> chunk, char* out) = 0;
  // The failures of an ill-ended payload, as Decrypt's reader gives them.
  static base::Error ErrTruncated();
  static base::Error ErrTrailingData();
};

struct OpenedPayload {
  std::unique_ptr<PayloadChunks> chunks;
  std::string rest;  // payload bytes already read from src past the header
};

// Decrypt's checks of the header and nonce, leaving the payload to the caller.
base::Result<OpenedPayload> DecryptChunks(base::Reader& src,
                                          std::span<const Identity* const> identities);

// A writer of plaintext that encrypts into an age file. Close writes the last chunk and
// must be called: a file that was not closed is cut short and will not decrypt.
class EncryptWriter : public base::Writer {
 public:
  virtual base::Result<void> Close() = 0;
};

// Writes the header for the recipients to `dst` at once and returns the plaintext
// writer. `dst` must outlive it.
base::Result<std::unique_ptr<EncryptWriter>> Encrypt(base::Writer& dst,
                                                     std::span<const Recipient* const> recipients);

}  // namespace age
