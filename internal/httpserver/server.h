// The HTTP/1.1 server: takes over a listening socket, optionally speaks TLS from an
// in-memory OpenSSL context, runs each connection on its own thread and stops
// gracefully when its context ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/time.h"
#include "httpserver/addr.h"
#include "httpserver/response.h"
#include "logging/logging.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace httpserver {

namespace detail {
struct ServerImpl;
}

// A connection already accepted, with its peer, as a ConnSource hands it over.
struct AcceptedConn {
  base::Fd fd;
  PeerAddr peer;
};
// Gives a server its connections in place of a listening socket (one port shared by
// several servers): blocks until the next one is ready, or returns nullopt once ctx
// has ended or the source has closed, which ends serving.
using ConnSource = std::function<std::optional<AcceptedConn>(const base::Context& ctx)>;

struct ServerOptions {
  // TLS settings (certificate, key, versions); null serves plain HTTP. Shared, never
  // changed by the server.
  std::shared_ptr<ssl_ctx_st> tls;
  // Asked right after accept, before any byte is read or written; a refused peer's
  // connection is closed at once. Null admits every peer.
  PeerFilter accept_peer;
  // The TLS handshake and the request headers must arrive within this time of the
  // connection (or, on a kept-alive connection, of the next request's first byte).
  base::Duration header_timeout = std::chrono::seconds(10);
  // A kept-alive connection with no new request for this long is closed.
  base::Duration idle_timeout = std::chrono::seconds(120);
  // TCP keep-alive probes after this much silence (and between probes), so that a
  // peer that vanished mid-body releases its connection.
  base::Duration keep_alive = std::chrono::seconds(15);
  // How long a stop lets running requests finish before closing their connections.
  base::Duration shutdown_timeout = std::chrono::seconds(5);
  // Connections served at once. When they are all open, the one that has waited
  // longest without sending a complete request (handshake, headers, or idle between
  // requests) is closed to make room; when every one is running a request, the new
  // connection is closed as soon as it is accepted.
  int max_connections = 256;
  // Connections one peer address may hold at once; 0 for no limit. One more is closed
  // as soon as it is accepted.
  int max_connections_per_peer = 0;
  // Request line plus header fields. A single field's name or value longer than
  // 65533 bytes is refused (431) whatever this says.
  size_t max_header_bytes = 1 << 20;
  // The server's own failures (handshakes, malformed requests) go here at debug level.
  logging::Logger logger;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves on `listener`, a TCP socket already listening, which it takes over, until
  // ctx ends. Then it stops accepting, closes idle connections, lets running requests
  // finish for shutdown_timeout, closes the rest (their request contexts end) and
  // returns once every connection thread has been joined. Returns an error only when
  // accepting fails for good. One Serve at a time per server, and the server must
  // outlive it. Handlers must return once their request's context has ended or their
  // reads and writes fail, or the stop waits for them.
  base::Result<void> Serve(const base::Context& ctx, base::Fd listener);
  // The same over the connections a source hands over; accept_peer still applies.
  base::Result<void> Serve(const base::Context& ctx, ConnSource source);

  // Connections open right now.
  int ActiveConnections() const;
  // Those of them waiting for a request: in the handshake, reading a request's head,
  // or idle between two requests.
  int WaitingConnections() const;

 private:
  std::unique_ptr<detail::ServerImpl> impl_;
};

struct Listener {
  base::Fd fd;
  int port = 0;  // the port bound (useful after asking for port 0)
};

// A listening TCP socket on host:port ("" listens on every address, IPv6 and IPv4
// together when the system allows it; port 0 picks a free port).
base::Result<Listener> ListenTCP(std::string_view host, int port);

}  // namespace httpserver
