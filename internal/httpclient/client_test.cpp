// The outgoing client against real peers on loopback: openssl s_server with a test
// CA, tinyproxy, and raw listeners that stall, cut or redirect.
#include "httpclient/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/file.h"
#include "httpclient/testpeers.h"
#include "testutil/testutil.h"

namespace httpclient {
namespace {

using namespace std::chrono_literals;
using testpeers::Listener;
using testpeers::ReadRequestHead;
using testpeers::RecvSome;
using testpeers::SendSome;
using testpeers::WriteAllTo;

std::string Local(int port, std::string_view path = "/") {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

// Options for tests: no proxy from the environment, short limits.
Options TestOptions() {
  Options o;
  o.proxy = [](std::string_view) -> base::Result<std::string> { return std::string(); };
  return o;
}

base::Result<std::string> Body(base::Result<std::unique_ptr<Response>> r) {
  if (!r) return base::Fail(r.error());
  return ReadAtMost(**r, 64 << 20);
}

// Waits until the peer closes (so a handler ends when the client gives up).
void DrainUntilClosed(int fd) {
  char buf[4096];
  while (RecvSome(fd, buf, sizeof buf) > 0) {
  }
}

// Reads one request (head and body, by Content-Length or chunked framing).
std::string ReadRequest(int fd) {
  std::string got = ReadRequestHead(fd);
  auto head_end = got.find("\r\n\r\n");
  if (head_end == std::string::npos) return got;
  std::string head = got.substr(0, head_end);
  auto body_have = [&] { return got.size() - head_end - 4; };
  char buf[4096];
  auto more = [&] {
    long n = RecvSome(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
    return true;
  };
  if (auto p = head.find("Content-Length: "); p != std::string::npos) {
    size_t want = std::stoul(head.substr(p + 16));
    while (body_have() < want && more()) {
    }
  } else if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
    while (got.find("\r\n0\r\n\r\n", head_end) == std::string::npos &&
           got.compare(head_end + 4, 5, "0\r\n\r\n") != 0 && more()) {
    }
  }
  return got;
}

// A keep-alive server answering every request with its own raw text.
class EchoServer {
 public:
  EchoServer()
      : l_([this](int fd) {
          ++connections;
          while (true) {
            std::string req = ReadRequest(fd);
            if (req.empty()) return;
            WriteAllTo(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(req.size()) +
                               "\r\n\r\n" + req);
          }
        }) {}
  int port() const { return l_.port(); }
  std::atomic<int> connections{0};

 private:
  Listener l_;
};

// ---- TLS and proxies ---------------------------------------------------------

class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QB_REQUIRE_PROGRAM("openssl");
    std::string why;
    ca_ = testpeers::TestCA::Make(&why);
    ASSERT_TRUE(ca_) << why;
    ASSERT_TRUE(base::WriteFile(www_.Join("hello.txt"), "bonjour\n"));
    server_ = testpeers::StartTLSFileServer(*ca_, www_.path());
    ASSERT_TRUE(server_);
  }
  std::string URL(std::string_view host) const {
    return "https://" + std::string(host) + ":" + std::to_string(server_->port) + "/hello.txt";
  }
  Options WithCA() const {
    Options o = TestOptions();
    o.ca_file = ca_->ca_file;
    return o;
  }

  base::TempDir www_;
  std::unique_ptr<testpeers::TestCA> ca_;
  std::unique_ptr<testpeers::Process> server_;
};

TEST_F(TLSTest, VerifiesTheServerWithTheGivenCA) {
  Client c(WithCA());
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto r = c.Get({}, URL(host));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)->status(), 200);
    EXPECT_EQ(*ReadAtMost(**r, 1000), "bonjour\n");
  }
  // Without the test CA the certificate is refused, and nothing is read.
  Client system_cas(TestOptions());
  auto r = system_cas.Get({}, URL("localhost"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("Get \"https://localhost:"), std::string::npos);
}

