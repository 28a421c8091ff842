// Only local peers reach the phone API: inside a network namespace of the test's own,
// with private, shared and public addresses on its loopback, peers outside the local
// ranges are closed before TLS and logged, and an IPv4 peer seen on a dual-stack
// socket as ::ffff:192.168.1.20 is served.
#include <gtest/gtest.h>

#include <thread>

#include "httpserver/server.h"
#include "httpserver/testing/raw_client.h"
#include "lan/netns_test_util.h"
#include "lan/server_fixture.h"

namespace lan {
namespace {

using namespace std::chrono_literals;

TEST_F(ApiTest, RefusesPeersOutsideTheLocalNetwork) {
  QB_REQUIRE_PROGRAM("ip");
  QB_REQUIRE_PROGRAM("nsenter");
  QB_REQUIRE_PROGRAM("curl");
  auto ns = netns::NetNs::Make();
  if (!ns) GTEST_SKIP() << "no network namespace: " << ns.error().text();
  for (const char* addr : {"192.168.1.20/32", "100.64.0.1/32", "203.0.113.5/32"}) {
    ASSERT_TRUE((*ns)->Ip({"addr", "add", addr, "dev", "lo"}));
  }
  ASSERT_TRUE((*ns)->Ip({"-6", "addr", "add", "2001:db8::5/128", "dev", "lo", "nodad"}));
  ASSERT_TRUE((*ns)->WaitRouted6("2001:db8::5"));

  // The listener and the raw peers live in the namespace; the server thread need not.
  std::optional<httpserver::Listener> listener;
  std::thread([&] {
    if ((*ns)->Enter()) {
      auto l = httpserver::ListenTCP("", 0);
      if (l) listener.emplace(std::move(*l));
    }
  }).join();
  ASSERT_TRUE(listener);
  const int port = listener->port;
  Serving srv(server(), std::move(listener->fd), port);

  std::vector<std::string> failures;
  std::thread([&] {
    if (!(*ns)->Enter()) return failures.push_back("cannot enter");
    for (const char* addr : {"100.64.0.1", "203.0.113.5", "2001:db8::5"}) {
      // From the address to itself: the packets stay on the namespace's loopback.
      auto conn = httpserver::testing::RawConn::Dial(addr, port, addr);
      if (!conn) {
        failures.push_back(std::string("cannot connect from ") + addr);
        continue;
      }
      // A TLS hello that would be answered if the peer were admitted.
      conn->Send(std::string("\x16\x03\x01\x00\x05hello", 10));
      if (!conn->WaitClosed(30s) || !conn->received().empty()) {
        failures.push_back(std::string("admitted ") + addr);
      }
    }
  }).join();
  EXPECT_TRUE(failures.empty()) << testing::PrintToString(failures);

  auto res = (*ns)->Run({"curl", "-sS", "-k", "--tlsv1.3", "--interface", "192.168.1.20", "-o",
                         "/dev/null", "-w", "%{http_code}",
                         "https://192.168.1.20:" + std::to_string(port) + "/v1/info"});
  EXPECT_EQ(res.out, "401") << res.err;

  std::vector<std::string> refused;
  for (auto& rec : log_->With("connexion refusée : hors du réseau local")) {
    EXPECT_EQ(rec.level, logging::Level::kWarn);
    refused.push_back(rec.attrs["adresse"]);
  }
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_TRUE(refused[0].starts_with("100.64.0.1:")) << refused[0];
  EXPECT_TRUE(refused[1].starts_with("203.0.113.5:")) << refused[1];
  EXPECT_TRUE(refused[2].starts_with("[2001:db8::5]:")) << refused[2];
  EXPECT_TRUE(srv.Stop());
}

}  // namespace
}  // namespace lan
