// The server against real clients: curl for what a phone does, a bare socket for what
// a broken or hostile peer does.
#include "httpserver/server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detail/thread.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "base/encoding.h"
#include "base/file.h"
#include "base/sys.h"
#include "httpserver/router.h"
#include "httpserver/testing/raw_client.h"
#include "httpserver/testing/server_testing.h"
#include "i18n/i18n.h"
#include "testutil/testutil.h"

namespace httpserver {
namespace probe {
const std::type_info& AsioThreadSeenFirst();  // asio_first_test.cpp
}  // namespace probe
namespace {

using testing::RawConn;
using testing::TestServer;
using namespace std::chrono_literals;

// A TCP socket, and one accepted on a listener, in the descriptor base::Fd holds
// (the Winsock handle tagged on Windows, see base/sys.h); -1 on failure.
#ifdef _WIN32
int NewTcpSocket() {
  WSADATA d;
  if (WSAStartup(MAKEWORD(2, 2), &d) != 0) return -1;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  return s == INVALID_SOCKET ? -1 : base::sys::FdFromSocket(s);
}
int AcceptOn(int listener, sockaddr_storage& ss) {
  int len = sizeof ss;
  SOCKET s = ::accept(base::sys::SocketOf(listener), reinterpret_cast<sockaddr*>(&ss), &len);
  return s == INVALID_SOCKET ? -1 : base::sys::FdFromSocket(s);
}
#else
int NewTcpSocket() {
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
int AcceptOn(int listener, sockaddr_storage& ss) {
  socklen_t len = sizeof ss;
  return ::accept(listener, reinterpret_cast<sockaddr*>(&ss), &len);
}
#endif

testutil::RunResult Curl(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), {"curl", "-sS", "--http1.1", "--max-time", "60"});
  return testutil::Run(args, input);
}

// Reads the whole body in small pieces and answers its size and SHA-256.
void Digest(ResponseWriter& w, Request& r) {
  auto d = testing::Digest(r.body(), 7000);
  if (!d) return Error(w, "read: " + d.error().text(), 500);
  (void)w.Write(std::to_string(d->size) + " " + d->sha256 +
                " cl=" + std::to_string(r.content_length));
}

TEST(ServerTest, CurlRequestsAndKeepAlive) {
  QB_REQUIRE_PROGRAM("curl");
  Router router;
  ASSERT_TRUE(router.Handle("GET /echo/{name}", [](ResponseWriter& w, Request& r) {
    w.header().Set("Content-Type", "text/plain");
    (void)w.Write(r.method + " " + r.PathValue("name") + " q=" + r.QueryValue("q") +
                  " lang=" + r.header.Get("accept-language") + " tls=" + (r.tls ? "1" : "0") +
                  " peer=" + r.remote_addr.substr(0, 10));
  }));
  ASSERT_TRUE(router.Handle("POST /digest", Digest));
  TestServer srv(router.AsHandler());
  ASSERT_TRUE(srv.ok());

  auto res = Curl({"-H", "Accept-Language: fr", srv.URL("/echo/caf%C3%A9?q=a+b"),
                   srv.URL("/echo/two"), "-w", "\n%{num_connects}\n"});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  // Two requests, one connection: the second reused the first's.
  EXPECT_EQ(res.out,
            "GET café q=a b lang=fr tls=0 peer=127.0.0.1:\n1\n"
            "GET two q= lang=fr tls=0 peer=127.0.0.1:\n0\n");

  res = Curl({"-I", srv.URL("/echo/x")});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_NE(res.out.find("HTTP/1.1 200 OK"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find("Content-Length: 37"), std::string::npos) << res.out;

  res = Curl({"-i", "-X", "DELETE", srv.URL("/echo/x")});
  EXPECT_NE(res.out.find("HTTP/1.1 405 Method Not Allowed"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find("Allow: GET, HEAD"), std::string::npos) << res.out;
  res = Curl({"-i", srv.URL("/nowhere")});
  EXPECT_NE(res.out.find("HTTP/1.1 404 Not Found"), std::string::npos) << res.out;
  EXPECT_TRUE(res.out.ends_with("\r\n\r\n404 page not found\n")) << res.out;
}

TEST(ServerTest, UploadsStreamed) {
  QB_REQUIRE_PROGRAM("curl");
  TestServer srv(Digest);
  ASSERT_TRUE(srv.ok());
  std::string data = base::RandomString(3 << 20);
  std::string want = std::to_string(data.size()) + " " + base::Sha256Hex(data);
  base::TempDir dir;
  std::string file = dir.Join("item.age");
  ASSERT_TRUE(base::WriteFile(file, data));

  // From stdin curl does not know the length: the body comes chunked.
  auto res = Curl({"-T", "-", srv.URL("/up")}, data);
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.out, want + " cl=-1");

  // A file of 3 MiB: curl asks "Expect: 100-continue" and waits for the answer.
  res = Curl({"-v", "-T", file, srv.URL("/up")});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.out, want + " cl=" + std::to_string(data.size()));
  EXPECT_NE(res.err.find("Expect: 100-continue"), std::string::npos) << res.err;
  EXPECT_NE(res.err.find("< HTTP/1.1 100 Continue"), std::string::npos) << res.err;
}

TEST(ServerTest, EarlyReplyWithoutReadingTheBody) {
  QB_REQUIRE_PROGRAM("curl");
  std::atomic<int> calls{0};
  TestServer srv([&](ResponseWriter& w, Request&) {
    ++calls;
    Error(w, "conflict", 409);
  });
  ASSERT_TRUE(srv.ok());
  base::TempDir dir;
  std::string file = dir.Join("big");
  ASSERT_TRUE(base::WriteFile(file, std::string(8 << 20, 'x')));
  // The client waiting for "100 Continue" gets the final answer instead and sends
  // nothing more; the connection is not reused for bytes it might still send.
  auto res = Curl({"-v", "-T", file, srv.URL("/up"), "-w", "%{http_code}"});
  EXPECT_EQ(res.out, "conflict\n409");
  EXPECT_EQ(res.err.find("< HTTP/1.1 100 Continue"), std::string::npos) << res.err;
  EXPECT_NE(res.err.find("< Connection: close"), std::string::npos) << res.err;
  // A short unread body is read away and the connection stays usable.
  auto conn = RawConn::Dial("127.0.0.1", srv.port());
  ASSERT_TRUE(conn);
  conn->Send(
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got = conn->ReadAll();
  size_t first = got.find("HTTP/1.1 409 Conflict");
  ASSERT_NE(first, std::string::npos) << got;
  EXPECT_NE(got.find("HTTP/1.1 409 Conflict", first + 1), std::string::npos) << got;
  EXPECT_EQ(calls.load(), 3);
}

struct FramingCase {
  const char* name;
  std::string request;
  std::vector<std::string> present;
  std::vector<std::string> absent;
  bool closes;
};

TEST(ServerTest, ResponseFraming) {
  Router router;
  ASSERT_TRUE(router.Handle("/small", [](ResponseWriter& w, Request&) { (void)w.Write("tiny"); }));
  ASSERT_TRUE(router.Handle("/big", [](ResponseWriter& w, Request&) {
    for (int i = 0; i < 10; ++i)
      (void)w.Write(std::string(1000, 'a' + i));
  }));
  ASSERT_TRUE(router.Handle("/none", [](ResponseWriter& w, Request&) { w.WriteHeader(204); }));
  ASSERT_TRUE(router.Handle("/short", [](ResponseWriter& w, Request&) {
    w.header().Set("Content-Length", "10");
    (void)w.Write("12345");
  }));
  ASSERT_TRUE(router.Handle("/late-length", [](ResponseWriter& w, Request&) {
    w.WriteHeader(200);
    w.header().Set("Content-Length", "5000");  // too late to count
    for (int i = 0; i < 5; ++i)
      (void)w.Write(std::string(1000, 'z'));
  }));
  ASSERT_TRUE(router.Handle("/dated", [](ResponseWriter& w, Request&) {
    w.header().Set("Date", "Mon, 02 Jan 2006 15:04:05 GMT");
    (void)w.Write("old");
  }));
  ASSERT_TRUE(router.Handle("/inject", [](ResponseWriter& w, Request&) {
    w.header().Set("X-Name", "a\r\nSet-Cookie: evil=1");
    w.header().Set("Bad Name", "x");
    (void)w.Write("ok");
  }));
  TestServer srv(router.AsHandler());
  ASSERT_TRUE(srv.ok());
  std::string body10k;
  for (int i = 0; i < 10; ++i)
    body10k += std::string(1000, 'a' + i);
  FramingCase cases[] = {
      {"small body gets a length",
       "GET /small HTTP/1.1\r\nHost: x\r\n\r\n",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 4\r\n", "Date: ", "\r\n\r\ntiny"},
       {"Transfer-Encoding", "Connection: close"},
       false},
      {"a handler's own Date stands alone",
       "GET /dated HTTP/1.1\r\nHost: x\r\n\r\n",
       {"\r\nDate: Mon, 02 Jan 2006 15:04:05 GMT\r\n"},
       {"GMT\r\nDate: "},
       false},
      {"long body is chunked",
       "GET /big HTTP/1.1\r\nHost: x\r\n\r\n",
       {"Transfer-Encoding: chunked\r\n", "\r\n0\r\n\r\n"},
       {"Content-Length"},
       false},
      {"HTTP/1.0 body ends with the connection",
       "GET /big HTTP/1.0\r\n\r\n",
       {"HTTP/1.0 200 OK\r\n", "Connection: close\r\n", "\r\n\r\n" + body10k},
       {"Transfer-Encoding", "Content-Length"},
       true},
      {"HTTP/1.0 keep-alive",
       "GET /small HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       {"Connection: keep-alive\r\n", "Content-Length: 4\r\n"},
       {},
       false},
      {"client asks to close",
       "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"Connection: close\r\n"},
       {},
       true},
      {"204 has no length",
       "GET /none HTTP/1.1\r\nHost: x\r\n\r\n",
       {"HTTP/1.1 204 No Content\r\n"},
       {"Content-Length", "Transfer-Encoding"},
       false},
      {"HEAD keeps the length of GET",
       "HEAD /small HTTP/1.1\r\nHost: x\r\n\r\n",
       {"Content-Length: 4\r\n"},
       {"tiny"},
       false},
      {"a body shorter than declared closes",
       "GET /short HTTP/1.1\r\nHost: x\r\n\r\n",
       {"Content-Length: 10\r\n", "\r\n\r\n12345"},
       {},
       true},
      {"a length set after the status is ignored",
       "GET /late-length HTTP/1.1\r\nHost: x\r\n\r\n",
       {"Transfer-Encoding: chunked\r\n"},
       {"Content-Length"},
       false},
      {"no header injection",
       "GET /inject HTTP/1.1\r\nHost: x\r\n\r\n",
       {"X-Name: a  Set-Cookie: evil=1\r\n"},
       {"\r\nSet-Cookie", "Bad Name"},
       false},
  };
  for (const auto& c : cases) {
    auto conn = RawConn::Dial("127.0.0.1", srv.port());
    ASSERT_TRUE(conn) << c.name;
    // A kept connection answers a second request sent right behind the first.
    const std::string next = "GET /none HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    conn->Send(c.request + next);
    std::string all = conn->ReadAll();
    size_t second = all.rfind("HTTP/1.1 204 No Content\r\n");
    bool kept = second != std::string::npos && second > 0;
    EXPECT_EQ(kept, !c.closes) << c.name << "\n" << all;
    std::string got = kept ? all.substr(0, second) : all;
    for (const auto& p : c.present) {
      EXPECT_NE(got.find(p), std::string::npos) << c.name << "\n" << got;
    }
    for (const auto& a : c.absent) {
      EXPECT_EQ(got.find(a), std::string::npos) << c.name << "\n" << got;
    }
  }
}

TEST(ServerTest, MalformedRequests) {
  ServerOptions opts;
  opts.max_header_bytes = 2048;
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, opts);
  ASSERT_TRUE(srv.ok());
  struct Case {
    std::string request;
    std::string reply;  // start of the reply
  } cases[] = {
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
       "close\r\n\r\n400 Bad Request: missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(4000, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: teapot\r\nContent-Length: 1\r\n\r\nx",
       "HTTP/1.1 417 Expectation Failed\r\n"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    auto conn = RawConn::Dial("127.0.0.1", srv.port());
    ASSERT_TRUE(conn);
    conn->Send(c.request);
    EXPECT_TRUE(conn->WaitClosed()) << c.request.substr(0, 40);
    EXPECT_TRUE(conn->received().starts_with(c.reply)) << c.request.substr(0, 40) << "\n"
                                                       << conn->received();
  }
}

TEST(ServerTest, LongFieldsAreAnsweredNotThrown) {
  std::atomic<int> calls{0};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    ++calls;
    auto d = testing::Digest(r.body());
    (void)w.Write(d ? "ok" : "broken");
  });
  ASSERT_TRUE(srv.ok());
  struct Case {
    std::string name;
    size_t name_len, value_len;
    bool trailer;  // in the trailer of a chunked body rather than the header
    std::string reply;
  } cases[] = {
      {"longest value", 3, 65533, false, "HTTP/1.1 200 OK\r\n"},
      {"longest name", 65533, 1, false, "HTTP/1.1 200 OK\r\n"},
      {"value 65534", 3, 65534, false, "HTTP/1.1 431 "},
      {"value 64 KiB - 1", 3, 65535, false, "HTTP/1.1 431 "},
      {"value 64 KiB", 3, 65536, false, "HTTP/1.1 431 "},
      {"value 1000000", 3, 1000000, false, "HTTP/1.1 431 "},
      {"name 65600", 65600, 1, false, "HTTP/1.1 431 "},
      {"trailer value 70000", 3, 70000, true, ""},
  };
  for (const auto& c : cases) {
    std::string field =
        std::string(c.name_len, 'X') + ": " + std::string(c.value_len, 'a') + "\r\n";
    std::string req = c.trailer
                          ? "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "3\r\nabc\r\n0\r\n" +
                                field + "\r\n"
                          : "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + field + "\r\n";
    auto conn = RawConn::Dial("127.0.0.1", srv.port());
    ASSERT_TRUE(conn);
    conn->Send(req);
    EXPECT_TRUE(conn->WaitClosed()) << c.name;
    EXPECT_TRUE(conn->received().starts_with(c.reply)) << c.name << "\n"
                                                       << conn->received().substr(0, 200);
    if (c.trailer) {
      EXPECT_EQ(conn->received().find("ok"), std::string::npos) << c.name;
    }
    // The server is still there for the next one.
    auto next = RawConn::Dial("127.0.0.1", srv.port());
    ASSERT_TRUE(next) << c.name;
    next->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(next->ReadUntil("ok").find("\r\n\r\nok"), std::string::npos) << c.name;
  }
}

