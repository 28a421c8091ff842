// Local-only admission end to end: inside a network namespace of its own, with
// private, shared and public addresses on its loopback, the server refuses every
// peer outside the local ranges before a byte is exchanged, and logs it.
//
// The test binary runs itself again under `unshare -rn`; that child process sets up
// the addresses, runs the checks and reports through its exit code and output.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>

#include "httpserver/addr.h"
#include "httpserver/testing/raw_client.h"
#include "httpserver/testing/server_testing.h"
#include "logging/logging.h"
#include "testutil/testutil.h"

namespace httpserver {
namespace {

constexpr const char* kChildEnv = "QB_HTTPSERVER_NETNS_CHILD";

class LockedWriter final : public base::Writer {
 public:
  base::Result<void> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    s_.append(data);
    return {};
  }
  std::string str() {
    std::lock_guard lock(mu_);
    return s_;
  }

 private:
  std::mutex mu_;
  std::string s_;
};

// Runs inside the namespace; returns the failures, one per line.
std::string ChildChecks() {
  std::string failures;
  auto fail = [&](const std::string& f) { failures += f + "\n"; };
  const std::vector<std::vector<std::string>> setup = {
      {"ip", "link", "set", "lo", "up"},
      {"ip", "addr", "add", "192.168.1.20/32", "dev", "lo"},
      {"ip", "addr", "add", "100.64.0.1/32", "dev", "lo"},
      {"ip", "addr", "add", "203.0.113.5/32", "dev", "lo"},
      {"ip", "-6", "addr", "add", "2001:db8::5/128", "dev", "lo", "nodad"},
      {"ip", "-6", "addr", "add", "fd00::5/128", "dev", "lo", "nodad"},
  };
  for (const auto& argv : setup) {
    auto r = testutil::Run(argv);
    if (r.exit_code != 0) return "setup failed: " + r.err;
  }

  auto log_out = std::make_shared<LockedWriter>();
  logging::Logger log(logging::Text(log_out, logging::Level::kDebug));
  ServerOptions opts;
  opts.accept_peer = LocalOnly(LogRejected(log));
  opts.logger = log;
  // "" listens on IPv6 and IPv4 together: IPv4 peers arrive as ::ffff:a.b.c.d.
  testing::TestServer srv([](ResponseWriter& w, Request& r) { (void)w.Write(r.remote_addr); }, opts,
                          "");
  if (!srv.ok()) return "listen failed";
  struct Case {
    const char* addr;
    bool admitted;
  } cases[] = {
      {"127.0.0.1", true}, {"192.168.1.20", true}, {"100.64.0.1", false},  {"203.0.113.5", false},
      {"::1", true},       {"fd00::5", true},      {"2001:db8::5", false},
  };
  for (const auto& c : cases) {
    // From the address to itself: the packets never leave the namespace's loopback.
    // The kernel routes a new IPv6 address a moment after adding it, from a work queue
    // of its own, so that a busy machine may still find no route to it at first.
    std::optional<testing::RawConn> conn;
    int err = 0;
    testutil::WaitFor([&] {
      conn = testing::RawConn::Dial(c.addr, srv.port(), c.addr);
      err = conn ? 0 : errno;
      return err != ENETUNREACH && err != EADDRNOTAVAIL;
    });
    if (!conn) {
      fail(std::string("cannot connect from ") + c.addr + ": " + std::strerror(err));
      continue;
    }
    conn->Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    conn->WaitClosed();
    const std::string& got = conn->received();
    std::string ip = c.addr;
    bool v6 = ip.find(':') != std::string::npos;
    std::string shown = v6 ? "[" + ip + "]:" : ip + ":";
    if (c.admitted) {
      if (got.find("HTTP/1.1 200 OK") == std::string::npos ||
          got.find("\r\n\r\n" + shown) == std::string::npos) {
        fail(std::string(c.addr) + " not served: " + got);
      }
    } else {
      if (!got.empty()) fail(std::string(c.addr) + " got bytes: " + got);
      std::string line = "adresse=" + shown;
      if (!testutil::WaitFor([&] {
            std::string logged = log_out->str();
            return logged.find("connexion refusée : hors du réseau local") != std::string::npos &&
                   logged.find(line) != std::string::npos;
          })) {
        fail(std::string(c.addr) + " refusal not logged: " + log_out->str());
      }
    }
  }
  return failures;
}

// The child's whole run happens before the test framework starts.
const int kChild = [] {
  if (!std::getenv(kChildEnv)) return 0;
  std::string failures = ChildChecks();
  std::cout << (failures.empty() ? "ok\n" : failures) << std::flush;
  std::_Exit(failures.empty() ? 0 : 1);
}();

TEST(NetnsTest, PeersOutsideTheLocalRangesAreRefused) {
  QB_REQUIRE_PROGRAM("unshare");
  QB_REQUIRE_PROGRAM("ip");
  if (testutil::Run({"unshare", "-rn", "true"}).exit_code != 0) {
    GTEST_SKIP() << "network namespaces cannot be made here (unshare -rn failed)";
  }
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  auto res = testutil::Run({"unshare", "-rn", self}, "", {std::string(kChildEnv) + "=1"});
  EXPECT_EQ(res.exit_code, 0) << res.out << res.err;
  EXPECT_EQ(res.out, "ok\n") << res.err;
}

}  // namespace
}  // namespace httpserver
