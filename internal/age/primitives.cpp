// OpenSSL-backed primitives of the age format, and Bech32.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "age/age.h"
#include "age/detail/primitives.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"

namespace age::detail {

namespace {
// OpenSSL's byte APIs take unsigned char pointers while this code keeps bytes in std::string; U
// reinterprets the pointer and copies nothing.
const unsigned char* U(const char* p) {
  return reinterpret_cast<const unsigned char*>(p);
}
unsigned char* U(char* p) {
  return reinterpret_cast<unsigned char*>(p);
}

// The cipher is fetched once: an implicit fetch on every init would cost a lookup per
// chunk.
EVP_CIPHER* ChaCha() {
  // A function-local static, so the fetch runs once even when the first calls race, and the cipher
  // is never freed.
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (!c) std::abort();  // OpenSSL without ChaCha20-Poly1305: nothing can work
  return c;
}

// Deleters that let unique_ptr release OpenSSL keys and contexts on every return path of X25519
// and X25519Public.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
}  // namespace

// An extract step followed by a single expand step: okm is T(1) = HMAC(PRK, info || 0x01), which
// is 32 bytes of SHA-256 output, cut to n. The recipients call it with n = 32 and a label as info.
// For X25519 the salt is share || public key (64 bytes), so the zero-salt branch is not taken
// there.
std::string Hkdf(std::string_view ikm, std::string_view salt, std::string_view info, size_t n) {
  // RFC 5869 with one block of output; an absent salt is HashLen zero bytes.
  std::string s = salt.empty() ? std::string(32, '\0') : std::string(salt);
  std::string prk = base::HmacSha256(s, ikm);
  std::string msg(info);
  msg.push_back('\x01');
  std::string okm = base::HmacSha256(prk, msg);
  // PRK is wiped once the expand step is done. The returned okm is left for the caller to wipe.
  OPENSSL_cleanse(prk.data(), prk.size());
  okm.resize(n);
  return okm;
}

// One context per direction, so Seal and Open never reset each other's state. key is kept only to
// initialise each context on its first use, and it is wiped together with them.
struct Aead::Impl {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  std::string key;
  ~Impl() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    OPENSSL_cleanse(key.data(), key.size());
  }
};

// Only copies the key: no OpenSSL context exists until the first Seal or Open.
Aead::Aead(std::string_view key) : impl_(std::make_unique<Impl>()) {
  impl_->key = key;
}
Aead::~Aead() = default;

// Writes n ciphertext bytes followed by the tag to out, which needs n + kTagSize bytes. The first
// call sets cipher, key and nonce. Later calls pass a null cipher and key, so the context keeps
// them and takes only the new nonce.
bool Aead::Seal(const Nonce& nonce, const char* in, size_t n, char* out) {
  auto& ctx = impl_->enc;
  if (!ctx) {
    ctx = EVP_CIPHER_CTX_new();
    if (!ctx || !EVP_EncryptInit_ex2(ctx, ChaCha(), U(impl_->key.data()), nonce.data(), nullptr)) {
      return false;
    }
  } else if (!EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr)) {
    return false;
  }
  int len = 0;
  // Empty plaintext skips Update, but Final and GET_TAG still run, so sealing nothing yields just
  // a tag.
  if (n > 0 && !EVP_EncryptUpdate(ctx, U(out), &len, U(in), static_cast<int>(n))) return false;
  int fin = 0;
  // ChaCha20 is a stream cipher, so Final adds no bytes and the tag lands directly at out + n.
  if (!EVP_EncryptFinal_ex(ctx, U(out) + len, &fin)) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + n) == 1;
}

// in holds m ciphertext bytes followed by the tag, and out receives m bytes. Input shorter than a
// tag fails before any context is touched. Each later step runs only while ok holds, so a failed
// init skips the rest.
bool Aead::Open(const Nonce& nonce, const char* in, size_t n, char* out) {
  if (n < kTagSize) return false;
  size_t m = n - kTagSize;
  auto& ctx = impl_->dec;
  bool ok = true;
  if (!ctx) {
    ctx = EVP_CIPHER_CTX_new();
    ok = ctx && EVP_DecryptInit_ex2(ctx, ChaCha(), U(impl_->key.data()), nonce.data(), nullptr);
  } else {
    ok = EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr);
  }
  // The tag is copied first: decrypting in place overwrites nothing past m, but the
  // caller's buffer may be reused.
  unsigned char tag[kTagSize];
  std::memcpy(tag, in + m, kTagSize);
  int len = 0;
  // The expected tag is set before decrypting. Final compares it and fails on a mismatch.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1;
  ok = ok && (m == 0 || EVP_DecryptUpdate(ctx, U(out), &len, U(in), static_cast<int>(m)));
  int fin = 0;
  ok = ok && EVP_DecryptFinal_ex(ctx, U(out) + len, &fin) == 1;
  // On any failure out is wiped, so no plaintext from a forged or wrong-key message is left for
  // the caller.
  if (!ok) OPENSSL_cleanse(out, m);
  return ok;
}

