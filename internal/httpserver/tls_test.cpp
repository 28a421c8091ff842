// TLS from an in-memory context against curl and openssl s_client.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/file.h"
#include "httpserver/server.h"
#include "httpserver/testing/raw_client.h"
#include "httpserver/testing/server_testing.h"
#include "httpserver/testing/tls_testing.h"
#include "testutil/testutil.h"

namespace httpserver {
namespace {

using namespace std::chrono_literals;

// Answers the body's size and digest, then as many bytes as the query "n" asks.
void Handler(ResponseWriter& w, Request& r) {
  auto d = testing::Digest(r.body());
  if (!d) return Error(w, d.error().text(), 500);
  w.header().Set("X-Digest", std::to_string(d->size) + " " + d->sha256);
  w.header().Set("X-Tls", r.tls ? "yes" : "no");
  int64_t want = std::atoll(r.QueryValue("n").c_str());
  std::string block(65536, 'q');
  for (int64_t sent = 0; sent < want; sent += static_cast<int64_t>(block.size())) {
    if (!w.Write(std::string_view(block).substr(0, std::min<int64_t>(want - sent, 65536)))) return;
  }
}

TEST(TLSTest, CurlOverTLS13WithAPinnedKey) {
  QB_REQUIRE_PROGRAM("curl");
  auto tls = testing::MakeTestTLS();
  ASSERT_TRUE(tls);
  ServerOptions opts;
  opts.tls = tls->ctx;
  testing::TestServer srv(Handler, opts);
  ASSERT_TRUE(srv.ok());
  base::TempDir dir;
  std::string ca = dir.Join("ca.pem");
  std::string body = dir.Join("body");
  ASSERT_TRUE(base::WriteFile(ca, tls->cert_pem));
  std::string data = base::RandomString(2 << 20);

  // A chunked upload from stdin and a 5 MiB chunked download on one connection.
  auto res = testutil::Run(
      {"curl", "-sS", "--http1.1", "--tlsv1.3", "--cacert", ca, "--pinnedpubkey", tls->pin, "-D",
       "-", "-o", body, "-T", "-", srv.URL("/up?n=5242880"), "-w", "%{ssl_verify_result}"},
      data);
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_NE(res.out.find("X-Digest: " + std::to_string(data.size()) + " " + base::Sha256Hex(data)),
            std::string::npos)
      << res.out;
  EXPECT_NE(res.out.find("X-Tls: yes"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find("Transfer-Encoding: chunked"), std::string::npos) << res.out;
  auto got = base::ReadFile(body);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 5242880u);

  // Another key's pin: curl refuses the server.
  auto other = testing::MakeTestTLS();
  ASSERT_TRUE(other);
  res =
      testutil::Run({"curl", "-sS", "--http1.1", "-k", "--pinnedpubkey", other->pin, srv.URL("/")});
  EXPECT_EQ(res.exit_code, 90) << res.err;  // CURLE_SSL_PINNEDPUBKEYNOTMATCH
}

TEST(TLSTest, OnlyTheVersionsTheContextAllows) {
  QB_REQUIRE_PROGRAM("openssl");
  struct Case {
    bool tls13_only;
    const char* flag;
    bool connects;
  } cases[] = {
      {true, "-tls1_2", false},
      {true, "-tls1_3", true},
      {false, "-tls1_2", true},
  };
  for (const auto& c : cases) {
    auto tls = testing::MakeTestTLS(c.tls13_only);
    ASSERT_TRUE(tls);
    ServerOptions opts;
    opts.tls = tls->ctx;
    testing::TestServer srv(Handler, opts);
    ASSERT_TRUE(srv.ok());
    auto res =
        testutil::Run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(srv.port()),
                       c.flag, "-brief", "-ign_eof"},
                      "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(res.exit_code == 0, c.connects) << c.flag << "\n" << res.out << res.err;
    if (c.connects) {
      EXPECT_NE(res.out.find("HTTP/1.1 200 OK"), std::string::npos) << res.out << res.err;
    } else {
      EXPECT_EQ(res.out.find("HTTP/1.1"), std::string::npos) << res.out;
    }
  }
}

TEST(TLSTest, HandshakeDeadline) {
  auto tls = testing::MakeTestTLS();
  ASSERT_TRUE(tls);
  ServerOptions opts;
  opts.tls = tls->ctx;
  opts.header_timeout = 200ms;
  testing::TestServer srv(Handler, opts);
  ASSERT_TRUE(srv.ok());
  // A peer that opens a connection and says nothing never holds it.
  auto conn = testing::RawConn::Dial("127.0.0.1", srv.port());
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->WaitClosed());
  EXPECT_EQ(conn->received(), "");
  // Plain HTTP on the TLS port is no request: the handshake fails and the server
  // sends nothing it could be mistaken for.
  auto plain = testing::RawConn::Dial("127.0.0.1", srv.port());
  ASSERT_TRUE(plain);
  plain->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(plain->WaitClosed());
  EXPECT_EQ(plain->received().find("HTTP/1.1"), std::string::npos);
}

}  // namespace
}  // namespace httpserver
