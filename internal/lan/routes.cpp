// The phone API's route table: one pattern per route; every route but pairing goes
// through auth and needs a device token.
#include "lan/server.h"

namespace lan {

void Server::addRoutes(httpserver::Router& mux) {
  const struct {
    std::string_view pattern;
    httpserver::Handler handler;
  } routes[] = {
      {"POST /v1/pair", [this](ResponseWriter& w, Request& r) { handlePair(w, r); }},
      {"GET /v1/info", auth(&Server::handleInfo)},
      {"POST /v1/items", auth(&Server::handleAnnounce)},
      {"PUT /v1/items/{id}/data", auth(&Server::handleData)},
      {"GET /v1/items/{id}", auth(&Server::handleStatus)},
      {"POST /v1/resend/done", auth(&Server::handleResendDone)},
      {"POST /v1/items/claim", auth(&Server::handleClaim)},
      {"PUT /v1/device/settings", auth(&Server::handleSettings)},
      {"POST /v1/items/check", auth(&Server::handleCheck)},
      {"POST /v1/items/trash", auth(&Server::handleTrash)},
      {"GET /v1/gallery/list", auth(&Server::handleGallery)},
      {"GET /v1/gallery/timeline", auth(&Server::handleGallery)},
      {"GET /v1/gallery/thumb", auth(&Server::handleGalleryThumb)},
      {"GET /v1/gallery/file", auth(&Server::handleGalleryFile)},
      {"POST /v1/relay/link", auth(&Server::handleRelayLink)},
      {"POST /v1/relay/access", auth(&Server::handleRelayAccess)},
  };
  for (const auto& route : routes) {
    // The table is fixed: a refused pattern is a mistake in it, which the tests catch.
    if (auto ok = mux.Handle(route.pattern, route.handler); !ok) {
      log_.Error("erreur interne", {{"erreur", ok.error()}});
    }
  }
}

}  // namespace lan