// Uses a new Aead per call and a default-constructed Nonce; the result is plaintext followed by
// the tag. A seal failure aborts rather than returning a partial body.
std::string SealZeroNonce(std::string_view key, std::string_view plaintext) {
  Aead a(key);
  std::string out(plaintext.size() + kTagSize, '\0');
  if (!a.Seal(Nonce{}, plaintext.data(), plaintext.size(), out.data())) std::abort();
  return out;
}

// Returns nullopt both for input shorter than a tag and for a tag mismatch, so a caller cannot
// tell a wrong key from corrupt data here.
std::optional<std::string> OpenZeroNonce(std::string_view key, std::string_view ciphertext) {
  if (ciphertext.size() < kTagSize) return std::nullopt;
  Aead a(key);
  std::string out(ciphertext.size() - kTagSize, '\0');
  if (!a.Open(Nonce{}, ciphertext.data(), ciphertext.size(), out.data())) return std::nullopt;
  return out;
}

// Derives the 32-byte public point from a scalar, and any failure aborts. The callers shown pass
// either 32 random bytes or a secret already checked to be 32 bytes.
std::string X25519Public(std::string_view scalar) {
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U(scalar.data()), scalar.size()));
  std::string pub(32, '\0');
  size_t n = pub.size();
  if (!k || !EVP_PKEY_get_raw_public_key(k.get(), U(pub.data()), &n) || n != 32) std::abort();
  return pub;
}

// Returns nullopt for wrong sizes, for keys OpenSSL rejects, for a failed derive, and for an
// all-zero result, which is what a low-order point produces.
std::optional<std::string> X25519(std::string_view scalar, std::string_view point) {
  if (scalar.size() != 32 || point.size() != 32) return std::nullopt;
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U(scalar.data()), 32));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, U(point.data()), 32));
  if (!priv || !peer) return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  std::string out(32, '\0');
  size_t n = out.size();
  // OpenSSL refuses an all-zero result itself; the check below keeps that rule even
  // if it did not.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) <= 0 ||
      EVP_PKEY_derive(ctx.get(), U(out.data()), &n) <= 0 || n != 32) {
    return std::nullopt;
  }
  // ORs every byte instead of stopping at the first nonzero one, so the loop does the same work
  // for any secret.
  unsigned char acc = 0;
  for (char c : out)
    acc |= static_cast<unsigned char>(c);
  if (acc == 0) return std::nullopt;
  return out;
}

// Runs scrypt with r = 8 and p = 1 into n bytes. A log_n outside 1..30 is refused before any work
// is done.
base::Result<std::string> Scrypt(std::string_view pass, std::string_view salt, int log_n,
                                 size_t n) {
  if (log_n < 1 || log_n > 30)
    return base::Fail(base::Errorf("%w: scrypt work factor %d", ErrInvalidKey(), log_n));
  const uint64_t N = uint64_t{1} << log_n;
  const uint64_t r = 8, p = 1;
  // OpenSSL's default cap (32 MiB) is below what age's usual work factors need; raise
  // it to exactly the working memory of this N.
  const uint64_t maxmem = 128 * r * (N + 2) + 128 * r * p;
  std::string out(n, '\0');
  if (EVP_PBE_scrypt(pass.data(), pass.size(), U(salt.data()), salt.size(), N, r, p, maxmem,
                     U(out.data()), n) != 1) {
    return base::Fail(base::Errorf("scrypt failed (N = 2^%d)", log_n));
  }
  return out;
}

// ---- Bech32 --------------------------------------------------------------------

