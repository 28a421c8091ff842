// The phone API over real TLS 1.3 on loopback with curl as the phone: pairing against
// the pinned key, uploads in pieces (also chunked from a pipe), offsets, upload slots,
// a phone killed mid-body that resumes, and items encrypted by Debian's age. Then a
// hostile peer on the network: oversized header fields, floods of silent connections,
// a third upload refused before its body, another phone's item.
#include <openssl/ssl.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/sys.h"
#include "crypto/keys.h"
#include "httpserver/testing/process.h"
#include "httpserver/testing/raw_client.h"
#include "lan/server_fixture.h"
#include "protocol/envelope.h"
#include "protocol/ids.h"

namespace lan {
namespace {

using namespace std::chrono_literals;
using httpserver::testing::Spawn;
using httpserver::testing::WaitExit;
using ingest::testing_::Content;

struct CurlReply {
  int exit = -1;
  int status = 0;
  std::string body;
  std::string err;
  base::Json json() const {
    auto j = base::ParseJSON(body);
    return j ? *j : base::Json();
  }
};

// The descriptor OpenSSL takes for a connection: the Winsock handle itself on Windows.
int SslFd(const httpserver::testing::RawConn& conn) {
#ifdef _WIN32
  return static_cast<int>(base::sys::SocketOf(conn.fd()));
#else
  return conn.fd();
#endif
}

#ifdef _WIN32
// A phone uploading what the test hands it, chunked, as curl sends what it reads from a
// pipe. Under Wine a Linux curl runs with no process to wait for or kill and no pipe
// to feed, so this phone is the test's own TLS client sending the same request.
class PipedPut {
 public:
  PipedPut(int port, std::string head) : thread_([this, port, head] { Run(port, head); }) {}
  ~PipedPut() {
    Kill();
    Wait();
  }
  // More of the body; false once the phone is gone.
  bool Send(std::string_view data) {
    std::lock_guard lock(mu_);
    if (ended_ || gone_) return false;
    if (!data.empty()) queue_ += base::Sprintf("%x\r\n", data.size()) + std::string(data) + "\r\n";
    cv_.notify_all();
    return true;
  }
  // The end of the body: the phone then waits for the reply.
  void End() {
    std::lock_guard lock(mu_);
    if (!ended_) queue_ += "0\r\n\r\n";
    ended_ = true;
    cv_.notify_all();
  }
  // The phone dies mid-body: its connection closes.
  void Kill() {
    std::lock_guard lock(mu_);
    gone_ = true;
    if (conn_) ::shutdown(base::sys::SocketOf(conn_->fd()), SD_BOTH);
    cv_.notify_all();
  }
  // 0 once a whole reply came, as curl exits.
  int Wait() {
    if (thread_.joinable()) thread_.join();
    return code_;
  }
  base::Json Reply() const {
    size_t head = reply_.find("\r\n\r\n");
    if (head == std::string::npos) return {};
    auto j = base::DecodeFirstJSON(reply_.substr(head + 4));
    return j ? *j : base::Json();
  }