TEST_F(TLSTest, ThroughTinyproxyAndNeverForLoopbackFromTheEnvironment) {
  QB_REQUIRE_PROGRAM("tinyproxy");
  auto proxy = testpeers::StartTinyproxy();
  ASSERT_TRUE(proxy);
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy->port);

  // An explicit proxy choice sends the request through a CONNECT tunnel.
  Options o = WithCA();
  o.proxy = [&](std::string_view) -> base::Result<std::string> { return proxy_url; };
  auto body = Body(Client(o).Get({}, URL("localhost")));
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, "bonjour\n");
  std::string tunnel = "CONNECT localhost:" + std::to_string(server_->port);
  ASSERT_TRUE(proxy->WaitForOutput(tunnel)) << proxy->Output();

  // From the environment, loopback addresses are reached directly.
  testutil::SetEnv("HTTPS_PROXY", proxy_url);
  Options env = WithCA();
  env.proxy = nullptr;
  Client direct(env);
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto b = Body(direct.Get({}, URL(host)));
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(*b, "bonjour\n");
  }
  testutil::SetEnv("HTTPS_PROXY", std::nullopt);
  std::string log = proxy->Output();
  size_t tunnels = 0;
  for (size_t p = log.find("CONNECT localhost"); p != std::string::npos;
       p = log.find("CONNECT localhost", p + 1))
    ++tunnels;
  EXPECT_EQ(tunnels, 1u) << log;
  EXPECT_EQ(log.find("CONNECT 127.0.0.1"), std::string::npos) << log;
}

// ---- time-outs ---------------------------------------------------------------

