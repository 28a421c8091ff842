// The running agent's relay glue: the fetcher's callbacks over the routing table and
// the device registry, and the phone API's relay callbacks over the shared link store.
#include "agent/relayglue.h"

#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "agent/routing.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "crypto/keys.h"
#include "i18n/i18n.h"
#include "lan/devices.h"
#include "lan/errors.h"
#include "lan/server.h"
#include "relay/client.h"
#include "relay/fetcher.h"
#include "relay/links.h"
#include "secrets/store.h"

namespace agent {

namespace {

std::string statePath(const platform::Paths& p, std::string_view name) {
  return base::JoinPath(p.state, name);
}

// The profile a phone files into: the main profile when it names none.
std::string profileOf(const lan::Device& d, std::string_view mainID) {
  return d.ProfileID.empty() ? std::string(mainID) : d.ProfileID;
}

// The phone's open zone: the first link of its profile that has an agent token. A
// revoked phone and one waiting to be attached to a profile have none, and the link
// file is not read for them.
base::Result<std::optional<relay::Link>> openZone(const relay::Links& links, const lan::Device& d,
                                                  std::string_view mainID) {
  if (d.Revoked || d.ProfileID == lan::kUnassignedProfile) return std::optional<relay::Link>();
  const std::string profile = profileOf(d, mainID);
  QB_ASSIGN_OR_RETURN(std::vector<relay::Link> all, links.List());
  for (relay::Link& l : all) {
    if (l.Profile == profile && !l.Token.empty()) return std::optional<relay::Link>(std::move(l));
  }
  return std::optional<relay::Link>();
}

// The relay out of reach, or refusing for a while: the phone is told the computer
// cannot reach it, with the relay's own reason.
bool relayUnavailable(const base::Error& err) {
  return base::Is(err, relay::ErrUnreachable()) || relay::HasCode(err, "rate_limited");
}

// The relay address a phone names for a link: https, or exactly the relay this agent
// is set up with (QUILLBROOK_RELAY_URL, a relay of one's own on this computer). A
// phone on the local network must not make the agent send requests to plain-http
// services of this computer.
base::Result<std::string> phoneRelayURL(std::string_view text) {
  auto url = relay::CheckURL(text);
  if (!url || url->starts_with("https://")) return url;
  if (const char* own = std::getenv("QUILLBROOK_RELAY_URL")) {
    if (auto configured = relay::CheckURL(own); configured && *configured == *url) return url;
  }
  return base::Fail(relay::ErrBadURL());
}

// Everything the callbacks share; owned jointly by them, so it lives as long as the
// longest-lived of them.
struct glue {
  platform::Paths paths;
  std::string mainID;
  lan::Devices& devices;
  const profileStores& stores;
  logging::Logger log;
  std::optional<httpclient::Client> http;
  std::shared_ptr<relay::Links> links;
  std::weak_ptr<relay::Fetcher> fetcher;

  relay::Client client(std::string url, std::string token) const {
    return relay::Client{std::move(url), std::move(token), http};
  }

  base::Result<relay::Target> route(std::string_view itemDevice,
                                    std::string_view linkDevice) const {
    auto d = devices.Get(itemDevice);
    // An item from a phone that was revoked or is unknown here still belongs to the
    // owner of the link it came through.
    if (!d && base::Is(d.error(), lan::ErrUnknownDevice())) d = devices.Get(linkDevice);
    if (!d) return base::Fail(d.error());
    QB_ASSIGN_OR_RETURN(routeTarget t, stores.route(*d));
    return relay::Target{t.store, ingest::Sender{d->ID, d->Folder}};
  }

  base::Result<std::string> link(const base::Context& ctx, const lan::Device& d,
                                 std::string_view urlText, std::string_view code) const {
    QB_ASSIGN_OR_RETURN(std::string url, phoneRelayURL(urlText));
    auto answered = client(url, "").Link(ctx, code, mainID);
    if (!answered) {
      const base::Error& err = answered.error();
      if (relay::HasCode(err, "bad_link_code")) {
        return base::Fail(i18n::Errorf("%w : %w", lan::ErrRelayRefused(), err));
      }
      if (relayUnavailable(err)) {
        return base::Fail(i18n::Errorf("%w : %w", lan::ErrComputerUnreachable(), err));
      }
      return base::Fail(err);
    }
    relay::Link l;
    l.URL = url;
    l.AccountID = answered->AccountID;
    l.Token = answered->AgentToken;
    l.DeviceID = d.ID;
    l.LinkedAt = base::Time::Now().UTC();
    QB_RETURN_IF_ERROR(links->Put(l));
    log.Info("relais : ordinateur lié au compte", {{"compte", l.AccountID}, {"appareil", d.Name}});
    if (auto f = fetcher.lock()) f->Kick();
    return l.AccountID;
  }