 private:
  void Run(int port, const std::string& head) {
    auto conn = httpserver::testing::RawConn::Dial("127.0.0.1", port);
    if (!conn) return;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), SslFd(*conn));
    {
      std::lock_guard lock(mu_);
      if (gone_) return;
      conn_ = std::move(conn);
    }
    auto write = [&](const std::string& data) {
      return SSL_write(ssl.get(), data.data(), static_cast<int>(data.size())) > 0;
    };
    if (SSL_connect(ssl.get()) != 1 || !write(head)) return;
    for (;;) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return gone_ || ended_ || !queue_.empty(); });
      if (gone_) return;
      std::string data = std::exchange(queue_, "");
      bool last = ended_;
      lock.unlock();
      if (!data.empty() && !write(data)) return;
      if (last) break;
    }
    // The reply's head, then its Content-Length bytes.
    char buf[4096];
    for (;;) {
      size_t end = reply_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string lower = base::AsciiLower(reply_.substr(0, end));
        size_t at = lower.find("\r\ncontent-length:");
        size_t want =
            at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 17, nullptr, 10);
        if (reply_.size() >= end + 4 + want) {
          code_ = 0;
          return;
        }
      }
      int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n <= 0) return;
      reply_.append(buf, static_cast<size_t>(n));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<httpserver::testing::RawConn> conn_;
  std::string queue_;
  bool ended_ = false, gone_ = false;
  int code_ = 1;
  std::string reply_;
  std::thread thread_;
};
#else
// A curl sending the standard input it reads from a pipe (chunked), its reply going to
// a file.
class PipedPut {
 public:
  PipedPut(const std::vector<std::string>& argv, std::string out) : out_(std::move(out)) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    base::Fd read(fds[0]);
    write_ = base::Fd(fds[1]);
    auto reply = base::OpenFile(out_, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_TRUE(reply);
    pid_ = Spawn(argv, read.get(), reply->get());
    EXPECT_GT(pid_, 0);
  }
  bool Send(std::string_view data) { return static_cast<bool>(base::WriteAll(write_.get(), data)); }
  void End() { write_ = base::Fd(); }
  void Kill() { ::kill(pid_, SIGKILL); }
  int Wait() { return WaitExit(pid_); }
  base::Json Reply() const {
    auto text = base::ReadFile(out_);
    if (!text) return {};
    auto j = base::DecodeFirstJSON(*text);
    return j ? *j : base::Json();
  }

 private:
  std::string out_;
  base::Fd write_;
  pid_t pid_ = -1;
};
#endif

class PhoneTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
#ifndef _WIN32
    // Writes into a pipe whose reader was killed must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