TEST(ClientTimeoutTest, SilentPeerTimesOutInTheRightPhase) {
  Listener silent;  // connections complete in the kernel, nothing is ever answered
  struct Case {
    std::string url;
    base::Duration Options::*limit;
    const base::Error& want;
  };
  const Case cases[] = {
      {"https://127.0.0.1:" + std::to_string(silent.port()) + "/", &Options::tls_handshake_timeout,
       ErrTLSHandshakeTimeout()},
      {Local(silent.port()), &Options::response_header_timeout, ErrResponseHeaderTimeout()},
      {Local(silent.port()), &Options::timeout, ErrClientTimeout()},
  };
  for (const auto& c : cases) {
    Options o = TestOptions();
    o.*c.limit = 200ms;
    auto r = Client(o).Get({}, c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(base::Is(r.error(), c.want)) << r.error().text();
  }
}

TEST(ClientTimeoutTest, OverallLimitCoversAFlowingBody) {
  Listener endless([](int fd) {
    ReadRequestHead(fd);
    WriteAllTo(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n");
    const std::string chunk(1 << 16, 'z');
    while (SendSome(fd, chunk) > 0) {
    }
  });
  Options o = TestOptions();
  o.timeout = 300ms;
  auto r = Client(o).Get({}, Local(endless.port()));
  ASSERT_TRUE(r) << r.error().text();
  std::vector<char> buf(1 << 16);
  base::Error err;
  for (int64_t total = 0; !err && total < (int64_t{64} << 30);) {
    auto n = (*r)->Read(buf);
    if (!n)
      err = n.error();
    else
      total += static_cast<int64_t>(*n);
  }
  EXPECT_EQ(err, ErrClientTimeout()) << err.text();
}

TEST(ClientTimeoutTest, ABodyThatStopsEndsAtTheIdleLimit) {
  // Headers and part of the body, then silence until the client goes.
  Listener stall([](int fd) {
    ReadRequestHead(fd);
    WriteAllTo(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'a'));
    char c;
    while (RecvSome(fd, &c, 1) > 0) {
    }
  });
  Options o = TestOptions();
  o.idle_read_timeout = 300ms;
  auto r = Client(o).Get({}, Local(stall.port()));
  ASSERT_TRUE(r) << r.error().text();
  std::vector<char> buf(1 << 16);
  size_t got = 0;
  base::Error err;
  while (!err) {
    auto n = (*r)->Read(buf);
    if (!n) {
      err = n.error();
    } else {
      ASSERT_GT(*n, 0u);
      got += *n;
    }
  }
  EXPECT_EQ(got, 5000u);
  EXPECT_TRUE(base::Is(err, ErrIdleReadTimeout())) << err.text();
}

TEST(ClientTimeoutTest, TimeAwayFromReadIsNotIdle) {
  const std::string body(256 << 10, 'b');
  Listener whole([&](int fd) {
    ReadRequestHead(fd);
    WriteAllTo(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body);
  });
  Options o = TestOptions();
  o.idle_read_timeout = 200ms;
  auto r = Client(o).Get({}, Local(whole.port()));
  ASSERT_TRUE(r) << r.error().text();
  std::vector<char> buf(16 << 10);
  size_t got = 0;
  for (;;) {
    auto n = (*r)->Read(buf);
    ASSERT_TRUE(n) << n.error().text();
    if (*n == 0) break;
    got += *n;
    // A caller busy elsewhere (a slow disk) for longer than the limit.
    if (got == buf.size()) std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(got, body.size());
}

TEST(ClientTimeoutTest, ConnectLimitWhenTheListenQueueIsFull) {
  Listener full({}, 0);
  // Fill the accept queue so that the kernel drops the next connection attempts.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i)
    fillers.push_back(testpeers::ConnectWithoutWaiting(full.port()));
  Options o = TestOptions();
  o.connect_timeout = 300ms;
  o.tls_handshake_timeout = 0s;
  auto r = Client(o).Get({}, Local(full.port()));
  for (int s : fillers)
    testpeers::CloseSocket(s);
  ASSERT_FALSE(r);
  if (!base::Is(r.error(), ErrConnectTimeout()))
    GTEST_SKIP() << "this network stack accepts past a full queue: " << r.error().text();
  EXPECT_NE(r.error().text().find("dial tcp 127.0.0.1:"), std::string::npos) << r.error().text();
}

// ---- bodies ------------------------------------------------------------------

TEST(ClientBodyTest, PrematureEndIsUnexpectedEOF) {
  struct Case {
    const char* name;
    std::string reply;
  };
  const Case cases[] = {
      {"short of Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'a')},
      {"chunked without its last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
  };
  for (const auto& c : cases) {
    Listener cut([&](int fd) {
      ReadRequestHead(fd);
      WriteAllTo(fd, c.reply);
    });
    auto r = Client(TestOptions()).Get({}, Local(cut.port()));
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    auto body = ReadAtMost(**r, 1 << 20);
    ASSERT_FALSE(body) << c.name;
    EXPECT_EQ(body.error(), base::ErrUnexpectedEOF()) << c.name << ": " << body.error().text();
  }
}

TEST(ClientBodyTest, LargeBodyStreamsWholeAndReadAtMostStops) {
  const std::string big(3 << 20, 'x');
  Listener srv([&](int fd) {
    ReadRequestHead(fd);
    WriteAllTo(
        fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
  });
  Client c(TestOptions());
  auto r = c.Get({}, Local(srv.port()));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->content_length(), static_cast<int64_t>(big.size()));
  auto all = ReadAtMost(**r, 64 << 20);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->size(), big.size());

  auto capped = c.Get({}, Local(srv.port()));
  ASSERT_TRUE(capped);
  auto first = ReadAtMost(**capped, kMaxBody);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), kMaxBody);
}

TEST(ClientBodyTest, RequestBodiesAndFields) {
  EchoServer echo;
  Client c(TestOptions());

  Request post;
  post.method = "POST";
  post.url = Local(echo.port(), "/v1/agent/link");
  post.headers.Add("Content-Type", "application/json");
  post.headers.Add("Authorization", "Bearer tok");
  post.body = R"({"a":1})";
  auto got = Body(c.Do({}, post));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->starts_with("POST /v1/agent/link HTTP/1.1\r\n")) << *got;
  EXPECT_NE(got->find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(got->find("\r\nAuthorization: Bearer tok\r\n"), std::string::npos);
  EXPECT_NE(got->find("\r\nContent-Length: 7\r\n"), std::string::npos);
  EXPECT_TRUE(got->ends_with("\r\n\r\n{\"a\":1}"));
  // curl's own defaults are not sent.
  EXPECT_EQ(got->find("Accept:"), std::string::npos);
  EXPECT_EQ(got->find("Expect:"), std::string::npos);

  // A body from a reader of unknown length goes chunked.
  base::StringReader reader("streamed bytes");
  Request put;
  put.method = "PUT";
  put.url = Local(echo.port(), "/data");
  put.body_reader = &reader;
  got = Body(c.Do({}, put));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->starts_with("PUT /data HTTP/1.1\r\n")) << *got;
  EXPECT_NE(got->find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(got->find("streamed bytes"), std::string::npos);
  EXPECT_EQ(got->find("Content-Type:"), std::string::npos);

  // An empty POST says so; a DELETE has no body at all.
  Request ack;
  ack.method = "POST";
  ack.url = Local(echo.port(), "/ack");
  got = Body(c.Do({}, ack));
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("\r\nContent-Length: 0\r\n"), std::string::npos) << *got;
  Request del;
  del.method = "DELETE";
  del.url = Local(echo.port(), "/v1/agent/devices/x");
  got = Body(c.Do({}, del));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->starts_with("DELETE /v1/agent/devices/x HTTP/1.1\r\n")) << *got;
  EXPECT_EQ(got->find("Content-Length"), std::string::npos) << *got;

  // Every exchange above ran on one kept-alive connection.
  EXPECT_EQ(echo.connections.load(), 1);
}

