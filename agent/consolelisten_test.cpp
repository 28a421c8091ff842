// The console's port with real peers: openssl handshakes in TLS 1.2 and 1.3, curl's
// plain HTTP sent on to HTTPS on the same port, silent connections closed after the
// first-byte deadline, peers outside the local ranges refused (in a network namespace
// of the test's own), the redirects' Host handling and the start-up failures.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "agent/consolelisten.h"
#include "agent/logrecorder_test.h"
#include "agent/runagent.h"
#include "agent/scopedenv_test.h"
#include "base/file.h"
#include "config/keys.h"
#include "crypto/keys.h"
#include "httpserver/testing/raw_client.h"
#include "lan/netns_test_util.h"
#include "testutil/testutil.h"

namespace agent {
namespace {

using httpserver::testing::RawConn;
using namespace std::chrono_literals;

// An agent's state folder and keys, and its console run on a thread until stopped.
struct consoleRun {
  // Declared before p, so the temporary folder exists when p is resolved from it: members are
  // built in declaration order.
  base::TempDir dir;
  // Dereferences the resolved paths without a check, so a failed resolve ends the test rather than
  // returning an error.
  platform::Paths p = *platform::Resolve(dir.Join("etat"));
  config::Config cfg;
  std::shared_ptr<const crypto::AgentKeys> keys;
  testing::recorder rec;
  base::Context ctx;
  base::CancelFunc cancel;
  std::thread thread;
  // Stays empty until serveConsole returns on the console thread; stop reports success only when
  // it holds a value without error.
  std::optional<base::Result<void>> result;
  // Keeps the variable unset while the run lives, and restores it when the run is destroyed.
  testing::ScopedEnv docker{"QUILLBROOK_DOCKER", std::nullopt};