#endif
  }

  std::vector<std::string> CurlArgs(const std::string& token, const std::string& pin = "") {
    std::vector<std::string> a = {"curl",
                                  "-sS",
                                  "--http1.1",
                                  "--tlsv1.3",
                                  "-k",
                                  "--pinnedpubkey",
                                  pin.empty() ? CurlPin(env_.keys->SPKISHA256()) : pin,
                                  "-w",
                                  "\n%{http_code}"};
    if (!token.empty()) a.insert(a.end(), {"-H", "Authorization: Bearer " + token});
    return a;
  }

  CurlReply Curl(const Serving& srv, const std::string& token, std::vector<std::string> args,
                 const std::string& path, const std::string& input = "",
                 const std::string& pin = "") {
    std::vector<std::string> argv = CurlArgs(token, pin);
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(srv.URL(path));
    auto res = testutil::Run(argv, input);
    CurlReply out{res.exit_code, 0, res.out, res.err};
    size_t nl = res.out.rfind('\n');
    if (nl != std::string::npos) {
      out.status = std::atoi(res.out.c_str() + nl + 1);
      out.body = res.out.substr(0, nl);
    }
    return out;
  }

  CurlReply PutFile(const Serving& srv, const std::string& token, const std::string& id,
                    int64_t offset, const std::string& data) {
    std::string path = dir_.Join("piece-" + std::to_string(pieces_++));
    EXPECT_TRUE(base::WriteFile(path, data));
    return Curl(srv, token, {"-T", path, "-H", "Upload-Offset: " + std::to_string(offset)},
                "/v1/items/" + id + "/data");
  }

  std::unique_ptr<PipedPut> StartPipedPut(const Serving& srv, const std::string& token,
                                          const std::string& id, int64_t offset) {
#ifdef _WIN32
    return std::make_unique<PipedPut>(
        srv.port(),
        "PUT /v1/items/" + id + "/data HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.port()) +
            "\r\nAuthorization: Bearer " + token + "\r\nUpload-Offset: " + std::to_string(offset) +
            "\r\nTransfer-Encoding: chunked\r\n\r\n");
#else
    std::vector<std::string> argv = CurlArgs(token);
    argv.insert(argv.end(), {"-T", "-", "-H", "Upload-Offset: " + std::to_string(offset),
                             srv.URL("/v1/items/" + id + "/data")});
    return std::make_unique<PipedPut>(argv, dir_.Join("reply-" + std::to_string(pieces_++)));
#endif
  }

  // The item encrypted the way a phone does, by the age program.
  struct AgeItem {
    std::string id, content, enc;
  };
  AgeItem SealWithAge(size_t size) {
    AgeItem it{protocol::NewUUID(), Content(size, 7), ""};
    std::string plain = dir_.Join(it.id + ".env");
    std::string sealed = dir_.Join(it.id + ".age");
    EXPECT_TRUE(base::WriteFile(
        plain, protocol::EncodeEnvelopeHeader(ingest::testing_::HeaderFor(it.content, it.id)) +
                   it.content));
    auto res = testutil::Run({"age", "-r", env_.keys->Recipient(), "-o", sealed, plain});
    EXPECT_EQ(res.exit_code, 0) << res.err;
    auto enc = base::ReadFile(sealed);
    EXPECT_TRUE(enc);
    if (enc) it.enc = *enc;
    return it;
  }
  CurlReply Announce(const Serving& srv, const std::string& token, const AgeItem& it) {
    base::Json j = {{"item_id", it.id},
                    {"size", static_cast<int64_t>(it.enc.size())},
                    {"sha256", base::Sha256Hex(it.enc)}};
    return Curl(srv, token, {"--data-binary", "@-", "-H", "Content-Type: application/json"},
                "/v1/items", base::DumpJSON(j));
  }
  // Polls the status as the phone does until it reads `want`.
  bool CurlWaitForStatus(const Serving& srv, const std::string& token, const std::string& id,
                         std::string_view want) {
    for (int i = 0; i < 300; ++i) {
      if (Curl(srv, token, {}, "/v1/items/" + id).json().value("status", "") == want) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // The filed file holds exactly the phone's content.
  void ExpectFiled(const AgeItem& it) {
    auto st = env_.store->Status(it.id);
    ASSERT_TRUE(st);
    ASSERT_EQ(st->State, ingest::kStateStored);
    EXPECT_EQ(ingest::testing_::FileHash(env_.Abs(st->Path)), base::Sha256Hex(it.content));
  }

  base::TempDir dir_;
  int pieces_ = 0;
};

TEST_F(PhoneTest, PairsAgainstThePinAndUploadsInPieces) {
  QB_REQUIRE_PROGRAM("curl");
  QB_REQUIRE_PROGRAM("age");
  StartWorker();
  Serving srv(server());
  ASSERT_GT(srv.port(), 0);
  auto code = devices_->NewPairCodeFor("");
  ASSERT_TRUE(code);
  std::string pair_body =
      base::DumpJSON({{"pair_code", code->code}, {"device_name", "Pixel de Léa"}});

  // A phone that pinned another key never talks to this server.
  auto other = crypto::GenerateAgentKeys();
  ASSERT_TRUE(other);
  CurlReply r = Curl(srv, "", {"--data-binary", "@-"}, "/v1/pair", pair_body,
                     CurlPin((*other)->SPKISHA256()));
  EXPECT_EQ(r.exit, 90) << r.err;  // the pinned key did not match

  r = Curl(srv, "", {"--data-binary", "@-"}, "/v1/pair", pair_body);
  ASSERT_EQ(r.status, 200) << r.body << r.err;
  std::string token = r.json().value("device_token", "");
  EXPECT_EQ(r.json().value("spki_sha256", ""), env_.keys->SPKISHA256());
  r = Curl(srv, token, {}, "/v1/info");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json().value("agent_id", ""), env_.keys->AgentID());

  AgeItem it = SealWithAge((3 << 20) + 12345);
  const int64_t size = static_cast<int64_t>(it.enc.size());
  r = Announce(srv, token, it);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().value("status", ""), "receiving");

  const int64_t first = 1 << 20;
  r = PutFile(srv, token, it.id, 0, it.enc.substr(0, first));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().value("status", ""), "receiving");
  EXPECT_EQ(r.json().value("offset", -1), first);

  // Sent again from the start: refused with where to resume.
  r = PutFile(srv, token, it.id, 0, it.enc);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().value("code", ""), "offset_mismatch");
  EXPECT_EQ(r.json().value("offset", -1), first);

  // The rest streamed from standard input, so chunked.
  r = Curl(srv, token, {"-v", "-T", "-", "-H", "Upload-Offset: " + std::to_string(first)},
           "/v1/items/" + it.id + "/data", it.enc.substr(first));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.err.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(r.json().value("status", ""), "verifying");
  EXPECT_EQ(r.json().value("offset", -1), size);

  ASSERT_TRUE(CurlWaitForStatus(srv, token, it.id, "stored"));
  ExpectFiled(it);
  EXPECT_TRUE(srv.Stop());
}