TEST(ServerTest, ClosingReplyDoesNotWaitForTheBody) {
  TestServer srv([](ResponseWriter& w, Request&) {
    w.header().Set("Connection", "close");
    Error(w, "busy", 429);
  });
  ASSERT_TRUE(srv.ok());
  // The client sends its headers and waits for the verdict before sending the body,
  // with or without asking for "100 Continue".
  for (std::string expect : {"", "Expect: 100-continue\r\n"}) {
    auto conn = RawConn::Dial("127.0.0.1", srv.port());
    ASSERT_TRUE(conn);
    conn->Send("PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n" + expect + "\r\n");
    EXPECT_TRUE(conn->WaitClosed()) << expect;
    EXPECT_TRUE(conn->received().starts_with("HTTP/1.1 429 Too Many Requests\r\n"))
        << expect << conn->received();
    EXPECT_NE(conn->received().find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(conn->received().find("100 Continue"), std::string::npos);
  }
}

TEST(ServerTest, Deadlines) {
  ServerOptions opts;
  opts.header_timeout = 200ms;
  opts.idle_timeout = 300ms;
  TestServer srv(Digest, opts);
  ASSERT_TRUE(srv.ok());

  // A silent socket, and one that sends its headers too slowly, are closed.
  auto silent = RawConn::Dial("127.0.0.1", srv.port());
  auto slow = RawConn::Dial("127.0.0.1", srv.port());
  ASSERT_TRUE(silent && slow);
  slow->Send("POST /up HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(silent->WaitClosed());
  EXPECT_EQ(silent->received(), "");
  EXPECT_TRUE(slow->WaitClosed());
  EXPECT_EQ(slow->received(), "");

  // A body has no deadline: it may pause longer than the header deadline.
  auto body = RawConn::Dial("127.0.0.1", srv.port());
  ASSERT_TRUE(body);
  body->Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nabc");
  std::this_thread::sleep_for(600ms);
  body->Send("def");
  std::string got = body->ReadUntil("cl=6");
  EXPECT_NE(got.find("6 " + base::Sha256Hex("abcdef") + " cl=6"), std::string::npos) << got;
  // Then, idle between requests, the connection is closed.
  EXPECT_TRUE(body->WaitClosed());
}

// Asks for path on a kept-alive connection whose handler answers "done <path>;", and
// waits for that answer.
::testing::AssertionResult GetDone(RawConn& conn, const std::string& path) {
  if (!conn.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) {
    return ::testing::AssertionFailure() << "send failed";
  }
  const std::string got = conn.ReadUntil("done " + path + ";");
  if (got.find("done " + path + ";") == std::string::npos) {
    return ::testing::AssertionFailure() << "no answer to " << path << " in: " << got;
  }
  return ::testing::AssertionSuccess();
}

TEST(ServerTest, DeadlinesFollowAKeptAliveConnection) {
  ServerOptions opts;
  opts.header_timeout = 300ms;
  opts.idle_timeout = 60s;
  TestServer srv([](ResponseWriter& w, Request& r) { (void)w.Write("done " + r.path + ";"); },
                 opts);
  ASSERT_TRUE(srv.ok());
  auto conn = RawConn::Dial("127.0.0.1", srv.port());
  ASSERT_TRUE(conn);
  // Requests spread well past the first one's header deadline: each new deadline is
  // later than the last, and none of them cuts the connection.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(GetDone(*conn, "/r" + std::to_string(i)));
    std::this_thread::sleep_for(120ms);
  }
  // Then a head that never ends: its deadline, earlier than the idle one now running,
  // closes the connection.
  ASSERT_TRUE(conn->Send("GET /last HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(conn->WaitClosed());
  EXPECT_EQ(conn->received().find("done /last;"), std::string::npos);
}

TEST(ServerTest, KeepAliveProbesOnAcceptedConnections) {
  QB_REQUIRE_PROGRAM("ss");
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  ASSERT_TRUE(srv.ok());
  auto conn = RawConn::Dial("127.0.0.1", srv.port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(testutil::WaitFor([&] { return srv.server().ActiveConnections() == 1; }));
  // The server's side of the connection (source port = the server's) has its
  // keep-alive timer armed with the 15 s period.
  auto res = testutil::Run(
      {"ss", "-tnoH", "state", "established", "sport", "=", ":" + std::to_string(srv.port())});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_NE(res.out.find("timer:(keepalive,1"), std::string::npos) << res.out;
}

TEST(ServerTest, PeerFilterRefusesBeforeAnyByte) {
  std::atomic<int> asked{0};
  ServerOptions opts;
  opts.accept_peer = [&](const PeerAddr& p) {
    ++asked;
    return p.ip.String() != "127.0.0.1";
  };
  std::atomic<int> calls{0};
  TestServer srv([&](ResponseWriter&, Request&) { ++calls; }, opts);
  ASSERT_TRUE(srv.ok());
  auto conn = RawConn::Dial("127.0.0.1", srv.port());
  ASSERT_TRUE(conn);
  conn->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(conn->WaitClosed());
  EXPECT_EQ(conn->received(), "");
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(calls.load(), 0);
}

// A handler that holds its request until released or until its context ends.
struct Gate {
  std::mutex mu;
  std::condition_variable_any cv;
  bool open = false;
  int entered = 0;
  int ctx_ended = 0;

  void Hold(Request& r) {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    base::OnDone wake(r.ctx, [this] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
    cv.wait(lock, [&] { return open || r.ctx.Done(); });
    if (r.ctx.Done()) {
      ++ctx_ended;
      cv.notify_all();
    }
  }
  void Release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return entered >= n; });
  }
  bool WaitEnded(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return ctx_ended >= n; });
  }
};

