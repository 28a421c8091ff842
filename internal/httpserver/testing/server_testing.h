// A server running on loopback for the length of a test.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/io.h"
#include "httpserver/server.h"

namespace httpserver::testing {

// Reads a stream to its end in pieces of `chunk` bytes: its size and SHA-256 (hex).
struct StreamDigest {
  int64_t size = 0;
  std::string sha256;
};
base::Result<StreamDigest> Digest(base::Reader& r, size_t chunk = 65536);

class TestServer {
 public:
  // Listens on host (port 0) and serves h on a thread until Stop or destruction.
  explicit TestServer(Handler h, ServerOptions opts = {}, std::string host = "127.0.0.1");
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>" (https with TLS settings).
  std::string URL(std::string_view path = "/") const;
  Server& server() { return *server_; }
  // Ends the server's context and waits for Serve to return; returns its result.
  base::Result<void> Stop();

 private:
  std::unique_ptr<Server> server_;
  std::string host_;
  bool tls_;
  int port_ = 0;
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Result<void> result_;
  bool stopped_ = false;
};

}  // namespace httpserver::testing