TEST_F(PhoneTest, ThirdParallelUploadIsBusy) {
  QB_REQUIRE_PROGRAM("curl");
  Paired phone = Pair();
  Serving srv(server());
  std::vector<ingest::testing_::Env::Item> items;
  for (unsigned i = 0; i < 3; ++i) {
    items.push_back(env_.Make(Content(5000, i)));
    ASSERT_EQ(Post("/v1/items", AnnounceBody(items.back()), phone.token).status, 200);
  }
  auto a = StartPipedPut(srv, phone.token, items[0].id, 0);
  auto b = StartPipedPut(srv, phone.token, items[1].id, 0);
  ASSERT_TRUE(a->Send(items[0].enc.substr(0, 1000)));
  ASSERT_TRUE(b->Send(items[1].enc.substr(0, 1000)));
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return ServerTestHooks::Uploads(server(), phone.device.ID) == 2; }, 30s));

  CurlReply r = PutFile(srv, phone.token, items[2].id, 0, items[2].enc);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.json().value("code", ""), "busy");
  EXPECT_EQ(r.json().value("message", ""), "at most 2 simultaneous uploads per device");

  // The first one ends: its bytes are kept and the next upload is taken.
  a->End();
  EXPECT_EQ(a->Wait(), 0);
  base::Json ja = a->Reply();
  EXPECT_EQ(ja.value("status", ""), "receiving") << ja;
  EXPECT_EQ(ja.value("offset", -1), 1000);
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return ServerTestHooks::Uploads(server(), phone.device.ID) == 1; }, 30s));
  r = PutFile(srv, phone.token, items[2].id, 0, items[2].enc);
  EXPECT_EQ(r.status, 200) << r.body;

  b->End();
  EXPECT_EQ(b->Wait(), 0);
  EXPECT_EQ(ServerTestHooks::Uploads(server(), phone.device.ID), 0);
}

TEST_F(PhoneTest, KilledPhoneResumesFromTheStatusOffset) {
  QB_REQUIRE_PROGRAM("curl");
  QB_REQUIRE_PROGRAM("age");
  Paired phone = Pair();
  StartWorker();
  Serving srv(server());
  AgeItem it = SealWithAge(6 << 20);
  ASSERT_EQ(Announce(srv, phone.token, it).status, 200);

  auto up = StartPipedPut(srv, phone.token, it.id, 0);
  const size_t sent = 5 << 20;
  std::thread writer([&] { (void)up->Send(it.enc.substr(0, sent)); });
  // The store writes what it received in large blocks: wait for the first one.
  const std::string staging = env_.dest->stagingPath(it.id);
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        auto st = base::Stat(staging);
        return st && st->st_size >= (4 << 20);
      },
      30s));
  up->Kill();
  up->Wait();
  up->End();
  writer.join();

  ASSERT_TRUE(testutil::WaitFor([&] { return !log_->With("envoi interrompu").empty(); }, 30s));
  auto logged = log_->With("envoi interrompu")[0];
  EXPECT_EQ(logged.attrs["item_id"], it.id);
  EXPECT_FALSE(logged.attrs["erreur"].empty());

  CurlReply r = Curl(srv, phone.token, {}, "/v1/items/" + it.id);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json().value("status", ""), "receiving");
  const int64_t held = r.json().value("offset", int64_t{-1});
  EXPECT_GE(held, 4 << 20);
  EXPECT_LE(held, static_cast<int64_t>(sent));
  EXPECT_EQ(logged.attrs["offset"], std::to_string(held));

  r = PutFile(srv, phone.token, it.id, held, it.enc.substr(held));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().value("status", ""), "verifying");
  ASSERT_TRUE(CurlWaitForStatus(srv, phone.token, it.id, "stored"));
  ExpectFiled(it);
}

