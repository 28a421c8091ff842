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
  };
  for (const auto& route : routes) {
    // The table is fixed: a refused pattern is a mistake in it, which the tests catch.
    if (auto ok = mux.Handle(route.pattern, route.handler); !ok) {
      log_.Error("erreur interne", {{"erreur", ok.error()}});
    }
  }
}

}  // namespace lan
