// The phone API's frame: configuration defaults, the language step, bearer-token
// authentication with the activity count, the error replies shared by the routes,
// upload slots, and serving over TLS 1.3 to local peers only.
#include "lan/server.h"

#include <limits>

#include "crypto/keys.h"
#include "crypto/tls.h"
#include "httpserver/addr.h"
#include "httpserver/server.h"
#include "i18n/i18n.h"
#include "ingest/errors.h"
#include "ingest/store.h"
#include "lan/detail/api.h"
#include "lan/detail/ratelimit.h"

namespace lan {

namespace {

// Each message is built once, on first call, as a function-local static. i18n::New makes it
// translatable, so writeError shows it in the request's language: the tests expect "token missing"
// in English and "jeton absent" in French.
const base::Error& errNoToken() {
  static const base::Error e = i18n::New("jeton absent");
  return e;
}
const base::Error& errBadToken() {
  static const base::Error e = i18n::New("jeton inconnu ou révoqué");
  return e;
}
const base::Error& errDestination() {
  static const base::Error e = i18n::New("destination indisponible (disque débranché ?)");
  return e;
}
const base::Error& errNoGallery() {
  static const base::Error e =
      i18n::New("cet appareil n'est pas autorisé à voir les photos (réglage de l'ordinateur)");
  return e;
}
// A Route callback that answered without a store or a worker.
const base::Error& errNoTarget() {
  static const base::Error e = i18n::New("lan: aucun magasin pour cet appareil");
  return e;
}

// Five pairing attempts per address in a sliding 60-second window. In RateLimiterTest, attempts
// allowed at t = 0, 10, 20, 30 and 40 s make the sixth, at 50 s, fail. A new attempt is allowed at
// 60 s, once the first one leaves the window.
constexpr int kPairAttempts = 5;
constexpr base::Duration kPairWindow = std::chrono::seconds(60);

}  // namespace

std::unique_ptr<Server> NewServer(ServerConfig cfg) {
  // The tests pass a FakeClock here, so IdleFor, the limiter and the certificate's start time all
  // follow it.
  if (!cfg.Now) cfg.Now = &base::SystemClock();
  // The registry keeps its own copy; a key set without a token key leaves it none.
  cfg.Devices->SetTokenKey(cfg.Keys->TokenKey());
  return std::unique_ptr<Server>(new Server(std::move(cfg)));
}

// pair_ reads *cfg_.Now after cfg_ has been moved in. That is valid only because cfg_ is declared
// before pair_ in the class, and NewServer has already filled the clock.
Server::Server(ServerConfig cfg)
    : cfg_(std::move(cfg)),
      log_(cfg_.Logger),
      pair_(std::make_unique<detail::RateLimiter>(kPairAttempts, kPairWindow, *cfg_.Now)) {}

Server::~Server() = default;

// The router is built anew on each call, and the returned lambda holds its own copy. The language
// is chosen from Accept-Language before routing, so every handler's error reply is written in it.
httpserver::Handler Server::Handler() {
  httpserver::Router mux;
  addRoutes(mux);
  return [mux](httpserver::ResponseWriter& w, httpserver::Request& r) {
    detail::LangWriter lw(w, i18n::FromAcceptLanguage(r.header.Get("Accept-Language")));
    mux.Serve(lw, r);
  };
}

base::Result<std::shared_ptr<ssl_ctx_st>> ServerTLS(const crypto::AgentKeys& keys, base::Time now) {
  QB_ASSIGN_OR_RETURN(crypto::TLSCertificate cert, crypto::SelfSignedCert(keys, now));
  return crypto::ServerTLSConfig(cert);
}

base::Result<void> Server::Serve(const base::Context& ctx, base::Fd listener) {
  httpserver::ServerOptions opts;
  // A TLS context prepared by the caller is reused. Otherwise a self-signed certificate is made at
  // the clock's current time, and a failure there returns before the listener is served.
  if (cfg_.TLS) {
    opts.tls = cfg_.TLS;
  } else {
    QB_ASSIGN_OR_RETURN(opts.tls, ServerTLS(*cfg_.Keys, cfg_.Now->Now()));
  }
  opts.accept_peer = httpserver::LocalOnly(httpserver::LogRejected(log_));
  opts.header_timeout = header_timeout_;
  opts.idle_timeout = idle_timeout_;
  opts.shutdown_timeout = shutdown_timeout_;
  // One address cannot take every connection: phones elsewhere on the network are
  // still served while it floods.
  opts.max_connections_per_peer = kMaxConnectionsPerPeer;
  opts.logger = log_;
  httpserver::Server srv(Handler(), std::move(opts));
  return srv.Serve(ctx, std::move(listener));
}

int64_t Server::nowNanos() const {
  return cfg_.Now->Now().UnixNano();
}

// The in-flight check comes first, so a running call gives zero even while last_active_ still
// holds an older end. A zero stamp means no authenticated call has ended yet. A negative
// difference, from a clock set back, is clamped to zero. Example: a call ends at T and the clock
// moves 7 s, so the result is 7 s.
base::Duration Server::IdleFor() const {
  if (inflight_.load() > 0) return base::Duration::zero();
  const int64_t last = last_active_.load();
  if (last == 0) return base::Duration::max();
  const int64_t d = nowNanos() - last;
  return d > 0 ? base::Duration(d) : base::Duration::zero();
}

httpserver::Handler Server::auth(DeviceHandler h) {
  return [this, h](httpserver::ResponseWriter& w, httpserver::Request& r) {
    // The count goes up before any check, so refused tokens count as activity too.
    inflight_.fetch_add(1);
    // Every way out counts as activity, refusals included.
    struct Done {
      Server* s;
      // The end time is stored before the decrement. A concurrent IdleFor therefore sees either a
      // call still in flight (zero) or the new stamp, never a count of zero next to a stale time.
      ~Done() {
        s->last_active_.store(s->nowNanos());
        s->inflight_.fetch_sub(1);
      }
    } done{this};

    const std::string_view value = r.header.View("Authorization");
    constexpr std::string_view kScheme = "Bearer ";
    // The prefix match is exact and case-sensitive, so "bearer x", "Basic x" and a bare "Bearer"
    // all get "token missing". "Bearer  x", with two spaces, passes the prefix, and " x" then
    // fails as an unknown token.
    if (!value.starts_with(kScheme)) {
      return detail::writeError(w, 401, "unauthorized", errNoToken());
    }
    auto dev = cfg_.Devices->Authenticate(value.substr(kScheme.size()));
    if (!dev) {
      // Only an unknown or revoked device is the phone's fault (401). Any other registry failure
      // is logged and answered with 500.
      if (base::Is(dev.error(), ErrUnknownDevice())) {
        return detail::writeError(w, 401, "unauthorized", errBadToken());
      }
      return internalError(w, dev.error());
    }
    (this->*h)(w, r, *dev);
  };
}

// base::Is also matches wrapped errors, so an ErrInvalidAnnounce wrapped with Errorf still gives
// 400. Every branch except the destination one sends err itself, so the phone reads its text. An
// unavailable destination is replaced by one fixed translated message, which hides the underlying
// cause. Anything unmatched becomes a logged 500.
void Server::storeError(httpserver::ResponseWriter& w, const base::Error& err) const {
  if (base::Is(err, ingest::ErrInvalidAnnounce())) {
    return detail::writeError(w, 400, "invalid_request", err);
  }
  if (base::Is(err, ingest::ErrUnknownItem())) return detail::writeError(w, 404, "not_found", err);
  if (base::Is(err, ingest::ErrAlreadyAnnounced())) {
    return detail::writeError(w, 409, "conflict", err);
  }
  if (base::Is(err, ingest::ErrDestinationUnavailable())) {
    return detail::writeError(w, 503, "dest_unavailable", errDestination());
  }
  if (base::Is(err, ingest::ErrDiskFull())) return detail::writeError(w, 507, "no_space", err);
  internalError(w, err);
}

void Server::internalError(httpserver::ResponseWriter& w, const base::Error& err) const {
  // The cause stays in the log: the phone learns only that the agent failed.
  log_.Error("erreur interne", {{"erreur", err}});
  detail::writeError(w, 500, "internal", detail::errInternal());
}

// When Route is set, it alone decides. Otherwise the configured store and worker are used. A Route
// failure gives 503 with the route's own message, for example ErrUnassigned, while a success that
// lacks a store or a worker gives 500. Returning nullopt means a reply has already been written
// and the caller must stop.
std::optional<StoreTarget> Server::target(httpserver::ResponseWriter& w, const Device& d) const {
  auto t =
      cfg_.Route ? cfg_.Route(d) : base::Result<StoreTarget>(StoreTarget{cfg_.Store, cfg_.Worker});
  if (!t) {
    detail::writeError(w, 503, "dest_unavailable", t.error());
    return std::nullopt;
  }
  if (!t->Store || !t->Worker) {
    internalError(w, errNoTarget());
    return std::nullopt;
  }
  return *t;
}

// Permission is checked before the callback runs: with no Gallery callback, or CanView false, the
// reply is 403 and Gallery is never invoked. A null library after a successful call writes a 500
// and returns that null, so any nullptr return means a reply has been sent.
gallery::Library* Server::galleryFor(httpserver::ResponseWriter& w, const Device& d) const {
  if (!cfg_.Gallery || !d.CanView) {
    detail::writeError(w, 403, "not_allowed", errNoGallery());
    return nullptr;
  }
  auto lib = cfg_.Gallery(d);
  if (!lib) {
    detail::writeError(w, 503, "dest_unavailable", lib.error());
    return nullptr;
  }
  if (!*lib) internalError(w, errNoTarget());
  return *lib;
}

// operator[] inserts a zero count for a new device. With the limit of 2, a third concurrent upload
// from the same device is refused until one of the two ends.
bool Server::startUpload(const std::string& device_id) {
  std::lock_guard lock(mu_);
  int& n = uploads_[device_id];
  if (n >= kMaxUploadsPerDevice) return false;
  ++n;
  return true;
}

void Server::endUpload(const std::string& device_id) {
  std::lock_guard lock(mu_);
  auto it = uploads_.find(device_id);
  if (it == uploads_.end()) return;
  // An entry is erased once its count reaches zero, so the map holds only devices with open slots.
  // A call for an unknown id does nothing.
  if (--it->second <= 0) uploads_.erase(it);
}

}  // namespace lan
