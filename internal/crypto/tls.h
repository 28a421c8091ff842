// The agent's self-signed server certificate, made anew at every start, and the TLS
// server settings that present it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "crypto/keys.h"

struct ssl_ctx_st;   // OpenSSL's SSL_CTX
struct x509_st;      // OpenSSL's X509
struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace crypto {

struct TLSCertificate {
  std::vector<std::string> chain;    // DER certificates: the one self-signed certificate
  std::shared_ptr<evp_pkey_st> key;  // the TLS private key
  std::shared_ptr<x509_st> leaf;     // the certificate, parsed back from its DER
};

// A certificate for the key set's TLS key: common name "QuillBrook agent <id>" as
// subject and issuer, valid from now - 1 hour to now + 3650 days, digital signature
// and server authentication only, not a CA, a random 127-bit serial.
base::Result<TLSCertificate> SelfSignedCert(const AgentKeys& keys, base::Time now);

// Server settings presenting that one certificate, TLS 1.3 and later only, everything
// else at OpenSSL's defaults. The pointer holds one reference to the SSL_CTX; a user
// that hands it to something taking ownership (asio::ssl::context) must add its own
// with SSL_CTX_up_ref.
base::Result<std::shared_ptr<ssl_ctx_st>> ServerTLSConfig(const TLSCertificate& cert);

}  // namespace crypto