TEST(ServerTest, ConnectionCapClosesTheLongestWaitingFirst) {
  ServerOptions opts;
  opts.max_connections = 2;
  Gate gate;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path != "/hold") return (void)w.Write("ok");
        gate.Hold(r);
        (void)w.Write("held");
      },
      opts);
  ASSERT_TRUE(srv.ok());
  Server& s = srv.server();
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  auto served = [](RawConn& c) {
    return c.ReadUntil("ok").find("\r\n\r\nok") != std::string::npos;
  };
  auto waiting = [&](int n) {
    return testutil::WaitFor([&] { return s.WaitingConnections() == n; });
  };

  // Two silent connections fill the cap; a third with a request takes the place of
  // the one that has waited longest, and the other stays.
  auto a = RawConn::Dial("127.0.0.1", srv.port());
  ASSERT_TRUE(a);
  ASSERT_TRUE(waiting(1));
  auto b = RawConn::Dial("127.0.0.1", srv.port());
  ASSERT_TRUE(b);
  ASSERT_TRUE(waiting(2));
  auto c = RawConn::Dial("127.0.0.1", srv.port());
  ASSERT_TRUE(c);
  c->Send(get);
  EXPECT_TRUE(served(*c)) << c->received();
  EXPECT_TRUE(a->WaitClosed());
  EXPECT_EQ(a->received(), "");
  ASSERT_TRUE(waiting(2));
  b->Send(get);
  EXPECT_TRUE(served(*b)) << b->received();

  // Idle between two requests counts as waiting too: c has been idle since before b's
  // request, so c makes room for d.
  ASSERT_TRUE(waiting(2));
  auto d = RawConn::Dial("127.0.0.1", srv.port());
  ASSERT_TRUE(d);
  d->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate.WaitEntered(1));
  EXPECT_TRUE(c->WaitClosed());
  // With both places running a request, nothing waits: a newcomer is closed unread.
  b->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate.WaitEntered(2));
  auto e = RawConn::Dial("127.0.0.1", srv.port());
  ASSERT_TRUE(e);
  e->Send(get);
  EXPECT_TRUE(e->WaitClosed());
  EXPECT_EQ(e->received(), "");
  gate.Release();
  EXPECT_NE(d->ReadUntil("held").find("held"), std::string::npos) << d->received();
  EXPECT_NE(b->ReadUntil("held").find("held"), std::string::npos) << b->received();
  // Once their requests end, the connections may give way again.
  ASSERT_TRUE(waiting(2));
  auto f = RawConn::Dial("127.0.0.1", srv.port());
  ASSERT_TRUE(f);
  f->Send(get);
  EXPECT_TRUE(served(*f)) << f->received();
}

