// The remote console's port: one TCP port that answers HTTPS (TLS 1.2 and later) and
// plain HTTP, told apart by the first byte each peer sends, plain HTTP being sent on
// to HTTPS on the same port; optionally port 80 redirecting there too. Local peers
// only.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/runagent.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/time.h"
#include "config/config.h"
#include "crypto/keys.h"
#include "httpserver/addr.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "httpserver/server.h"
#include "logging/logging.h"
#include "platform/paths.h"

namespace agent {

class settingsServer;

// How long a new connection has to send its first byte.
inline constexpr base::Duration kFirstByteTimeout = std::chrono::seconds(10);
// Connections still silent at once; past it the one that has waited longest is closed,
// as the server itself does with connections that send no request.
inline constexpr size_t kMaxSilentConns = 256;

// One half of the console port as a server sees it: the connections sorted to it,
// handed over one at a time.
class chanListener {
 public:
  // Hands a sorted connection to the half; a closed half closes it instead.
  void push(httpserver::AcceptedConn c);
  // The next connection, or nullopt once the half is closed or ctx has ended.
  std::optional<httpserver::AcceptedConn> accept(const base::Context& ctx);
  // Closes the half (any number of times); connections not yet taken are closed.
  void close();
  httpserver::ConnSource source() {
    return [this](const base::Context& ctx) { return accept(ctx); };
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<httpserver::AcceptedConn> q_;
  bool done_ = false;
};

// Splits one listening socket: accepts its connections, closes at once those the
// filter refuses, waits (at most kFirstByteTimeout) for each one's first byte without
// taking it, and gives it to the TLS half when it is 0x16 (a TLS handshake record),
// to the plain half otherwise. Runs from start until ctx ends; then both halves are
// closed (TLS first) and the socket with every connection still silent.
class splitTLS {
 public:
  splitTLS(base::Fd listener, httpserver::PeerFilter filter,
           base::Duration firstByte = kFirstByteTimeout);
  ~splitTLS();  // ends and joins the accepting task
  splitTLS(const splitTLS&) = delete;
  splitTLS& operator=(const splitTLS&) = delete;

  void start(const base::Context& ctx);
  chanListener& tls() { return tls_; }
  chanListener& plain() { return plain_; }
  // Why accepting stopped before ctx ended; none otherwise.
  base::Error err();

 private:
  void run(const base::Context& ctx);

  base::Fd listener_;
  httpserver::PeerFilter filter_;
  base::Duration firstByte_;
  chanListener tls_, plain_;
  base::CancelFunc stop_;
  std::thread thread_;
  std::mutex mu_;
  base::Error err_;
};

// The plain half's answer: 301 to "https://" + Host + the request's path and query
// (400 "requête invalide" for a missing or malformed Host).
void toHTTPS(httpserver::ResponseWriter& w, httpserver::Request& r);
// Port 80's answer: 301 to the Host's host name on the console port.
httpserver::Handler toHTTPSPort(int64_t consolePort);

// Port 80 answers too on a computer (neither a storage box nor Synology) that uses the
// default agent port: there the console opens from an address typed without port.
bool consoleWantsPort80(const config::Config& cfg);

// Runs the console until ctx ends (no error then), or returns why it could not start:
// the certificate, or the console port that cannot be listened on.
base::Result<void> serveConsole(const base::Context& ctx, const platform::Paths& p,
                                const config::Config& cfg, const crypto::AgentKeys& keys,
                                const logging::Logger& log, const restartFunc& restart);
// The same with the console's settings server made by build (once the port is open).
base::Result<void> serveConsoleWith(const base::Context& ctx, const config::Config& cfg,
                                    const crypto::AgentKeys& keys, const logging::Logger& log,
                                    const std::function<std::shared_ptr<settingsServer>()>& build);

}  // namespace agent
