// The self-signed server certificate and the TLS 1.3 server settings.
#include "crypto/tls.h"

#include <openssl/bn.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/encoding.h"
#include "base/format.h"
#include "crypto/detail/pkey.h"
#include "i18n/i18n.h"

namespace crypto {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Owns the parsed leaf; X509_free runs when the last holder drops it.
std::shared_ptr<x509_st> ShareX509(X509* x) {
  return std::shared_ptr<x509_st>(x, [](x509_st* c) { X509_free(c); });
}

base::Error CreateFailed(std::string_view what) {
  return i18n::Errorf("crypto: création du certificat : %w", base::New(what));
}

// Builds an extension from its text form, with the certificate as both subject and issuer as a
// self-signed certificate needs, then appends it.
bool AddExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A uniformly random serial in [0, 2^127).
bool SetRandomSerial(X509* x) {
  unsigned char b[16];
  base::RandomBytes(b);
  // Clearing the top bit of the first of 16 big-endian bytes keeps the value below 2^127.
  b[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(b, sizeof b, nullptr);
  if (!bn) return false;
  bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
  BN_free(bn);
  return ok;
}

}  // namespace

// Builds a version 3 certificate signed by its own key, with subject and issuer both set to the
// agent's name. It encodes the certificate to DER, then parses that DER back so the leaf object
// matches the bytes in chain exactly.
base::Result<TLSCertificate> SelfSignedCert(const AgentKeys& keys, base::Time now) {
  X509Ptr x(X509_new());
  if (!x || !X509_set_version(x.get(), X509_VERSION_3)) return base::Fail(CreateFailed("X509_new"));
  if (!SetRandomSerial(x.get())) return base::Fail(base::New("crypto: serial number"));
  std::string cn = "QuillBrook agent " + keys.AgentID();
  X509_NAME* name = X509_get_subject_name(x.get());
  if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) ||
      !X509_set_issuer_name(x.get(), name)) {
    return base::Fail(CreateFailed("subject"));
  }
  const time_t t = static_cast<time_t>(now.Unix());
  // Valid from 3600 seconds before now to 3650 days after it. For example, now = 1,000,000 gives
  // 996,400 and 1,000,000 + 315,360,000 = 316,360,000.
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), t - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), t + 3650LL * 24 * 3600)) {
    return base::Fail(CreateFailed("validity"));
  }
  if (!X509_set_pubkey(x.get(), keys.TLS()) ||
      !AddExt(x.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExt(x.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExt(x.get(), NID_basic_constraints, "critical,CA:FALSE")) {
    return base::Fail(CreateFailed("extensions"));
  }
  if (X509_sign(x.get(), keys.TLS(), EVP_sha256()) <= 0)
    return base::Fail(CreateFailed("signature"));

  unsigned char* der = nullptr;
  int n = i2d_X509(x.get(), &der);
  if (n <= 0) return base::Fail(CreateFailed("encoding"));
  std::string encoded(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  const auto* p = reinterpret_cast<const unsigned char*>(encoded.data());
  X509* parsed = d2i_X509(nullptr, &p, static_cast<long>(encoded.size()));
  if (!parsed) return base::Fail(base::New("crypto: the new certificate does not parse"));

  TLSCertificate cert;
  cert.chain.push_back(std::move(encoded));
  // SharePkey frees the key on release, so the key gets an extra reference first. The certificate
  // then owns its own reference, and the AgentKeys record keeps its one.
  EVP_PKEY_up_ref(keys.TLS());
  cert.key = detail::SharePkey(keys.TLS());
  cert.leaf = ShareX509(parsed);
  return cert;
}

// Accepts only TLS 1.3 and checks that the private key matches the certificate's public key before
// returning the settings.
base::Result<std::shared_ptr<ssl_ctx_st>> ServerTLSConfig(const TLSCertificate& cert) {
  std::shared_ptr<ssl_ctx_st> ctx(SSL_CTX_new(TLS_server_method()),
                                  [](ssl_ctx_st* c) { SSL_CTX_free(c); });
  if (!ctx) return base::Fail(base::New("crypto: SSL_CTX_new failed"));
  // Both the leaf and the key must be present, or no settings are made.
  if (!cert.leaf || !cert.key) return base::Fail(base::New("crypto: incomplete certificate"));
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx.get(), cert.leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), cert.key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return base::Fail(base::New("crypto: the certificate and key do not make TLS settings"));
  }
  return ctx;
}

}  // namespace crypto