TEST(ServerTest, ConnectionsPerPeerAddress) {
  ServerOptions opts;
  opts.max_connections_per_peer = 2;
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, opts);
  ASSERT_TRUE(srv.ok());
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  auto a = RawConn::Dial("127.0.0.1", srv.port(), "127.0.0.2");
  auto b = RawConn::Dial("127.0.0.1", srv.port(), "127.0.0.2");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(testutil::WaitFor([&] { return srv.server().ActiveConnections() == 2; }));
  // A third from that address is closed unread; another address is served.
  auto c = RawConn::Dial("127.0.0.1", srv.port(), "127.0.0.2");
  ASSERT_TRUE(c);
  c->Send(get);
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_EQ(c->received(), "");
  auto other = RawConn::Dial("127.0.0.1", srv.port(), "127.0.0.3");
  ASSERT_TRUE(other);
  other->Send(get);
  EXPECT_NE(other->ReadUntil("ok").find("\r\n\r\nok"), std::string::npos);
  a->Send(get);
  EXPECT_NE(a->ReadUntil("ok").find("\r\n\r\nok"), std::string::npos);
  // Once one of the address's connections ends, the address may open another.
  b.reset();
  ASSERT_TRUE(testutil::WaitFor([&] { return srv.server().ActiveConnections() == 2; }));
  auto d = RawConn::Dial("127.0.0.1", srv.port(), "127.0.0.2");
  ASSERT_TRUE(d);
  d->Send(get);
  EXPECT_NE(d->ReadUntil("ok").find("\r\n\r\nok"), std::string::npos);
}

