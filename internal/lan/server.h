// The phone API: the HTTPS server through which paired phones pair, announce and
// upload their encrypted items and follow them until they are filed, ask what is still
// stored, move what they deleted to the trash, browse their photos and reach the cloud
// relay. The agent fills a ServerConfig, builds one Server and runs Serve on its
// listening socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/time.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "httpserver/router.h"
#include "lan/devices.h"
#include "lan/errors.h"
#include "logging/logging.h"

struct ssl_ctx_st;

namespace crypto {
class AgentKeys;
}
namespace gallery {
class Library;
}
namespace ingest {
class Store;
class Worker;
}  // namespace ingest

namespace lan {

namespace detail {
class RateLimiter;
}

// ErrUnassigned, ErrRelayRefused, ErrComputerUnreachable and ErrRelayNotEnabled are
// in lan/errors.h.

// The store and worker of one device's profile. Neither is owned.
struct StoreTarget {
  ingest::Store* Store = nullptr;
  ingest::Worker* Worker = nullptr;
};

// What a phone receives to reach the relay by itself. PhoneToken is secret.
struct RelayAccessResponse {
  std::string URL;
  std::string AccountID;
  std::string PhoneToken;
  std::string Email;  // may be empty
};

// The JSON body of every failure a handler reports.
struct ErrorResponse {
  std::string Code;               // "code": machine-readable
  std::string Message;            // "message": in the request's language
  std::optional<int64_t> Offset;  // "offset": only with offset_mismatch
};

// Callbacks run on the request's own thread, never under a lock of the server.
using RouteFunc = std::function<base::Result<StoreTarget>(const Device&)>;
using GalleryFunc = std::function<base::Result<gallery::Library*>(const Device&)>;
// (request context, device, relay address (may be empty), link code) -> account id.
using RelayLinkFunc = std::function<base::Result<std::string>(
    const base::Context&, const Device&, std::string_view url, std::string_view code)>;
using RelayAccountsFunc = std::function<std::vector<std::string>()>;
using RelayZoneFunc = std::function<std::string(const Device&)>;
using RelayAccessFunc =
    std::function<base::Result<RelayAccessResponse>(const base::Context&, const Device&)>;

// What the agent gives the phone API. Pointers are not owned and must outlive the
// server.
struct ServerConfig {
  // Required: agent identifier, age recipient, certificate pin, TLS key, token key.
  std::shared_ptr<const crypto::AgentKeys> Keys;
  std::string Name;  // the agent's display name, shown by GET /v1/info
  // Used only when Route is empty; then both are required.
  ingest::Store* Store = nullptr;
  ingest::Worker* Worker = nullptr;
  // Finds the calling device's profile store and worker.
  RouteFunc Route;
  // Finds the photos a device may browse. Empty: no device may browse.
  GalleryFunc Gallery;
  lan::Devices* Devices = nullptr;  // required
  // Links the computer to a relay account. Empty: this computer does not manage it.
  RelayLinkFunc RelayLink;
  RelayAccountsFunc RelayAccounts;  // optional
  RelayZoneFunc RelayZone;          // optional
  // Gets the phone its own relay access. Empty: every request answers relay_none.
  RelayAccessFunc RelayAccess;
  logging::Logger Logger;      // discards everything by default
  base::Clock* Now = nullptr;  // null: the system clock
  // The TLS settings ServerTLS made for Keys. Empty: Serve makes them.
  std::shared_ptr<ssl_ctx_st> TLS;
};

// The phone API's TLS settings for the key set: a certificate made anew, at every
// start, from the stored key, valid from `now`. Apart from Serve so that a start can
// make them while it opens the rest.
base::Result<std::shared_ptr<ssl_ctx_st>> ServerTLS(const crypto::AgentKeys& keys, base::Time now);

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The route table behind the per-request language step.
  httpserver::Handler Handler();

  // Serves the API over TLS 1.3 on `listener`, a TCP socket already listening, which
  // it takes over, admitting only local peers, until ctx ends; then stops gracefully
  // within 5 seconds and returns no error. Fails before serving when the certificate
  // cannot be made, and when accepting fails for good.
  base::Result<void> Serve(const base::Context& ctx, base::Fd listener);