namespace {
constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// The Bech32 checksum keeps a 30-bit register: chk >> 25 takes its top 5 bits, the low 25 bits
// shift up to take in the next 5-bit value, and each set bit among the five shifted out XORs in
// its gen entry.
uint32_t Polymod(std::string_view values) {
  static constexpr uint32_t gen[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (char c : values) {
    uint32_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ static_cast<unsigned char>(c);
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= gen[i];
    }
  }
  return chk;
}

// The hrp enters the checksum as the high 3 bits of each character, then a zero, then the low 5
// bits of each character. For "age" this gives 3, 3, 3, 0, 1, 7, 5.
std::string HrpExpand(std::string_view hrp) {
  std::string out;
  for (char c : hrp)
    out.push_back(static_cast<char>(static_cast<unsigned char>(c) >> 5));
  out.push_back(0);
  for (char c : hrp)
    out.push_back(static_cast<char>(c & 31));
  return out;
}

// Regroups bits; without padding, leftover bits must be fewer than `from` and zero.
std::optional<std::string> ConvertBits(std::string_view data, int from, int to, bool pad) {
  uint32_t acc = 0;
  int bits = 0;
  std::string out;
  const uint32_t maxv = (1u << to) - 1;
  for (char c : data) {
    uint32_t v = static_cast<unsigned char>(c);
    if (v >> from) return std::nullopt;
    acc = (acc << from) | v;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<char>((acc >> bits) & maxv));
    }
  }
  if (pad) {
    if (bits > 0) out.push_back(static_cast<char>((acc << (to - bits)) & maxv));
  } else if (bits >= from || ((acc << (to - bits)) & maxv) != 0) {
    return std::nullopt;
  }
  return out;
}
}  // namespace

std::string Bech32Encode(std::string_view hrp, std::string_view data) {
  std::string lower_hrp = base::AsciiLower(hrp);
  bool upper = lower_hrp != hrp;
  // An unsigned char never has bits above 8, and pad accepts any leftover, so this ConvertBits
  // call always has a value.
  std::string values = *ConvertBits(data, 8, 5, true);
  // Polymod runs over the hrp, the data and six zero values. XOR with 1 then yields the six 5-bit
  // checksum values, emitted highest first, that make the finished string's Polymod equal 1, which
  // Bech32Decode requires.
  std::string check = HrpExpand(lower_hrp) + values + std::string(6, '\0');
  uint32_t mod = Polymod(check) ^ 1;
  std::string out = lower_hrp + "1";
  for (char v : values)
    out.push_back(kCharset[static_cast<unsigned char>(v)]);
  for (int i = 0; i < 6; ++i)
    out.push_back(kCharset[(mod >> (5 * (5 - i))) & 31]);
  // If the hrp had any uppercase letter, the whole string is upper-cased, checksum included, so
  // "AGE-SECRET-KEY-" yields an all-uppercase key.
  return upper ? base::AsciiUpper(out) : out;
}

// Accepts all-lowercase or all-uppercase text. The data part is matched in lowercase, but the
// returned hrp keeps the input's case, so callers compare it in the case they expect.
base::Result<Bech32> Bech32Decode(std::string_view text) {
  auto bad = [](std::string_view why) {
    return base::Fail(base::Errorf("%w: bech32: %s", ErrInvalidKey(), why));
  };
  std::string lower = base::AsciiLower(text);
  if (lower != text && base::AsciiUpper(text) != text) return bad("mixed case");
  // rfind is used because the hrp may itself contain '1'. pos >= 1 requires a nonempty hrp, and
  // pos + 7 <= size requires at least six data characters for the checksum.
  size_t pos = text.rfind('1');
  if (pos == std::string_view::npos || pos < 1 || pos + 7 > text.size()) {
    return bad("separator '1' at invalid position");
  }
  for (char c : text.substr(0, pos)) {
    if (c < 33 || c > 126) return bad("invalid character in human-readable part");
  }
  std::string values;
  for (char c : std::string_view(lower).substr(pos + 1)) {
    size_t d = kCharset.find(c);
    if (d == std::string_view::npos) return bad("invalid character in data part");
    values.push_back(static_cast<char>(d));
  }
  std::string lower_hrp = lower.substr(0, pos);
  if (Polymod(HrpExpand(lower_hrp) + values) != 1) return bad("invalid checksum");
  // The last six values are the checksum and are dropped before regrouping to bytes.
  auto data = ConvertBits(std::string_view(values).substr(0, values.size() - 6), 5, 8, false);
  if (!data) return bad("invalid padding");
  return Bech32{std::string(text.substr(0, pos)), std::move(*data)};
}

}  // namespace age::detail