TEST(ServerTest, GracefulStopLetsRunningRequestsFinish) {
  Gate gate;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    gate.Hold(r);
    (void)w.Write("done");
  });
  ASSERT_TRUE(srv.ok());
  auto idle = RawConn::Dial("127.0.0.1", srv.port());
  ASSERT_TRUE(idle);
  auto busy = RawConn::Dial("127.0.0.1", srv.port());
  ASSERT_TRUE(busy);
  busy->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate.WaitEntered(1));
  ASSERT_TRUE(testutil::WaitFor([&] { return srv.server().ActiveConnections() == 2; }));

  std::thread stopper([&] { EXPECT_TRUE(srv.Stop()); });
  // The idle connection is closed at once; the running request goes on.
  EXPECT_TRUE(idle->WaitClosed());
  EXPECT_TRUE(testutil::WaitFor([&] { return srv.server().ActiveConnections() == 1; }));
  gate.Release();
  std::string got = busy->ReadAll();
  stopper.join();
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\ndone")) << got;
  EXPECT_EQ(gate.ctx_ended, 0);
  EXPECT_EQ(srv.server().ActiveConnections(), 0);
}

TEST(ServerTest, StopEndsRequestsThatOutliveTheGracePeriod) {
  QB_REQUIRE_PROGRAM("curl");
  ServerOptions opts;
  opts.shutdown_timeout = 200ms;
  Gate gate;
  std::atomic<bool> read_failed{false};
  TestServer srv(
      [&](ResponseWriter&, Request& r) {
        if (r.method == "PUT") {  // an upload whose body never ends
          char buf[4096];
          while (true) {
            auto n = r.body().Read(buf);
            if (!n) {
              read_failed = true;
              return;
            }
            if (*n == 0) return;
          }
        }
        gate.Hold(r);
      },
      opts);
  ASSERT_TRUE(srv.ok());
  auto upload = RawConn::Dial("127.0.0.1", srv.port());
  ASSERT_TRUE(upload);
  upload->Send("PUT /v1/items/x/data HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nab");
  std::thread waiter([&] { (void)Curl({srv.URL("/wait")}); });
  ASSERT_TRUE(gate.WaitEntered(1));
  ASSERT_TRUE(testutil::WaitFor([&] { return srv.server().ActiveConnections() == 2; }));
  EXPECT_TRUE(srv.Stop());  // returns once both threads are joined
  waiter.join();
  EXPECT_EQ(gate.ctx_ended, 1);
  EXPECT_TRUE(read_failed);
  EXPECT_EQ(srv.server().ActiveConnections(), 0);
}

