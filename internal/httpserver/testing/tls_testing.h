// Self-signed TLS settings for tests of servers built on httpserver.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

struct ssl_ctx_st;

namespace httpserver::testing {

struct TestTLS {
  std::shared_ptr<ssl_ctx_st> ctx;  // server settings holding the certificate and key
  std::string cert_pem;             // for a client's trust store (curl --cacert)
  std::string key_pem;
  std::string pin;  // "sha256//<base64 of the key's SPKI digest>" for curl
};

// A fresh P-256 key and a certificate for "localhost", 127.0.0.1 and ::1. With
// tls13_only the context refuses every version below TLS 1.3.
base::Result<TestTLS> MakeTestTLS(bool tls13_only = true);

}  // namespace httpserver::testing
