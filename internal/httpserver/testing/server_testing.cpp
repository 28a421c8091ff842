// The loopback test server.
#include "httpserver/testing/server_testing.h"

#include <vector>

#include "base/encoding.h"

namespace httpserver::testing {

// Reads until Read returns 0; the first Read error is returned as is, and no digest is made.
base::Result<StreamDigest> Digest(base::Reader& r, size_t chunk) {
  base::Sha256 sha;
  StreamDigest d;
  std::vector<char> buf(chunk);
  while (true) {
    QB_ASSIGN_OR_RETURN(size_t n, r.Read(buf));
    if (n == 0) break;
    sha.Update(std::string_view(buf.data(), n));
    d.size += static_cast<int64_t>(n);
  }
  d.sha256 = sha.FinalHex();
  return d;
}

TestServer::TestServer(Handler h, ServerOptions opts, std::string host)
    : host_(std::move(host)), tls_(opts.tls != nullptr) {
  server_ = std::make_unique<Server>(std::move(h), std::move(opts));
  // Port 0 lets the system pick a free port. When listening fails, port_ stays 0, ok() reports
  // false and no thread runs.
  auto l = ListenTCP(host_, 0);
  if (!l) return;
  port_ = l->port;
  // Stop cancels this context, which is what makes Serve return.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel_ = cancel;
  // The listening descriptor moves into the thread. result_ is written there and read in Stop only
  // after join.
  thread_ = std::thread([this, ctx, fd = std::move(l->fd)]() mutable {
    result_ = server_->Serve(ctx, std::move(fd));
  });
}

TestServer::~TestServer() {
  (void)Stop();
}

std::string TestServer::URL(std::string_view path) const {
  std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) +
         std::string(path);
}

// Only the first call cancels and joins; later calls, including the destructor's, return the same
// result_.
base::Result<void> TestServer::Stop() {
  if (!stopped_) {
    stopped_ = true;
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  return result_;
}

}  // namespace httpserver::testing