TEST_F(PhoneTest, OnlyTLS13) {
  QB_REQUIRE_PROGRAM("openssl");
  Serving srv(server());
  struct Case {
    const char* flag;
    bool connects;
  } cases[] = {{"-tls1_2", false}, {"-tls1_3", true}};
  for (const auto& c : cases) {
    auto res =
        testutil::Run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(srv.port()),
                       c.flag, "-brief", "-ign_eof"},
                      "GET /v1/info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(res.exit_code == 0, c.connects) << c.flag << "\n" << res.out << res.err;
    EXPECT_EQ(res.out.find("HTTP/1.1 401 Unauthorized") != std::string::npos, c.connects)
        << c.flag << "\n"
        << res.out;
  }
}

TEST_F(PhoneTest, SilentConnectionIsClosed) {
  ServerTestHooks::SetTimeouts(server(), 300ms, 5s);
  Serving srv(server());
  auto conn = httpserver::testing::RawConn::Dial("127.0.0.1", srv.port());
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->WaitClosed(30s));
  EXPECT_EQ(conn->received(), "");
}

TEST_F(PhoneTest, StopsDuringAnUpload) {
  QB_REQUIRE_PROGRAM("curl");
  ServerTestHooks::SetTimeouts(server(), 10s, 200ms);
  Paired phone = Pair();
  auto it = env_.Make(Content(5000));
  ASSERT_EQ(Post("/v1/items", AnnounceBody(it), phone.token).status, 200);
  Serving srv(server());
  auto up = StartPipedPut(srv, phone.token, it.id, 0);
  ASSERT_TRUE(up->Send(it.enc.substr(0, 1000)));
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return ServerTestHooks::Uploads(server(), phone.device.ID) == 1; }, 30s));

  EXPECT_TRUE(srv.Stop());
  EXPECT_EQ(ServerTestHooks::Uploads(server(), phone.device.ID), 0);
  EXPECT_EQ(log_->With("envoi interrompu").size(), 1u);
  up->End();
  EXPECT_NE(up->Wait(), 0);
}

// What openssl s_client receives for a request sent as is (it sends every byte it is
// given, where curl holds back a very long header); ends when the agent hangs up.
testutil::RunResult RawTLSRequest(int port, const std::string& request) {
  return testutil::Run({"timeout", "30", "openssl", "s_client", "-connect",
                        "127.0.0.1:" + std::to_string(port), "-tls1_3", "-quiet", "-ign_eof"},
                       request);
}