  // How long no authenticated call has been running: 0 while one runs, the largest
  // duration when none has ever ended. Pairing does not count; a refused token does.
  base::Duration IdleFor() const;

  const ServerConfig& config() const { return cfg_; }

 private:
  friend std::unique_ptr<Server> NewServer(ServerConfig cfg);
  friend struct ServerTestHooks;
  using ResponseWriter = httpserver::ResponseWriter;
  using Request = httpserver::Request;
  // A route handler that needs the calling device (see auth).
  using DeviceHandler = void (Server::*)(ResponseWriter&, Request&, const Device&);

  explicit Server(ServerConfig cfg);

  // The route table (routes.cpp): registers every route on mux.
  void addRoutes(httpserver::Router& mux);

  // Helpers of the route handlers.
  httpserver::Handler auth(DeviceHandler h);
  void storeError(ResponseWriter& w, const base::Error& err) const;
  void internalError(ResponseWriter& w, const base::Error& err) const;
  std::optional<StoreTarget> target(ResponseWriter& w, const Device& d) const;
  gallery::Library* galleryFor(ResponseWriter& w, const Device& d) const;
  bool startUpload(const std::string& device_id);
  void endUpload(const std::string& device_id);
  int64_t nowNanos() const;

  // Pairing, info and upload routes (items.cpp).
  void handlePair(ResponseWriter& w, Request& r);
  void handleInfo(ResponseWriter& w, Request& r, const Device& d);
  void handleAnnounce(ResponseWriter& w, Request& r, const Device& d);
  void handleData(ResponseWriter& w, Request& r, const Device& d);
  void handleStatus(ResponseWriter& w, Request& r, const Device& d);

  // What the computer holds for the phone: resend, claims, settings, presence, trash
  // (library_routes.cpp).
  void handleResendDone(ResponseWriter& w, Request& r, const Device& d);
  void handleClaim(ResponseWriter& w, Request& r, const Device& d);
  void handleSettings(ResponseWriter& w, Request& r, const Device& d);
  void handleCheck(ResponseWriter& w, Request& r, const Device& d);
  void handleTrash(ResponseWriter& w, Request& r, const Device& d);

  // Browsing the profile's photos (gallery_routes.cpp).
  void handleGallery(ResponseWriter& w, Request& r, const Device& d);
  void handleGalleryThumb(ResponseWriter& w, Request& r, const Device& d);
  void handleGalleryFile(ResponseWriter& w, Request& r, const Device& d);

  // The cloud relay (relay_routes.cpp).
  void handleRelayLink(ResponseWriter& w, Request& r, const Device& d);
  void handleRelayAccess(ResponseWriter& w, Request& r, const Device& d);

  ServerConfig cfg_;
  logging::Logger log_;
  std::unique_ptr<detail::RateLimiter> pair_;
  std::mutex mu_;  // guards uploads_ only
  std::unordered_map<std::string, int> uploads_;
  std::atomic<int32_t> inflight_{0};
  // Unix nanoseconds of the server clock when the last authenticated call ended; 0
  // until one has.
  std::atomic<int64_t> last_active_{0};
  // Connection deadlines and the stop's grace period (tests shorten them).
  base::Duration header_timeout_ = std::chrono::seconds(10);
  base::Duration idle_timeout_ = std::chrono::seconds(120);
  base::Duration shutdown_timeout_ = std::chrono::seconds(5);
};

// Builds the server: gives the registry its own copy of the device-token key, fills in
// the defaults and makes the pairing limiter (5 attempts per address per minute).
// Keys and Devices must be set.
std::unique_ptr<Server> NewServer(ServerConfig cfg);

// Upload slots a device may hold at once.
inline constexpr int kMaxUploadsPerDevice = 2;
// Connections one peer address may hold at once.
inline constexpr int kMaxConnectionsPerPeer = 16;
// The most item identifiers one claim, presence check or trash request may name.
inline constexpr int kMaxRequestIDs = 500;
// Items per gallery page.
inline constexpr int kGalleryPageSize = 200;

}  // namespace lan
