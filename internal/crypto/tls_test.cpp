// The self-signed certificate as openssl reads it, its pin, and a TLS server built on
// the settings: openssl s_client connects with TLS 1.3 and is refused with TLS 1.2.
#include "crypto/tls.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/file.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "crypto/testkeys_test.h"
#include "testutil/testutil.h"

namespace {

using crypto::testing::Keys;

base::Time At(std::string_view rfc3339) {
  return *base::Time::ParseRFC3339(rfc3339);
}

// Runs `openssl <args>` over a DER certificate written to a temporary file.
testutil::RunResult OpenSSLOnCert(const crypto::TLSCertificate& cert, const std::string& script) {
  base::TempDir dir;
  EXPECT_TRUE(base::WriteFile(dir.Join("cert.der"), cert.chain.at(0)).has_value());
  return testutil::Shell("cd " + dir.path() + " && " + script);
}

TEST(Certificate, FieldsAsOpenSSLShowsThem) {
  QB_REQUIRE_PROGRAM("openssl");
  auto keys = Keys();
  auto cert = crypto::SelfSignedCert(*keys, At("2024-03-10T12:00:00Z"));
  ASSERT_TRUE(cert.has_value()) << cert.error().text();
  ASSERT_EQ(cert->chain.size(), 1u);
  auto r = OpenSSLOnCert(*cert, "openssl x509 -inform DER -in cert.der -noout -text");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string& t = r.out;
  std::string cn = "CN = QuillBrook agent " + keys->AgentID();
  for (const std::string& want : {
           std::string("Version: 3 (0x2)"),
           std::string("Signature Algorithm: ecdsa-with-SHA256"),
           "Issuer: " + cn + "\n",
           "Subject: " + cn + "\n",
           std::string("Not Before: Mar 10 11:00:00 2024 GMT"),
           std::string("Not After : Mar  8 12:00:00 2034 GMT"),
           std::string("Public Key Algorithm: id-ecPublicKey"),
           std::string("NIST CURVE: P-256"),
           std::string("X509v3 Key Usage: critical\n                Digital Signature\n"),
           std::string(
               "X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n"),
           std::string("X509v3 Basic Constraints: critical\n                CA:FALSE\n"),
       }) {
    EXPECT_NE(t.find(want), std::string::npos) << "missing: " << want << "\n" << t;
  }
  // Exactly those three extensions: no alternative names, no key identifiers.
  size_t count = 0;
  for (size_t at = t.find("X509v3 "); at != std::string::npos; at = t.find("X509v3 ", at + 1))
    ++count;
  EXPECT_EQ(count, 4u) << t;  // "X509v3 extensions:" and the three
  EXPECT_EQ(t.find("Alternative Name"), std::string::npos);
}

TEST(Certificate, PinMatchesOpenSSLAndSurvivesNewCertificates) {
  QB_REQUIRE_PROGRAM("openssl");
  QB_REQUIRE_PROGRAM("sha256sum");
  auto keys = Keys();
  auto a = crypto::SelfSignedCert(*keys, At("2024-03-10T12:00:00Z"));
  auto b = crypto::SelfSignedCert(*keys, At("2025-01-01T00:00:00Z"));
  ASSERT_TRUE(a.has_value() && b.has_value());
  for (const auto* c : {&*a, &*b}) {
    auto r = OpenSSLOnCert(*c,
                           "openssl x509 -inform DER -in cert.der -pubkey -noout | "
                           "openssl pkey -pubin -outform DER | sha256sum");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(base::Fields(r.out).at(0), keys->SPKISHA256());
  }
  EXPECT_NE(a->chain[0], b->chain[0]);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a->leaf.get()),
                             X509_get0_serialNumber(b->leaf.get())),
            0);
  EXPECT_NE(
      ASN1_TIME_compare(X509_get0_notBefore(a->leaf.get()), X509_get0_notBefore(b->leaf.get())), 0);
}

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void CloseSocket(Socket s) {
  closesocket(s);
}
// Closing the listener is what wakes a blocked accept() there.
void WakeAccept(Socket& s) {
  closesocket(s);
  s = kNoSocket;
}
const bool kWinsock = [] {
  WSADATA d;
  return WSAStartup(MAKEWORD(2, 2), &d) == 0;
}();
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void CloseSocket(Socket s) {
  close(s);
}
void WakeAccept(Socket& s) {
  shutdown(s, SHUT_RDWR);
}
#endif

// A blocking TLS server on 127.0.0.1: accepts connections until stopped and answers
// "hello" to each client that completes a handshake.
class TinyServer {
 public:
  explicit TinyServer(std::shared_ptr<ssl_ctx_st> ctx) : ctx_(std::move(ctx)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listen failed";
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, listener = fd_] { Serve(listener); });
  }
  ~TinyServer() {
    WakeAccept(fd_);
    thread_.join();
    if (fd_ != kNoSocket) CloseSocket(fd_);
  }
  int port() const { return port_; }

 private:
  void Serve(Socket listener) {
    while (true) {
      Socket c = accept(listener, nullptr, nullptr);
      if (c == kNoSocket) return;
      SSL* ssl = SSL_new(ctx_.get());
      SSL_set_fd(ssl, static_cast<int>(c));
      if (SSL_accept(ssl) == 1) {
        SSL_write(ssl, "hello\n", 6);
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      CloseSocket(c);
    }
  }
  std::shared_ptr<ssl_ctx_st> ctx_;
  Socket fd_ = kNoSocket;
  int port_ = 0;
  std::thread thread_;
};

TEST(ServerTLS, AcceptsTLS13AndRefusesTLS12) {
  QB_REQUIRE_PROGRAM("openssl");
  auto keys = Keys();
  auto cert = crypto::SelfSignedCert(*keys, base::Time::Now());
  ASSERT_TRUE(cert.has_value());
  auto ctx = crypto::ServerTLSConfig(*cert);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().text();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->get()), TLS1_3_VERSION);
  TinyServer server(*ctx);
  std::string addr = "127.0.0.1:" + std::to_string(server.port());

  auto ok =
      testutil::Run({"openssl", "s_client", "-connect", addr, "-tls1_3", "-showcerts", "-ign_eof"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_NE(ok.out.find("TLSv1.3"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("QuillBrook agent " + keys->AgentID()), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("hello"), std::string::npos) << ok.out;

  // The client checks nothing but the pin: the presented key hashes to SPKISHA256.
  base::TempDir dir;
  ASSERT_TRUE(base::WriteFile(dir.Join("chain.pem"), ok.out).has_value());
  auto pin = testutil::Shell("openssl x509 -in " + dir.Join("chain.pem") +
                             " -pubkey -noout | openssl pkey -pubin -outform DER | sha256sum");
  EXPECT_EQ(base::Fields(pin.out).at(0), keys->SPKISHA256());

  auto old = testutil::Run({"openssl", "s_client", "-connect", addr, "-tls1_2"});
  EXPECT_NE(old.exit_code, 0) << old.out;
  EXPECT_EQ(old.out.find("hello"), std::string::npos);
}

TEST(ServerTLS, RefusesIncompleteCertificate) {
  crypto::TLSCertificate empty;
  EXPECT_FALSE(crypto::ServerTLSConfig(empty).has_value());
}

}  // namespace