TEST(ServerTest, RequestContextEndsWhenThePeerHangsUp) {
  Gate gate;
  TestServer srv([&](ResponseWriter&, Request& r) { gate.Hold(r); });
  ASSERT_TRUE(srv.ok());
  auto conn = RawConn::Dial("127.0.0.1", srv.port());
  ASSERT_TRUE(conn);
  conn->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate.WaitEntered(1));
  conn.reset();  // the phone goes away
  EXPECT_TRUE(testutil::WaitFor(
      [&] {
        std::lock_guard lock(gate.mu);
        return gate.ctx_ended == 1;
      },
      20s));
}

TEST(ServerTest, HangUpAfterSeveralRequestsEndsTheRunningOne) {
  Gate gate;
  std::atomic<int> ended_early{0};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.path == "/hold") return gate.Hold(r);
    if (r.ctx.Done()) ++ended_early;
    (void)w.Write("done " + r.path + ";");
  });
  ASSERT_TRUE(srv.ok());
  auto conn = RawConn::Dial("127.0.0.1", srv.port());
  ASSERT_TRUE(conn);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(GetDone(*conn, "/r" + std::to_string(i)));
  }
  ASSERT_TRUE(conn->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.WaitEntered(1));
  {
    std::lock_guard lock(gate.mu);
    EXPECT_EQ(gate.ctx_ended, 0);  // the earlier requests' ends did not end this one
  }
  conn.reset();  // the phone goes away
  EXPECT_TRUE(gate.WaitEnded(1));
  EXPECT_EQ(ended_early.load(), 0);
}