  explicit consoleRun(int consolePort, std::string host = "127.0.0.1") {
    EXPECT_TRUE(p.MkdirAll());
    cfg = *config::LoadOrCreate(p.config);
    cfg.listen_host = std::move(host);
    // The console port is taken as the agent port plus two, so the agent port is set two below:
    // consoleRun(47900) saves port 47898.
    cfg.port = consolePort - 2;
    EXPECT_TRUE(config::Save(p.config, cfg));
    // Binds the keys to the configured agent id; the TLS test finds this id in the certificate's
    // subject.
    keys = (*crypto::GenerateAgentKeys())->WithAgentID(cfg.agent_id);
    // The context that stop cancels to end serveConsole.
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
  }
  // Runs serveConsole; before is called on the console's thread first.
  void start(std::function<void()> before = {}) {
    // Captures this, so the run must outlive the thread; the destructor's stop joins it first.
    thread = std::thread([this, before] {
      // Runs on the console thread itself, so per-thread state such as an entered network
      // namespace applies to the socket serveConsole makes.
      if (before) before();
      result = serveConsole(ctx, p, cfg, *keys, rec.logger(), [] {});
    });
  }
  // Safe to call more than once: cancel is repeated and join runs only while the thread is
  // joinable. It returns false if start was never called.
  bool stop() {
    cancel();
    if (thread.joinable()) thread.join();
    return result && result->has_value();
  }
  // stop runs before any member is destroyed, so the thread is joined before the keys, the context
  // and the temporary folder go away.
  ~consoleRun() { stop(); }
};

// True when a plain TCP connect succeeds, whatever happens afterwards.
bool accepts(int port) {
  return RawConn::Dial("127.0.0.1", port).has_value();
}

TEST(ConsoleListenerTest, TLSAndPlainHTTPOnOnePort) {
  QB_REQUIRE_PROGRAM("openssl");
  QB_REQUIRE_PROGRAM("curl");
  int port = testutil::FreePort();
  consoleRun c(port);
  c.start();
  // Waits for exactly one ready entry in the log before any peer connects, so the port is already
  // listening.
  ASSERT_TRUE(testutil::WaitFor([&] { return c.rec.count("console à distance prête") == 1; }));
  const std::string at = "127.0.0.1:" + std::to_string(port);
  // The ready entry's address attribute names the configured host and the chosen port.
  EXPECT_EQ(testing::recorder::attr(c.rec.with("console à distance prête")[0], "adresse"), at);

  struct tc {
    const char* flag;
    bool ok;
  } versions[] = {{"-tls1_2", true}, {"-tls1_3", true}, {"-tls1_1", false}};
  for (auto& v : versions) {
    // Security level 0 lets the OpenSSL client offer old protocol versions at all, so the TLS 1.1
    // failure comes from the console's side.
    auto r = testutil::Run(
        {"openssl", "s_client", "-connect", at, v.flag, "-cipher", "DEFAULT@SECLEVEL=0", "-brief"},
        "");
    // The brief handshake summary and errors can land on either stream, so both are searched.
    std::string all = r.out + r.err;
    if (v.ok) {
      EXPECT_EQ(r.exit_code, 0) << v.flag << ": " << all;
      // The served certificate's subject ends with the agent id set in the constructor.
      EXPECT_NE(all.find("CN = QuillBrook agent " + c.cfg.agent_id), std::string::npos) << all;
    } else {
      EXPECT_NE(r.exit_code, 0) << v.flag << ": " << all;
    }
  }

  // Plain HTTP on the same port goes on to HTTPS there, path and query kept.
  auto plain =
      testutil::Run({"curl", "-sS", "-v", "-o", "/dev/null", "http://" + at + "/photos?d=2024"});
  // With -v, curl writes the response headers to stderr, each prefixed with "< ".
  EXPECT_NE(plain.err.find("< HTTP/1.1 301"), std::string::npos) << plain.err;
  EXPECT_NE(plain.err.find("< Location: https://" + at + "/photos?d=2024"), std::string::npos)
      << plain.err;
  // Over TLS the console itself answers: the sign-in comes first.
  auto home = testutil::Run({"curl", "-sS", "-k", "-o", "/dev/null", "-w",
                             "%{http_code} %{redirect_url}", "https://" + at + "/"});
  // The -w format prints the status and the redirect target: a visit without a session gets 303 to
  // the login page.
  EXPECT_EQ(home.out, "303 https://" + at + "/login") << home.err;
  auto login = testutil::Run(
      {"curl", "-sS", "-k", "--tlsv1.2", "--tls-max", "1.2", "https://" + at + "/login"});
  EXPECT_NE(login.out.find("Fernhollow settings"), std::string::npos) << login.out << login.err;

  EXPECT_TRUE(c.stop());
  // After stop, connecting to the same port must fail.
  EXPECT_FALSE(accepts(port)) << "the port closes with the agent";
}

TEST(ConsoleListenerTest, SilentConnectionsAreClosedAfterTheDeadline) {
  auto ln = httpserver::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  int port = ln->port;
  // The splitter owns the listening socket; local peers only, with a 400 ms wait for a first byte.
  splitTLS split(std::move(ln->fd), httpserver::LocalOnly(), 400ms);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  split.start(ctx);

  auto silent = RawConn::Dial("127.0.0.1", port);
  ASSERT_TRUE(silent);
  auto t0 = std::chrono::steady_clock::now();
  // A connection that never sends is closed by the splitter. The 350 ms floor below leaves timer
  // slack under the 400 ms deadline, and nothing is ever written to it.
  EXPECT_TRUE(silent->WaitClosed(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 350ms);
  EXPECT_TRUE(silent->received().empty());

  // A TLS record goes to the TLS half, anything else to the plain half, first byte
  // still unread.
  auto hello = RawConn::Dial("127.0.0.1", port);
  auto get = RawConn::Dial("127.0.0.1", port);
  ASSERT_TRUE(hello && get);
  // The first bytes of a TLS handshake record header.
  hello->Send(std::string("\x16\x03\x01", 3));
  get->Send("GET / HTTP/1.1\r\n");
  auto tlsConn = split.tls().accept(ctx);
  auto plainConn = split.plain().accept(ctx);
  ASSERT_TRUE(tlsConn && plainConn);
  char b[8] = {};
  // MSG_WAITALL waits for all three bytes. Getting the first byte back shows the splitter looked
  // at it without consuming it.
  EXPECT_EQ(::recv(tlsConn->fd.get(), b, 3, MSG_WAITALL), 3);
  EXPECT_EQ(std::string(b, 3), std::string("\x16\x03\x01", 3));
  EXPECT_EQ(::recv(plainConn->fd.get(), b, 3, MSG_WAITALL), 3);
  EXPECT_EQ(std::string(b, 3), "GET");

  cancel();
  // Once the context is cancelled, accept on either half returns nothing, even with a context that
  // is never cancelled.
  EXPECT_FALSE(split.tls().accept(base::Context::Background())) << "halves close with ctx";
  EXPECT_FALSE(split.plain().accept(base::Context::Background()));
}

TEST(ConsoleListenerTest, RedirectHosts) {
  // Sets both the parsed host and the Host header, so the handlers see the same value whichever
  // they read.
  auto run = [](const httpserver::Handler& h, std::string host, std::string target) {
    auto r = httpserver::Request::Make("GET", target);
    r->host = host;
    r->header.Set("Host", host);
    httpserver::ResponseRecorder w;
    h(w, *r);
    // Reports the Location header for a 301 and the body otherwise, which is the error text for a
    // 400.
    return std::make_pair(w.code(), w.code() == 301 ? w.headers().Get("Location") : w.body());
  };
  struct tc {
    bool port80;
    std::string host, target;
    int code;
    std::string want;
  } cases[] = {
      {false, "host:47822", "/photos?d=2024", 301, "https://host:47822/photos?d=2024"},
      {false, "[fe80::1]:47822", "/", 301, "https://[fe80::1]:47822/"},
      {false, "", "/", 400, "invalid request\n"},
      {false, "a b:47822", "/", 400, "invalid request\n"},
      {false, "evil.test\\x", "/", 400, "invalid request\n"},
      {true, "host", "/photos?d=2024", 301, "https://host:47822/photos?d=2024"},
      {true, "host:80", "/", 301, "https://host:47822/"},
      {true, "[fe80::1]", "/a", 301, "https://[fe80::1]:47822/a"},
      {true, "[fe80::1]:80", "/a", 301, "https://[fe80::1]:47822/a"},
      {true, "user@host", "/", 400, "invalid request\n"},
      {true, "", "/", 400, "invalid request\n"},
      {true, "[fe80::1", "/", 400, "invalid request\n"},
  };
  httpserver::Handler plain = toHTTPS, eighty = toHTTPSPort(47822);
  for (auto& c : cases) {
    auto [code, got] = run(c.port80 ? eighty : plain, c.host, c.target);
    EXPECT_EQ(code, c.code) << c.host;
    EXPECT_EQ(got, c.want) << c.host;
  }
}

// Port 0 and out-of-range ports count as the default 47820; another port, or any of the three
// variables set to "1", turns port 80 off.
TEST(ConsoleListenerTest, PortEightyOnlyOnAComputerWithTheDefaultPort) {
  struct tc {
    int64_t port;
    const char* env;  // the variable set to "1", or none
    bool want;
  } cases[] = {{0, nullptr, true},
               {47820, nullptr, true},
               {70000, nullptr, true},  // out of range: the default port
               {47830, nullptr, false},
               {47820, "QUILLBROOK_DOCKER", false},
               {47820, "QUILLBROOK_QNAP", false},
               {47820, "QUILLBROOK_DSM", false}};
  // Clears all three variables first, so the caller's environment can't change a case.
  testing::ScopedEnv d("QUILLBROOK_DOCKER", std::nullopt), q("QUILLBROOK_QNAP", std::nullopt),
      s("QUILLBROOK_DSM", std::nullopt);
  for (auto& c : cases) {
    // Destroyed at the end of each iteration, so at most one variable is set in any case.
    std::optional<testing::ScopedEnv> on;
    if (c.env) on.emplace(c.env, "1");
    config::Config cfg;
    cfg.port = c.port;
    EXPECT_EQ(consoleWantsPort80(cfg), c.want) << c.port << " " << (c.env ? c.env : "");
  }
}

TEST(ConsoleListenerTest, StartFailuresAreReturned) {
  // A console port past 65535 (agent port 65534).
  {
    // Console port 65536 means agent port 65534; serveConsole returns the range error itself
    // without listening.
    consoleRun c(65536);
    c.start();
    // serveConsole returns on its own after a start failure, so the thread is joined directly; the
    // destructor's stop then skips the join.
    c.thread.join();
    ASSERT_TRUE(c.result);
    ASSERT_FALSE(c.result->has_value());
    EXPECT_EQ(c.result->error().text(), "console à distance : port 65536 hors limites");
  }
  // A port already taken.
  auto taken = httpserver::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  consoleRun c(taken->port);
  c.start();
  c.thread.join();
  ASSERT_TRUE(c.result);
  EXPECT_FALSE(c.result->has_value());
  // A failed start never logs the ready entry.
  EXPECT_EQ(c.rec.count("console à distance prête"), 0u);
  // The run loop's task set includes the console.
  EXPECT_TRUE(builtTasks().serveConsole) << "the run loop starts the console";
}

TEST(ConsoleListenerTest, RefusesPeersOutsideTheLocalNetwork) {
  QB_REQUIRE_PROGRAM("ip");
  QB_REQUIRE_PROGRAM("nsenter");
  QB_REQUIRE_PROGRAM("curl");
  auto ns = lan::netns::NetNs::Make();
  if (!ns) GTEST_SKIP() << "no network namespace: " << ns.error().text();
  // Puts a private, a shared-range and a documentation IPv4 address on the namespace's loopback,
  // each as a single-host route.
  for (const char* addr : {"192.168.1.20/32", "100.64.0.1/32", "203.0.113.5/32"})
    ASSERT_TRUE((*ns)->Ip({"addr", "add", addr, "dev", "lo"}));
  // nodad makes the IPv6 address usable at once, without duplicate-address detection; WaitRouted6
  // then waits until it can be routed.
  ASSERT_TRUE((*ns)->Ip({"-6", "addr", "add", "2001:db8::5/128", "dev", "lo", "nodad"}));
  ASSERT_TRUE((*ns)->WaitRouted6("2001:db8::5"));

  const int port = 47900;  // the namespace has no other listener
  // An empty listen host, so the console answers on the addresses added to the namespace.
  consoleRun c(port, "");
  // The console's socket is made in the namespace by its own thread.
  c.start([&] { ASSERT_TRUE((*ns)->Enter()); });
  ASSERT_TRUE(testutil::WaitFor([&] { return c.rec.count("console à distance prête") == 1; }));

  std::vector<std::string> failures;
  // A separate thread enters the namespace, so the test's own thread stays outside it.
  std::thread([&] {
    if (!(*ns)->Enter()) return failures.push_back("cannot enter");
    for (const char* addr : {"100.64.0.1", "203.0.113.5", "2001:db8::5"}) {
      // The third argument binds the source address, so each connection comes from one of the
      // outside ranges.
      auto conn = RawConn::Dial(addr, port, addr);
      if (!conn) {
        failures.push_back(std::string("cannot connect from ") + addr);
        continue;
      }
      conn->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      // A refused peer may complete the TCP connect, but it must be closed within 10 s without
      // receiving a single byte.
      if (!conn->WaitClosed(10s) || !conn->received().empty())
        failures.push_back(std::string("admitted ") + addr);
    }
  }).join();
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);

  // Runs curl inside the namespace, bound to the private address, which counts as local: plain
  // HTTP gets the 301 to HTTPS on the same host and port.
  auto local = (*ns)->Run({"curl", "-sS", "--interface", "192.168.1.20", "-o", "/dev/null", "-w",
                           "%{http_code} %{redirect_url}",
                           "http://192.168.1.20:" + std::to_string(port) + "/"});
  EXPECT_EQ(local.out, "301 https://192.168.1.20:" + std::to_string(port) + "/") << local.err;
  auto tls =
      (*ns)->Run({"curl", "-sS", "-k", "--interface", "192.168.1.20", "-o", "/dev/null", "-w",
                  "%{http_code}", "https://192.168.1.20:" + std::to_string(port) + "/login"});
  // Over TLS, the same local peer gets the login page with status 200.
  EXPECT_EQ(tls.out, "200") << tls.err;
  EXPECT_TRUE(c.stop());
}

}  // namespace
}  // namespace agent