TEST(ClientBodyTest, RefusedBeforeSending) {
  EchoServer echo;
  Client c(TestOptions());
  Request bad;
  bad.url = Local(echo.port());
  bad.headers.Add("X-Injected", "a\r\nEvil: yes");
  EXPECT_FALSE(c.Do({}, bad));
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/", "not a url", "http:///x"}) {
    auto r = c.Get({}, url);
    EXPECT_FALSE(r) << url;
  }
  EXPECT_EQ(echo.connections.load(), 0);
}

// ---- redirects, secrets, cancellation ----------------------------------------

TEST(ClientTest, RedirectIsReturnedNotFollowed) {
  EchoServer elsewhere;
  Listener redirector([&](int fd) {
    ReadRequestHead(fd);
    WriteAllTo(fd, "HTTP/1.1 302 Found\r\nLocation: " + Local(elsewhere.port(), "/stolen") +
                       "\r\nContent-Length: 0\r\n\r\n");
    DrainUntilClosed(fd);
  });
  Request req;
  req.url = Local(redirector.port());
  req.headers.Add("Authorization", "Bearer secret-token");
  auto r = Client(TestOptions()).Do({}, req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)->status(), 302);
  EXPECT_EQ((*r)->headers().Get("location"), Local(elsewhere.port(), "/stolen"));
  EXPECT_EQ(elsewhere.connections.load(), 0);
}

TEST(ClientTest, ErrorTextsNeverShowCredentials) {
  int closed = testutil::FreePort();
  auto r = Client(TestOptions())
               .Get({}, "http://agent:s3cret@127.0.0.1:" + std::to_string(closed) + "/m.json");
  ASSERT_FALSE(r);
  std::string text = r.error().text();
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("agent"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("Get \"http://127.0.0.1:" + std::to_string(closed) + "/m.json\": "))
      << text;
  EXPECT_EQ(RedactURL("https://u:p@h:1/x@y"), "https://h:1/x@y");
  EXPECT_EQ(RedactURL("https://h/x"), "https://h/x");
  EXPECT_EQ(RedactURL("u:p@h/x"), "h/x");
  EXPECT_EQ(RedactURL("off"), "off");
}

TEST(ClientTest, CancelEndsAStalledExchange) {
  // Headers and a few bytes, then silence until the client goes away.
  Listener stall([](int fd) {
    ReadRequestHead(fd);
    WriteAllTo(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n0123456789");
    DrainUntilClosed(fd);
  });
  std::atomic<bool> asked = false;
  Listener mute([&](int fd) {  // reads the request, never answers
    ReadRequestHead(fd);
    asked = true;
    DrainUntilClosed(fd);
  });

  Client c(TestOptions());
  {
    auto [ctx, cancel] = base::WithCancel({});
    auto r = c.Get(ctx, Local(stall.port()));
    ASSERT_TRUE(r) << r.error().text();
    char buf[10];
    ASSERT_TRUE(base::ReadFull(**r, buf));
    std::atomic<bool> finished = false;
    base::Error err;
    std::thread reader([&] {
      char more[100];
      auto n = (*r)->Read(more);
      if (!n) err = n.error();
      finished = true;
    });
    cancel();
    EXPECT_TRUE(testutil::WaitFor([&] { return finished.load(); }, 20s));
    reader.join();
    EXPECT_EQ(err, base::ErrCanceled()) << err.text();
  }
  {
    auto [ctx, cancel] = base::WithCancel({});
    std::atomic<bool> finished = false;
    base::Error err;
    std::thread caller([&] {
      auto r = c.Get(ctx, Local(mute.port()));
      if (!r) err = r.error();
      finished = true;
    });
    ASSERT_TRUE(testutil::WaitFor([&] { return asked.load(); }));
    cancel();
    EXPECT_TRUE(testutil::WaitFor([&] { return finished.load(); }, 20s));
    caller.join();
    EXPECT_TRUE(base::Is(err, base::ErrCanceled())) << err.text();
  }
}

}  // namespace
}  // namespace httpclient