  std::vector<std::string> accounts() const {
    auto all = links->List();
    if (!all) {
      log.Warn("relais : liaisons illisibles", {{"erreur", all.error()}});
      return {};
    }
    std::vector<std::string> ids;
    for (const relay::Link& l : *all) {
      if (!l.AccountID.empty()) ids.push_back(l.AccountID);
    }
    return ids;
  }

  std::string zone(const lan::Device& d) const {
    auto z = openZone(*links, d, mainID);
    if (!z || !*z) return {};
    return (*z)->AccountID;
  }

  base::Result<lan::RelayAccessResponse> access(const base::Context& ctx,
                                                const lan::Device& d) const {
    QB_ASSIGN_OR_RETURN(std::optional<relay::Link> z, openZone(*links, d, mainID));
    if (!z) return base::Fail(lan::ErrRelayNotEnabled());
    auto tok = client(z->URL, z->Token).DeviceToken(ctx, d.ID);
    if (!tok) {
      const base::Error& err = tok.error();
      if (relay::HasCode(err, "unauthorized")) {
        // The relay no longer takes this agent's token: the zone is gone for good.
        (void)links->RemoveProfile(z->Profile);
        return base::Fail(lan::ErrRelayNotEnabled());
      }
      if (relayUnavailable(err)) {
        return base::Fail(i18n::Errorf("%w : %w", lan::ErrComputerUnreachable(), err));
      }
      return base::Fail(err);
    }
    return lan::RelayAccessResponse{z->URL, tok->AccountID, tok->PhoneToken, z->Email};
  }
};

}  // namespace

std::optional<base::Duration> relayEvery(const char* text) {
  if (text == nullptr) return std::nullopt;
  auto d = base::ParseDuration(text);
  if (!d || *d <= base::Duration::zero()) return std::nullopt;
  return *d;
}

std::string relayURL() {
  const char* env = std::getenv("QUILLBROOK_RELAY_URL");
  if (env != nullptr) {
    if (auto u = relay::CheckURL(env)) return *u;
  }
  return std::string(relay::DefaultURL());
}

bool relayAsked(const platform::Paths& p) {
  return base::Remove(statePath(p, kRelayCheckFile)).has_value();
}

base::Result<void> writeRelayStatus(const platform::Paths& p, const relay::FetchStatus& s) {
  return secrets::writeFileAtomic(statePath(p, kRelayStatusFile), base::DumpJSON(relay::ToJSON(s)));
}

relayParts relaySetup(const platform::Paths& p, const crypto::AgentKeys& keys,
                      lan::Devices& devices, const profileStores& stores,
                      const logging::Logger& log, std::optional<httpclient::Client> http) {
  auto g = std::make_shared<glue>(glue{p,
                                       keys.AgentID(),
                                       devices,
                                       stores,
                                       log,
                                       http,
                                       relay::OpenLinks(statePath(p, kRelayLinksFile)),
                                       {}});

  auto f = std::make_shared<relay::Fetcher>();
  f->Links = g->links;
  f->Logger = log;
  f->HTTP = http;
  if (auto every = relayEvery(std::getenv("QUILLBROOK_RELAY_EVERY"))) {
    f->Every = *every;
    f->Backoff = *every;
    f->ClaimEvery = *every;
  }
  f->Route = [g](std::string_view itemDevice, std::string_view linkDevice) {
    return g->route(itemDevice, linkDevice);
  };
  // The status file is only informative: a failed write leaves the previous one.
  f->OnStatus = [g](const relay::FetchStatus& s) { (void)writeRelayStatus(g->paths, s); };
  f->Asked = [g] { return relayAsked(g->paths); };
  g->fetcher = f;

  relayParts parts;
  parts.fetcher = f;
  parts.link = [g](const base::Context& ctx, const lan::Device& d, std::string_view url,
                   std::string_view code) { return g->link(ctx, d, url, code); };
  parts.accounts = [g] { return g->accounts(); };
  parts.zone = [g](const lan::Device& d) { return g->zone(d); };
  parts.access = [g](const base::Context& ctx, const lan::Device& d) { return g->access(ctx, d); };
  return parts;
}

}  // namespace agent