// Header fields too long for the parser are answered 431 and the agent serves on.
TEST_F(PhoneTest, OversizedHeaderFieldsAreRefused) {
  QB_REQUIRE_PROGRAM("curl");
  QB_REQUIRE_PROGRAM("openssl");
  QB_REQUIRE_PROGRAM("timeout");
  Paired phone = Pair();
  Serving srv(server());
  struct Case {
    size_t name, value;
  } cases[] = {{3, 65535}, {3, 65536}, {3, 65534}, {3, 1000000}, {65600, 1}};
  for (const auto& c : cases) {
    const std::string label = std::to_string(c.name) + "/" + std::to_string(c.value);
    auto res =
        RawTLSRequest(srv.port(), "GET /v1/info HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                      phone.token + "\r\nX" + std::string(c.name - 1, 'a') + ": " +
                                      std::string(c.value, 'a') + "\r\n\r\n");
    EXPECT_EQ(res.exit_code, 0) << label << " " << res.err;
    EXPECT_TRUE(res.out.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"))
        << label << " " << res.out.substr(0, 200);
    CurlReply r = Curl(srv, phone.token, {}, "/v1/info");
    EXPECT_EQ(r.status, 200) << label << " " << r.err;
  }
}

// A TLS connection from a chosen source address that shakes hands and, at most after
// one request, says nothing more.
class QuietTLS {
 public:
  static std::unique_ptr<QuietTLS> Open(SSL_CTX* ctx, int port, const std::string& source,
                                        std::string_view request = "") {
    auto conn = httpserver::testing::RawConn::Dial("127.0.0.1", port, source);
    if (!conn) return nullptr;
    auto q = std::unique_ptr<QuietTLS>(new QuietTLS(std::move(*conn), SSL_new(ctx)));
    SSL_set_fd(q->ssl_.get(), SslFd(q->conn_));
    if (SSL_connect(q->ssl_.get()) != 1) return nullptr;
    if (request.empty()) return q;
    if (SSL_write(q->ssl_.get(), request.data(), static_cast<int>(request.size())) <= 0) {
      return nullptr;
    }
    // The whole reply: a JSON error body ends with a line feed.
    std::string got;
    char buf[4096];
    while (got.find("}\n") == std::string::npos) {
      int n = SSL_read(q->ssl_.get(), buf, sizeof buf);
      if (n <= 0) return nullptr;
      got.append(buf, static_cast<size_t>(n));
    }
    return q;
  }

 private:
  QuietTLS(httpserver::testing::RawConn conn, SSL* ssl)
      : conn_(std::move(conn)), ssl_(ssl, SSL_free) {}
  httpserver::testing::RawConn conn_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_;
};

// Enough descriptors for a flood and the server's side of it, or false.
#ifdef _WIN32
bool RaiseFileLimit(int) {
  return true;  // sockets are handles there, in no table of bounded size
}
#else
bool RaiseFileLimit(rlim_t want) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= want) return true;
  lim.rlim_cur = std::min(want, lim.rlim_max);
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur >= want;
}
#endif