TEST(ServerTest, BrokenBodyIsAnError) {
  std::mutex mu;
  std::string outcome;
  bool ctx_done = false;
  TestServer srv([&](ResponseWriter&, Request& r) {
    std::string got;
    char buf[100];
    while (true) {
      auto n = r.body().Read(buf);
      std::lock_guard lock(mu);
      if (!n) {
        outcome = got + " | " + n.error().text();
        ctx_done = r.ctx.Done();
        return;
      }
      if (*n == 0) {
        outcome = got + " | end";
        return;
      }
      got.append(buf, *n);
    }
  });
  ASSERT_TRUE(srv.ok());
  auto conn = RawConn::Dial("127.0.0.1", srv.port());
  ASSERT_TRUE(conn);
  conn->Send("PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
  ASSERT_TRUE(testutil::WaitFor([&] { return srv.server().ActiveConnections() == 1; }));
  conn->ShutdownWrite();  // the body stops at 10 of 100 bytes
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        std::lock_guard lock(mu);
        return !outcome.empty();
      },
      20s));
  EXPECT_EQ(outcome, "0123456789 | unexpected EOF");
  EXPECT_TRUE(ctx_done);
}

// Every source must agree on Asio's threads, whatever it includes first: a server's
// connection io_context started its timer thread as a POSIX thread in one source and
// joined it as a Windows one in another, waiting on a handle that was not the
// thread's, and the server's stop then hung for ever now and then.
TEST(ServerTest, AsioThreadsAreTheSameKindInEverySource) {
  EXPECT_EQ(std::string(probe::AsioThreadSeenFirst().name()),
            std::string(typeid(boost::asio::detail::thread).name()));
}

