// Tests only: a phone API over a real store, worker and device registry in a temporary
// folder, called in-process or served on loopback, and the server's test seams.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/json.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "httpserver/server.h"
#include "ingest/testfixture.h"
#include "ingest/worker.h"
#include "lan/devices.h"
#include "lan/server.h"
#include "testutil/testutil.h"

namespace lan {

// Reaches the server's private parts.
struct ServerTestHooks {
  static void SetTimeouts(Server& s, base::Duration header, base::Duration shutdown) {
    s.header_timeout_ = header;
    s.shutdown_timeout_ = shutdown;
  }
  static void StoreError(Server& s, httpserver::ResponseWriter& w, const base::Error& err) {
    s.storeError(w, err);
  }
  static gallery::Library* GalleryFor(Server& s, httpserver::ResponseWriter& w, const Device& d) {
    return s.galleryFor(w, d);
  }
  // Upload slots the device holds now.
  static int Uploads(Server& s, const std::string& device_id) {
    std::lock_guard lock(s.mu_);
    auto it = s.uploads_.find(device_id);
    return it == s.uploads_.end() ? 0 : it->second;
  }
};

// One reply of an in-process call.
struct Reply {
  int status = 0;
  httpserver::Headers headers;
  std::string body;
  // The body as JSON; null when it is not JSON.
  base::Json json() const {
    auto j = base::ParseJSON(body);
    return j ? *j : base::Json();
  }
  std::string code() const { return json().value("code", ""); }
  std::string message() const { return json().value("message", ""); }
};

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto reg = OpenDevices(env_.dir.Join("devices.db"), &clock_);
    ASSERT_TRUE(reg) << reg.error().text();
    devices_.emplace(std::move(*reg));
    worker_ = env_.store->NewWorker();
    cfg_.Keys = env_.keys;
    cfg_.Name = "Bureau";
    cfg_.Devices = &*devices_;
    cfg_.Store = env_.store.get();
    cfg_.Worker = worker_.get();
    cfg_.Logger = logging::Logger(log_);
    cfg_.Now = &clock_;
  }
  void TearDown() override { StopWorker(); }

  // The server, built on first use from cfg_.
  Server& server() {
    if (!server_) {
      server_ = NewServer(cfg_);
      handler_ = server_->Handler();
    }
    return *server_;
  }

  // A phone paired into the profile (the main one by default).
  Paired Pair(std::string_view name = "Pixel", std::string_view profile = "") {
    server();  // gives the registry its token key
    auto code = devices_->NewPairCodeFor(profile);
    EXPECT_TRUE(code) << code.error().text();
    auto p = devices_->Pair(code->code, name);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : Paired{};
  }

  struct Call {
    std::string method = "GET";
    std::string target;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string token;                     // sent as "Bearer <token>" when not empty
    std::string remote;                    // the peer, when not the default one
    std::unique_ptr<base::Reader> reader;  // the body as a stream, in place of body
  };
  Reply Do(Call c) {
    server();
    auto r = httpserver::Request::Make(c.method, c.target, c.body);
    EXPECT_TRUE(r) << c.target;
    if (!r) return {};
    if (!c.token.empty()) r->header.Set("Authorization", "Bearer " + c.token);
    for (auto& [k, v] : c.headers)
      r->header.Add(k, v);
    if (!c.remote.empty()) r->remote_addr = c.remote;
    if (c.reader) {
      r->content_length = -1;
      r->set_body(std::move(c.reader));
    }
    httpserver::ResponseRecorder w;
    handler_(w, *r);
    return {w.code(), w.headers(), w.body()};
  }
  Reply Get(std::string target, std::string token) {
    return Do({.target = std::move(target), .token = std::move(token)});
  }
  Reply Post(std::string target, std::string body, std::string token = "") {
    return Do({.method = "POST",
               .target = std::move(target),
               .body = std::move(body),
               .token = std::move(token)});
  }
  Reply Put(std::string id, int64_t offset, std::string body, std::string token) {
    return Do({.method = "PUT",
               .target = "/v1/items/" + id + "/data",
               .body = std::move(body),
               .headers = {{"Upload-Offset", std::to_string(offset)}},
               .token = std::move(token)});
  }
  static std::string AnnounceBody(const ingest::testing_::Env::Item& it) {
    base::Json j = {{"item_id", it.id},
                    {"size", static_cast<int64_t>(it.enc.size())},
                    {"sha256", base::Sha256Hex(it.enc)}};
    return base::DumpJSON(j);
  }

  // Files offered items in the background until the test ends.
  void StartWorker() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    worker_cancel_ = cancel;
    worker_thread_ = std::thread([this, ctx = ctx] { worker_->Run(ctx); });
  }
  void StopWorker() {
    worker_cancel_();
    if (worker_thread_.joinable()) worker_thread_.join();
  }

  // The item's status as the phone reads it, once it says `want`.
  bool WaitForStatus(const std::string& id, const std::string& token, std::string_view want) {
    return testutil::WaitFor(
        [&] { return Get("/v1/items/" + id, token).json().value("status", "") == want; },
        std::chrono::seconds(30));
  }

  ingest::testing_::Env env_;
  base::FakeClock clock_{base::Time::Unix(1715900000)};
  std::optional<Devices> devices_;
  std::unique_ptr<ingest::Worker> worker_;
  std::shared_ptr<ingest::testing_::CaptureHandler> log_ =
      std::make_shared<ingest::testing_::CaptureHandler>();
  ServerConfig cfg_;
  std::unique_ptr<Server> server_;
  httpserver::Handler handler_;

 private:
  base::CancelFunc worker_cancel_;
  std::thread worker_thread_;
};

// curl's form of a pin: "sha256//" and the base64 of the digest.
inline std::string CurlPin(std::string_view hex) {
  auto raw = base::HexDecode(hex);
  return raw ? "sha256//" + base::Base64Encode(*raw) : "";
}

// The server on a loopback socket for the length of a test.
class Serving {
 public:
  explicit Serving(Server& s, std::string host = "127.0.0.1") {
    auto l = httpserver::ListenTCP(host, 0);
    EXPECT_TRUE(l) << l.error().text();
    if (!l) return;
    port_ = l->port;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, &s, ctx = ctx, fd = std::move(l->fd)]() mutable {
      result_ = s.Serve(ctx, std::move(fd));
    });
  }
  // Served from a listener made elsewhere (in another network namespace).
  Serving(Server& s, base::Fd listener, int port) : port_(port) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, &s, ctx = ctx, fd = std::move(listener)]() mutable {
      result_ = s.Serve(ctx, std::move(fd));
    });
  }
  ~Serving() { Stop(); }

  int port() const { return port_; }
  std::string URL(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Ends the context and waits for Serve; its result.
  base::Result<void> Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  int port_ = 0;
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Result<void> result_;
};

}  // namespace lan
