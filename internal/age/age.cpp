// Opening and writing age files: header MAC, file key unwrapping and the STREAM
// payload.
#include "age/age.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "age/detail/format.h"
#include "age/detail/primitives.h"
#include "base/encoding.h"
#include "base/format.h"

namespace age {

// Each failure kind is a function-local static built once, so every call returns the same object;
// errors made elsewhere wrap these with %w, and callers test them with base::Is.
const base::Error& ErrNoIdentityMatch() {
  static const base::Error e = base::New("no identity matched any of the recipients");
  return e;
}
const base::Error& ErrBadHeaderMAC() {
  static const base::Error e = base::New("bad header MAC");
  return e;
}
const base::Error& ErrInvalidHeader() {
  static const base::Error e = base::New("invalid header");
  return e;
}
const base::Error& ErrInvalidPayload() {
  static const base::Error e = base::New("invalid payload");
  return e;
}
const base::Error& ErrInvalidArmor() {
  static const base::Error e = base::New("invalid armor");
  return e;
}
const base::Error& ErrInvalidKey() {
  static const base::Error e = base::New("invalid key");
  return e;
}

namespace {
using detail::kFileKeySize;
// The random nonce written right after the header; it salts the HKDF that derives the payload key,
// so each file gets a fresh payload key even when the same file key were reused.
constexpr size_t kStreamNonceSize = 16;
// One sealed chunk on the wire: 64 KiB of plaintext plus the AEAD tag. The reader pulls exactly
// this many bytes per chunk, so a shorter read marks the final chunk.
constexpr size_t kEncChunkSize = kChunkSize + detail::kTagSize;

// Derives a 32-byte key from the file key (empty salt, info "header") and takes HMAC-SHA256 of the
// header text before the MAC; the derived key is wiped before returning.
std::string HeaderMAC(std::string_view file_key, std::string_view without_mac) {
  std::string key = detail::Hkdf(file_key, "", "header", 32);
  std::string mac = base::HmacSha256(key, without_mac);
  OPENSSL_cleanse(key.data(), key.size());
  return mac;
}

// The chunk nonce: an 11-byte big-endian counter and the last-chunk flag.
detail::Nonce ChunkNonce(uint64_t counter, bool last) {
  // Bytes 0 to 2 are never written, so the 11-byte counter only ever carries 64 bits. For counter
  // 258 the loop sets n[10]=0x02 and n[9]=0x01; all other counter bytes stay zero.
  detail::Nonce n{};
  for (int i = 10; i >= 3; --i) {
    n[static_cast<size_t>(i)] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  n[11] = last ? 1 : 0;
  return n;
}

// Wraps ErrInvalidPayload so base::Is still matches after the reason is added.
base::Error PayloadError(std::string_view why) {
  return base::Errorf("%w: %s", ErrInvalidPayload(), why);
}

// Holds the payload AEAD and the index of the next chunk; the index advances only after a chunk
// authenticates.
class ChunkOpener final : public PayloadChunks {
 public:
  explicit ChunkOpener(std::string_view key) : aead_(key) {}

  base::Result<Opened> Open(std::span<const char> chunk, char* out) override {
    const size_t n = chunk.size();
    // Zero bytes where a chunk is due means the previous chunk was full but not marked last, so
    // the payload was cut.
    if (n == 0) return base::Fail(ErrTruncated());
    bool last = false;
    // A short chunk can only be the final one, so it is opened with the last flag set.
    if (n < kEncChunkSize) {
      // Only the first and only chunk of an empty payload may be empty.
      if (counter_ != 0 && n == detail::kTagSize)
        return base::Fail(PayloadError("last chunk is empty"));
      last = true;
    }
    // First try uses the flag guessed from the size; a full chunk is tried as not-last first.
    bool ok = aead_.Open(ChunkNonce(counter_, last), chunk.data(), n, out);
    if (!ok && !last) {
      // A full chunk may be the last one: only its flag tells.
      last = true;
      ok = aead_.Open(ChunkNonce(counter_, true), chunk.data(), n, out);
    }
    // The counter does not advance on failure.
    if (!ok) return base::Fail(PayloadError("failed to decrypt and authenticate payload chunk"));
    ++counter_;
    return Opened{n - detail::kTagSize, last};
  }

 private:
  detail::Aead aead_;
  uint64_t counter_ = 0;
};

// Turns PayloadChunks into a base::Reader: it reads whole sealed chunks from the bytes left over
// from the header and then from src, opens them, and hands out plaintext. Any error is kept in
// err_ and returned on every later call.
class PayloadReader final : public base::Reader {
 public:
  PayloadReader(base::Reader& src, std::string prefix, std::unique_ptr<PayloadChunks> chunks)
      : src_(src),
        prefix_(std::move(prefix)),
        chunks_(std::move(chunks)),
        cbuf_(kEncChunkSize),
        pbuf_(kChunkSize) {}

  base::Result<size_t> Read(std::span<char> buf) override {
    // Plaintext already opened is served before a stored error, so the bytes of an authenticated
    // last chunk still come out before a trailing-data failure found by CheckEnd.
    if (unread_pos_ < unread_end_) return Serve(buf);
    if (err_) return base::Fail(err_);
    if (eof_ || buf.empty()) return size_t{0};
    // A caller buffer that holds a whole chunk receives the plaintext directly: Open
    // wipes it when the chunk does not authenticate, so nothing unverified stays there.
    const bool direct = buf.size() >= kChunkSize;
    char* out = direct ? buf.data() : pbuf_.data();
    auto chunk = ReadChunk(out);
    if (!chunk) {
      err_ = chunk.error();
      return base::Fail(err_);
    }
    // The last chunk alone does not end the stream: CheckEnd must also see the source end, else
    // err_ gets ErrTrailingData.
    if (chunk->last) CheckEnd();
    if (direct) {
      // An empty last chunk with trailing data must fail now, since returning 0 would read as a
      // clean end; with data, the size is returned and the stored error comes on the next call.
      if (chunk->size == 0 && err_) return base::Fail(err_);
      return chunk->size;
    }
    unread_pos_ = 0;
    unread_end_ = chunk->size;
    // An empty final chunk (empty payload) returns 0 as end of file, unless CheckEnd recorded an
    // error.
    if (chunk->size == 0) return err_ ? base::Fail(err_) : base::Result<size_t>(size_t{0});
    return Serve(buf);
  }

 private:
  size_t Serve(std::span<char> buf) {
    size_t n = std::min(buf.size(), unread_end_ - unread_pos_);
    std::memcpy(buf.data(), pbuf_.data() + unread_pos_, n);
    unread_pos_ += n;
    return n;
  }

  // The header parser may have read past the header; those bytes are consumed before any new read
  // from src.
  base::Result<size_t> SrcRead(std::span<char> buf) {
    if (prefix_pos_ < prefix_.size()) {
      size_t n = std::min(buf.size(), prefix_.size() - prefix_pos_);
      std::memcpy(buf.data(), prefix_.data() + prefix_pos_, n);
      prefix_pos_ += n;
      return n;
    }
    return src_.Read(buf);
  }

  // Reads until buf is full or the source ends.
  base::Result<size_t> ReadUpTo(std::span<char> buf) {
    // A source may return fewer bytes than asked, so reads repeat until the chunk buffer is full;
    // only a 0-byte read stops early, which is how a short final chunk is told apart.
    size_t got = 0;
    while (got < buf.size()) {
      QB_ASSIGN_OR_RETURN(size_t n, SrcRead(buf.subspan(got)));
      if (n == 0) break;
      got += n;
    }
    return got;
  }

  base::Result<PayloadChunks::Opened> ReadChunk(char* out) {
    QB_ASSIGN_OR_RETURN(size_t n, ReadUpTo(cbuf_));
    // n may be 0 here, which Open reports as ErrTruncated.
    return chunks_->Open(std::span<const char>(cbuf_.data(), n), out);
  }

  // After the last chunk the source must end.
  void CheckEnd() {
    // Reads a single byte: 0 means the source ended and sets eof_; any byte is trailing data.
    char b;
    auto r = SrcRead(std::span<char>(&b, 1));
    if (!r) {
      err_ = r.error();
    } else if (*r > 0) {
      err_ = PayloadChunks::ErrTrailingData();
    } else {
      eof_ = true;
    }
  }

  base::Reader& src_;
  std::string prefix_;
  size_t prefix_pos_ = 0;
  std::unique_ptr<PayloadChunks> chunks_;
  std::vector<char> cbuf_;
  std::vector<char> pbuf_;
  // [unread_pos_, unread_end_) is the part of pbuf_ not yet handed out.
  size_t unread_pos_ = 0;
  size_t unread_end_ = 0;
  bool eof_ = false;
  base::Error err_;
};

// Buffers up to one chunk of plaintext and seals it only when it is known whether more follows,
// since the last-chunk flag is part of the nonce.
class StreamWriter final : public EncryptWriter {
 public:
  StreamWriter(base::Writer& dst, std::string_view key)
      : dst_(dst), aead_(key), buf_(kChunkSize), out_(kEncChunkSize) {}

  base::Result<void> Write(std::string_view data) override {
    if (err_) return base::Fail(err_);
    if (closed_) return base::Fail(base::New("age: write after close"));
    while (!data.empty()) {
      // Example: writing 65546 bytes to an empty buffer fills the chunk, sees 10 bytes left and
      // flushes it as not-last, then buffers the 10. Writing exactly 65536 leaves a full buffer
      // unflushed, and Close seals it as last.
      size_t n = std::min(data.size(), kChunkSize - len_);
      std::memcpy(buf_.data() + len_, data.data(), n);
      len_ += n;
      data.remove_prefix(n);
      // A full chunk is written only once more data shows it is not the last.
      if (len_ == kChunkSize && !data.empty()) QB_RETURN_IF_ERROR(Flush(false));
    }
    return {};
  }

  // After a successful close, further closes do nothing; a stored error is returned instead.
  base::Result<void> Close() override {
    if (err_) return base::Fail(err_);
    if (closed_) return {};
    // With no data written this seals a zero-length chunk, a tag alone, so an empty plaintext
    // still yields one chunk.
    QB_RETURN_IF_ERROR(Flush(true));
    closed_ = true;
    return {};
  }

 private:
  base::Result<void> Flush(bool last) {
    if (!aead_.Seal(ChunkNonce(counter_, last), buf_.data(), len_, out_.data())) {
      err_ = base::New("age: chunk encryption failed");
      return base::Fail(err_);
    }
    // Writes the sealed chunk as len_ bytes of ciphertext plus its tag; an error from dst is kept
    // and blocks all later writes.
    auto w = dst_.Write(std::string_view(out_.data(), len_ + detail::kTagSize));
    if (!w) {
      err_ = w.error();
      return base::Fail(err_);
    }
    ++counter_;
    len_ = 0;
    return {};
  }

  base::Writer& dst_;
  detail::Aead aead_;
  std::vector<char> buf_;
  std::vector<char> out_;
  size_t len_ = 0;
  uint64_t counter_ = 0;
  bool closed_ = false;
  base::Error err_;
};
}  // namespace

base::Error PayloadChunks::ErrTruncated() {
  // Wraps both ErrInvalidPayload and ErrUnexpectedEOF, so either matches with base::Is.
  return base::Errorf("%w: %w", ErrInvalidPayload(), base::ErrUnexpectedEOF());
}

base::Error PayloadChunks::ErrTrailingData() {
  return PayloadError("trailing data after end of encrypted file");
}

base::Result<OpenedPayload> DecryptChunks(base::Reader& src,
                                          std::span<const Identity* const> identities) {
  std::string rest;
  // The header is read before the identities are checked, so input that is not an age file reports
  // ErrInvalidHeader even with no identities.
  QB_ASSIGN_OR_RETURN(detail::Header h, detail::ReadHeader(src, rest));
  if (identities.empty()) {
    return base::Fail(base::Errorf("%w: no identities specified", ErrNoIdentityMatch()));
  }
  for (const Stanza& s : h.stanzas) {
    // A passphrase file has no other recipient: a second one would let whoever made it
    // read files that look protected by the passphrase alone.
    if (s.type == "scrypt" && h.stanzas.size() != 1) {
      return base::Fail(
          base::Errorf("%w: an scrypt stanza must be the only one", ErrInvalidHeader()));
    }
  }
  std::optional<std::string> file_key;
  for (const Identity* id : identities) {
    // Identities are tried in order and the first key found wins; an Unwrap error (a malformed
    // stanza) ends the whole call at once rather than trying the next identity.
    QB_ASSIGN_OR_RETURN(file_key, id->Unwrap(h.stanzas));
    if (file_key) break;
  }
  if (!file_key) return base::Fail(ErrNoIdentityMatch());
  if (file_key->size() != kFileKeySize)
    return base::Fail(base::Errorf("%w: wrong file key size", ErrInvalidHeader()));
  // Only a key that verifies the MAC over the header text is accepted; the comparison takes
  // constant time.
  if (!base::ConstantTimeEqual(HeaderMAC(*file_key, h.without_mac), h.mac)) {
    return base::Fail(ErrBadHeaderMAC());
  }
  // The payload nonce follows the header; part of it may already be in `rest`.
  std::string nonce = rest.substr(0, kStreamNonceSize);
  rest.erase(0, nonce.size());
  while (nonce.size() < kStreamNonceSize) {
    char b[kStreamNonceSize];
    QB_ASSIGN_OR_RETURN(size_t n, src.Read(std::span<char>(b, kStreamNonceSize - nonce.size())));
    if (n == 0) {
      return base::Fail(base::Errorf("%w: failed to read nonce: %w", ErrInvalidHeader(),
                                     base::ErrUnexpectedEOF()));
    }
    nonce.append(b, n);
  }
  // Both the file key and the derived payload key are wiped once the opener has been built from
  // them.
  std::string key = detail::Hkdf(*file_key, nonce, "payload", 32);
  OPENSSL_cleanse(file_key->data(), file_key->size());
  auto chunks = std::make_unique<ChunkOpener>(key);
  OPENSSL_cleanse(key.data(), key.size());
  // The leftover bytes become the start of the payload for the caller.
  return OpenedPayload{std::move(chunks), std::move(rest)};
}

base::Result<std::unique_ptr<base::Reader>> Decrypt(base::Reader& src,
                                                    std::span<const Identity* const> identities) {
  QB_ASSIGN_OR_RETURN(OpenedPayload p, DecryptChunks(src, identities));
  return std::unique_ptr<base::Reader>(
      std::make_unique<PayloadReader>(src, std::move(p.rest), std::move(p.chunks)));
}

base::Result<std::unique_ptr<EncryptWriter>> Encrypt(base::Writer& dst,
                                                     std::span<const Recipient* const> recipients) {
  if (recipients.empty())
    return base::Fail(base::Errorf("%w: no recipients specified", ErrInvalidKey()));
  for (const Recipient* r : recipients) {
    if (r->Exclusive() && recipients.size() != 1) {
      return base::Fail(
          base::Errorf("%w: a passphrase must be the only recipient", ErrInvalidKey()));
    }
  }
  // The file key is wiped on every exit, including when one recipient fails to wrap it.
  std::string file_key = base::RandomString(kFileKeySize);
  std::vector<Stanza> stanzas;
  for (const Recipient* r : recipients) {
    auto s = r->Wrap(file_key);
    if (!s) {
      OPENSSL_cleanse(file_key.data(), file_key.size());
      return base::Fail(s.error());
    }
    for (auto& st : *s)
      stanzas.push_back(std::move(st));
  }
  std::string hdr = detail::MarshalWithoutMAC(stanzas);
  hdr += ' ';
  // The MAC covers everything before the space just appended, then goes in as unpadded Base64.
  hdr += base::Base64RawEncode(HeaderMAC(file_key, hdr.substr(0, hdr.size() - 1)));
  hdr += '\n';
  std::string nonce = base::RandomString(kStreamNonceSize);
  hdr += nonce;
  std::string key = detail::Hkdf(file_key, nonce, "payload", 32);
  OPENSSL_cleanse(file_key.data(), file_key.size());
  auto w = std::make_unique<StreamWriter>(dst, key);
  OPENSSL_cleanse(key.data(), key.size());
  // The header and nonce go out in one write, after the stream writer exists.
  QB_RETURN_IF_ERROR(dst.Write(hdr));
  return std::unique_ptr<EncryptWriter>(std::move(w));
}

}  // namespace age