TEST_F(PhoneTest, PhonesAreServedThroughAFloodOfSilentConnections) {
  QB_REQUIRE_PROGRAM("curl");
  if (!RaiseFileLimit(4096)) GTEST_SKIP() << "not enough file descriptors";
  // No connection of the flood ends by itself while the test runs, however slowly the
  // machine makes the handshakes.
  ServerTestHooks::SetTimeouts(server(), 600s, 5s);
  Paired phone = Pair();
  Serving srv(server());
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  ASSERT_TRUE(ctx);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  std::vector<httpserver::testing::RawConn> raw;
  std::vector<std::unique_ptr<QuietTLS>> tls;
  auto phone_info = [&] { return Curl(srv, phone.token, {"--max-time", "30"}, "/v1/info"); };

  // From one address: 300 bare sockets, 300 handshakes without a request. That
  // address gets its share and no more.
  for (int i = 0; i < 300; ++i) {
    auto c = httpserver::testing::RawConn::Dial("127.0.0.1", srv.port(), "127.0.0.2");
    ASSERT_TRUE(c);
    raw.push_back(std::move(*c));
  }
  int admitted = 0;
  for (int i = 0; i < 300; ++i) {
    if (auto q = QuietTLS::Open(ctx.get(), srv.port(), "127.0.0.3")) {
      tls.push_back(std::move(q));
      ++admitted;
    }
  }
  EXPECT_EQ(admitted, kMaxConnectionsPerPeer);
  CurlReply r = phone_info();
  EXPECT_EQ(r.status, 200) << r.err;

  // From many addresses, more than the server holds: bare sockets, and connections
  // kept open after one refused request. The ones that waited longest make room for
  // each newcomer, the phone included.
  for (int i = 0; i < 260; ++i) {
    auto c = httpserver::testing::RawConn::Dial("127.0.0.1", srv.port(),
                                                "127.0.1." + std::to_string(1 + i / 13));
    ASSERT_TRUE(c);
    raw.push_back(std::move(*c));
  }
  for (int i = 0; i < 20; ++i) {
    auto q = QuietTLS::Open(ctx.get(), srv.port(), "127.0.2." + std::to_string(1 + i),
                            "GET /v1/info HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(q) << i;
    tls.push_back(std::move(q));
  }
  r = phone_info();
  EXPECT_EQ(r.status, 200) << r.err;
  EXPECT_EQ(r.json().value("agent_id", ""), env_.keys->AgentID());

  // Hundreds of refusals, a few records, each with its count.
  auto per_address = log_->With("trop de connexions depuis une même adresse : connexion fermée");
  auto full = log_->With("trop de connexions : connexion fermée");
  ASSERT_FALSE(per_address.empty());
  ASSERT_FALSE(full.empty());
  EXPECT_LE(per_address.size() + full.size(), 6u);
  EXPECT_FALSE(per_address[0].attrs["adresse"].empty());
  EXPECT_FALSE(per_address[0].attrs["nombre"].empty());
}

TEST_F(PhoneTest, ThirdUploadIsRefusedBeforeItsBody) {
  QB_REQUIRE_PROGRAM("curl");
  QB_REQUIRE_PROGRAM("openssl");
  QB_REQUIRE_PROGRAM("timeout");
  Paired phone = Pair();
  Serving srv(server());
  std::vector<ingest::testing_::Env::Item> items;
  for (unsigned i = 0; i < 3; ++i) {
    items.push_back(env_.Make(Content(5000, i)));
    ASSERT_EQ(Post("/v1/items", AnnounceBody(items.back()), phone.token).status, 200);
  }
  auto a = StartPipedPut(srv, phone.token, items[0].id, 0);
  auto b = StartPipedPut(srv, phone.token, items[1].id, 0);
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return ServerTestHooks::Uploads(server(), phone.device.ID) == 2; }, 30s));

  // The phone sends only the head of a large upload and waits for the verdict, asking
  // for "100 Continue" or not: the refusal comes, and the agent hangs up.
  for (std::string expect : {"", "Expect: 100-continue\r\n"}) {
    const std::string head =
        "PUT /v1/items/" + items[2].id + "/data HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
        phone.token + "\r\nUpload-Offset: 0\r\nContent-Length: 500000000\r\n" + expect + "\r\n";
    auto res = RawTLSRequest(srv.port(), head);
    EXPECT_EQ(res.exit_code, 0) << expect << res.err;
    EXPECT_TRUE(res.out.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << expect << res.out;
    EXPECT_NE(res.out.find("Connection: close\r\n"), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("\"code\":\"busy\""), std::string::npos) << res.out;
    EXPECT_EQ(res.out.find("100 Continue"), std::string::npos) << res.out;
  }
  EXPECT_EQ(env_.store->Status(items[2].id)->Offset, 0);

  a->End();
  b->End();
  EXPECT_EQ(a->Wait(), 0);
  EXPECT_EQ(b->Wait(), 0);
}

TEST_F(PhoneTest, OnlyTheAnnouncingPhoneSendsItsBytes) {
  QB_REQUIRE_PROGRAM("curl");
  QB_REQUIRE_PROGRAM("age");
  Paired owner = Pair("Pixel");
  Paired other = Pair("Galaxy");
  StartWorker();
  Serving srv(server());
  AgeItem it = SealWithAge(20000);
  ASSERT_EQ(Announce(srv, owner.token, it).status, 200);

  // The other phone of the profile, sending bytes that would fail the item's checks,
  // learns nothing of it and changes nothing.
  std::string junk(it.enc.size(), 'x');
  CurlReply r = PutFile(srv, other.token, it.id, 0, junk);
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(r.json().value("code", ""), "not_found");
  EXPECT_EQ(env_.store->Status(it.id)->Offset, 0);

  r = PutFile(srv, owner.token, it.id, 0, it.enc);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().value("status", ""), "verifying");
  ASSERT_TRUE(CurlWaitForStatus(srv, owner.token, it.id, "stored"));
  ExpectFiled(it);
  EXPECT_EQ(env_.store->Status(it.id)->Attempts, 0);
}

}  // namespace
}  // namespace lan