TEST(ServerTest, ServeFailsOnABadListener) {
  Server s([](ResponseWriter&, Request&) {});
  base::Fd not_listening(NewTcpSocket());
  auto r = s.Serve(base::Context::Background(), std::move(not_listening));
  EXPECT_FALSE(r);
}

// A port already taken is the usual reason an agent cannot start: the failure keeps
// the system's cause and reads in the user's language.
TEST(ServerTest, ListenFailureKeepsItsCauseAndIsTranslated) {
  auto first = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(first) << first.error().text();
  auto second = ListenTCP("127.0.0.1", first->port);
  ASSERT_FALSE(second);
  EXPECT_EQ(base::ErrnoOf(second.error()), EADDRINUSE) << second.error().text();
  // In the system's words, on Windows too.
  EXPECT_EQ(second.error().text().find("nknown error"), std::string::npos) << second.error().text();
  const std::string port = std::to_string(first->port);
  EXPECT_EQ(second.error().text().rfind("httpserver: écoute sur \"127.0.0.1\" port " + port, 0), 0u)
      << second.error().text();
  EXPECT_EQ(i18n::Localize("en", second.error())
                .rfind("httpserver: listen on \"127.0.0.1\" port " + port, 0),
            0u)
      << i18n::Localize("en", second.error());
}

}  // namespace
}  // namespace httpserver

namespace httpserver {
namespace {

// Connections handed over by the program instead of a listener: served like accepted
// ones, the peer filter still applies, and serving ends with the context.
TEST(ServerTest, ServesConnectionsHandedOver) {
  QB_REQUIRE_PROGRAM("curl");
  auto ln = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  std::atomic<int> offered{0};
  std::atomic<bool> admit{true};
  ServerOptions opts;
  opts.accept_peer = [&](const PeerAddr&) { return admit.load(); };
  Server srv(
      [](ResponseWriter& w, Request& r) { (void)w.Write("peer " + r.remote_addr.substr(0, 9)); },
      opts);
  // A source over the listener that blocks in accept; a connect to itself wakes it at
  // the end.
  ConnSource source = [&](const base::Context& ctx) -> std::optional<AcceptedConn> {
    sockaddr_storage ss{};
    base::Fd fd(AcceptOn(ln->fd.get(), ss));
    if (!fd.valid() || ctx.Done()) return std::nullopt;
    ++offered;
    return AcceptedConn{std::move(fd), *PeerAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss))};
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::optional<base::Result<void>> served;
  std::thread t([&, ctx = ctx] { served = srv.Serve(ctx, source); });
  std::string url = "http://127.0.0.1:" + std::to_string(ln->port) + "/";
  auto res = Curl({url});
  EXPECT_EQ(res.out, "peer 127.0.0.1") << res.err;
  admit = false;
  EXPECT_NE(Curl({url}).exit_code, 0) << "a refused peer is closed";
  cancel();
  (void)RawConn::Dial("127.0.0.1", ln->port);
  t.join();
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->has_value());
  EXPECT_EQ(offered, 2);
}

}  // namespace
}  // namespace httpserver
