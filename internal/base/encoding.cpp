/*
 * Turns bytes into lower-case hex and three base64 dialects and back, fills buffers from the
 * system's secure random source, and computes SHA-256 and HMAC-SHA-256 over OpenSSL. Every base64
 * entry point goes through one encoder and one strict decoder, which take the alphabet and the
 * padding rule as arguments. HMAC has three paths: a process-wide MAC context set up once and
 * duplicated per call, the one-shot HMAC() as fallback, and HmacSha256Key. HmacSha256Key keeps two
 * digest states already fed the padded key and copies them per message, falling back to HmacSha256
 * with its stored key when those states are missing or a step fails.
 */
#include "base/encoding.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#ifdef _WIN32
#include <windows.h>
// windows.h first
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

namespace base {

namespace {
// Sentinels built once on first use, so every failure of one kind returns the same Error identity
// and callers can match it with Is.
const Error& ErrHex() {
  static const Error e = New("encoding/hex: invalid byte");
  return e;
}
const Error& ErrBase64() {
  static const Error e = New("illegal base64 data");
  return e;
}
const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs each 3 input bytes into a 24-bit value and writes four 6-bit indices, high bits first. For
// "ab" the tail has rest 2: v = 0x616200, giving indices 24, 22 and 8, so "YWI", plus one '=' when
// padding.
std::string Encode64(std::string_view in, const char* alpha, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  // One leftover byte gives 12 bits, written as two characters; two leftover bytes give 18 bits,
  // written as three. The unused low bits stay zero, which the decoder requires.
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Strict decoding: no white space, canonical trailing bits, padding exactly as asked.
Result<std::string> Decode64(std::string_view in, const char* alpha, bool pad) {
  // Reverse lookup: characters outside the alphabet, '=' included, stay -1, so any such character
  // still present in the loop below fails.
  int8_t table[256];
  for (auto& t : table)
    t = -1;
  for (int k = 0; k < 64; ++k)
    table[static_cast<unsigned char>(alpha[k])] = static_cast<int8_t>(k);
  // With padding the text must be whole 4-character groups; at most two trailing '=' are stripped,
  // and a third one left at the end is refused.
  if (pad) {
    if (in.size() % 4 != 0) return Fail(ErrBase64());
    size_t p = 0;
    while (p < 2 && !in.empty() && in[in.size() - 1 - p] == '=')
      ++p;
    in = in.substr(0, in.size() - p);
    if (!in.empty() && in.back() == '=') return Fail(ErrBase64());
  }
  // One character in the last group carries only 6 bits, too few for a byte; 2 or 3 characters
  // give 1 or 2 bytes.
  if (in.size() % 4 == 1) return Fail(ErrBase64());
  std::string out;
  out.reserve(in.size() * 3 / 4);
  // acc gathers 6 bits per character and a byte is written whenever at least 8 are pending; bits
  // stays below 8 after each step, so only acc's low 14 bits are ever read and bits shifted out of
  // the top do not matter.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return Fail(ErrBase64());
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Fail(ErrBase64());
  return out;
}
}  // namespace

std::string HexEncode(std::string_view bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

// Accepts either case of hex digits; an odd length or any non-hex character fails with the same
// sentinel.
Result<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2) return Fail(ErrHex());
  std::string out;
  out.reserve(hex.size() / 2);
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return Fail(ErrHex());
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string Base64Encode(std::string_view b) {
  return Encode64(b, kStd, true);
}
Result<std::string> Base64Decode(std::string_view t) {
  return Decode64(t, kStd, true);
}
std::string Base64RawEncode(std::string_view b) {
  return Encode64(b, kStd, false);
}
Result<std::string> Base64RawDecode(std::string_view t) {
  return Decode64(t, kStd, false);
}
std::string Base64URLEncode(std::string_view b) {
  return Encode64(b, kURL, false);
}
Result<std::string> Base64URLDecode(std::string_view t) {
  return Decode64(t, kURL, false);
}

// Loops until the whole span is filled, since one call may deliver fewer bytes than asked; any
// other failure aborts the process instead of returning with unfilled bytes.
void RandomBytes(std::span<unsigned char> out) {
#ifdef _WIN32
  for (size_t got = 0; got < out.size();) {
    // Each request is capped at 2^30 bytes so the count fits the ULONG parameter.
    ULONG n = static_cast<ULONG>(std::min<size_t>(out.size() - got, 1u << 30));
    if (BCryptGenRandom(nullptr, out.data() + got, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
      std::abort();  // no secure randomness: nothing safe can go on
    }
    got += n;
  }
#else
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no secure randomness: nothing safe can go on
    }
    got += static_cast<size_t>(n);
  }
#endif
}

std::string RandomString(size_t n) {
  std::string s(n, '\0');
  RandomBytes(std::span<unsigned char>(reinterpret_cast<unsigned char*>(s.data()), n));
  return s;
}

std::string RandomHexToken(size_t nbytes) {
  return HexEncode(RandomString(nbytes));
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

// A context that cannot be made or initialized aborts, so every constructed object starts with a
// ready digest state.
Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::string_view data) {
  EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

Sha256Digest Sha256::Final() {
  Sha256Digest d{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx, d.data(), &n);
  // Re-initializing after finishing leaves the object ready for a new message, so one Sha256 can
  // produce several independent digests in turn.
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
  return d;
}

std::string Sha256::FinalHex() {
  auto d = Final();
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Sha256Digest Sha256Of(std::string_view data) {
  Sha256Digest d{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

std::string Sha256Hex(std::string_view data) {
  auto d = Sha256Of(data);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

namespace {

// HMAC() looks the algorithm up on every call, under locks every thread shares (a
// device token is checked on every request): a context set up once is copied.
EVP_MAC_CTX* HmacSetUp() {
  // A function-local static, so the fetch and parameter setup run once even with concurrent first
  // callers; the result is null when any step failed, and callers must then fall back.
  static EVP_MAC_CTX* const kSetUp = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (ctx && EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      ctx = nullptr;
    }
    return ctx;
  }();
  return kSetUp;
}

// A copy of `from` keyed with `key` and fed `data`: the MAC, or nullopt.
std::optional<std::string> HmacFrom(const EVP_MAC_CTX* from, std::string_view key,
                                    std::string_view data) {
  // Each call works on its own duplicate, so the shared set-up context is only read and concurrent
  // callers never write to the same state.
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(from);
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  const bool ok =
      ctx &&
      EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr) ==
          1 &&
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
      EVP_MAC_final(ctx, out, &len, sizeof out) == 1;
  EVP_MAC_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::string HmacSha256(std::string_view key, std::string_view data) {
  // An empty key or a missing set-up context skips the fast path, as does any failure inside
  // HmacFrom; all three end in the one-shot HMAC() below.
  if (EVP_MAC_CTX* setup = HmacSetUp(); setup && !key.empty()) {
    if (auto mac = HmacFrom(setup, key, data)) return *mac;
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// HMAC(K, m) = H((K ^ opad) || H((K ^ ipad) || m)): the two digests are started on
// their padded keys once, and each Sum copies them, which costs neither a look-up nor
// a MAC context per message (a device token is checked on every request).
struct HmacSha256Key::Impl {
  EVP_MD_CTX* inner = nullptr;  // null when they could not be set up: HmacSha256 instead
  EVP_MD_CTX* outer = nullptr;
  // The raw key, kept for the HmacSha256 fallback in Sum and wiped in the destructor.
  std::string key;
  ~Impl() {
    EVP_MD_CTX_free(inner);
    EVP_MD_CTX_free(outer);
    OPENSSL_cleanse(key.data(), key.size());
  }
};

// The key is brought to one 64-byte SHA-256 block: hashed to 32 bytes when longer, copied when
// not, and zero-filled after either. Each digest state is then fed one padded block, so Sum only
// has to add the message.
HmacSha256Key::HmacSha256Key(std::string_view key) : impl_(std::make_unique<Impl>()) {
  impl_->key.assign(key);
  constexpr size_t kBlock = 64;
  unsigned char k[kBlock] = {};
  if (key.size() > kBlock) {
    unsigned int n = 0;
    // If hashing a long key fails the constructor returns with inner null, and every Sum then
    // takes the fallback.
    if (EVP_Digest(key.data(), key.size(), k, &n, EVP_sha256(), nullptr) != 1) return;
  } else {
    std::copy(key.begin(), key.end(), k);
  }
  unsigned char ipad[kBlock], opad[kBlock];
  for (size_t i = 0; i < kBlock; ++i) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  EVP_MD_CTX* inner = EVP_MD_CTX_new();
  EVP_MD_CTX* outer = EVP_MD_CTX_new();
  const bool ok = inner && outer && EVP_DigestInit_ex(inner, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(inner, ipad, kBlock) == 1 &&
                  EVP_DigestInit_ex(outer, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(outer, opad, kBlock) == 1;
  // The derived key and both pads are wiped from the stack on every path past this point.
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(ipad, sizeof ipad);
  OPENSSL_cleanse(opad, sizeof opad);
  // A partly built pair is discarded, so inner and outer are either both set or both null.
  if (!ok) {
    EVP_MD_CTX_free(inner);
    EVP_MD_CTX_free(outer);
    return;
  }
  impl_->inner = inner;
  impl_->outer = outer;
}

HmacSha256Key::~HmacSha256Key() = default;

// Copies the keyed inner state, adds data and finishes the inner digest into mac, then reuses the
// same context for the outer state and finishes over those bytes, writing the result over mac.
// Only the stored states are read, so each concurrent call works on its own context.
std::string HmacSha256Key::Sum(std::string_view data) const {
  if (impl_->inner) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (ctx && EVP_MD_CTX_copy_ex(ctx.get(), impl_->inner) == 1 &&
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1 &&
        EVP_DigestFinal_ex(ctx.get(), mac, &n) == 1 &&
        EVP_MD_CTX_copy_ex(ctx.get(), impl_->outer) == 1 &&
        EVP_DigestUpdate(ctx.get(), mac, n) == 1 && EVP_DigestFinal_ex(ctx.get(), mac, &n) == 1) {
      return std::string(reinterpret_cast<char*>(mac), n);
    }
  }
  // Reached when set-up failed or any digest step above failed; the same MAC is then computed by
  // the one-shot path.
  return HmacSha256(impl_->key, data);
}

// Unequal lengths return at once, so only equal-length contents are compared in constant time.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace base
