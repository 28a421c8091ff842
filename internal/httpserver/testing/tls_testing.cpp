// Self-signed certificates made with OpenSSL for tests.
#include "httpserver/testing/tls_testing.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/encoding.h"

namespace httpserver::testing {

namespace {

// Copies what the memory BIO holds; the BIO still owns its buffer.
std::string BioString(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

base::Error Fail(const char* what) {
  return base::New(std::string("tls_testing: ") + what);
}

}  // namespace

base::Result<TestTLS> MakeTestTLS(bool tls13_only) {
  // Every object allocated here is owned by a smart pointer, so each early error return frees what
  // was made so far.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return base::Fail(Fail("key"));
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // X.509 versions count from zero, so 2 makes a version 3 certificate, which the subjectAltName
  // extension needs.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour back to 30 days ahead, so a small clock difference between client and
  // server does not reject it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // The issuer is the subject itself, which makes the certificate self-signed; it is then signed
  // with its own key.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* ext =
      X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  if (!ext) return base::Fail(Fail("extension"));
  X509_add_ext(cert.get(), ext, -1);
  X509_EXTENSION_free(ext);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return base::Fail(Fail("sign"));

  TestTLS out;
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(cb.get(), cert.get());
  out.cert_pem = BioString(cb.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = BioString(kb.get());

  unsigned char* der = nullptr;
  // Hashes the DER SubjectPublicKeyInfo and base64-encodes the SHA-256, giving the "sha256//..."
  // form that curl's --pinnedpubkey takes.
  int len = i2d_PUBKEY(key.get(), &der);
  if (len <= 0) return base::Fail(Fail("spki"));
  std::string spki(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  auto digest = base::Sha256Of(spki);
  out.pin = "sha256//" + base::Base64Encode(std::string_view(
                             reinterpret_cast<const char*>(digest.data()), digest.size()));

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return base::Fail(Fail("context"));
  // Wrapped at once so the context is freed on the error return below, and otherwise when the last
  // holder of ctx lets go.
  out.ctx = std::shared_ptr<SSL_CTX>(ctx, SSL_CTX_free);
  // The minimum version decides which clients connect: TLS 1.3 only, or TLS 1.2 and above.
  SSL_CTX_set_min_proto_version(ctx, tls13_only ? TLS1_3_VERSION : TLS1_2_VERSION);
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    return base::Fail(Fail("certificate"));
  }
  return out;
}

}  // namespace httpserver::testing
