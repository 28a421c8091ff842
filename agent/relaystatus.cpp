// The relay part of a profile's status, read from "relay-links.json" and
// "relay-status.json" of the state folder by whichever process asks.
#include "agent/relaystatus.h"

#include <map>

#include "agent/relayglue.h"
#include "base/file.h"
#include "base/path.h"
#include "relay/links.h"

namespace agent {

namespace {

std::optional<ctlRelayZone> zoneOf(const std::vector<relay::Link>& links,
                                   std::string_view profileID) {
  for (const relay::Link& l : links) {
    if (l.Profile != profileID) continue;
    return ctlRelayZone{l.Email, l.AccountID, l.Pending(), l.LinkedAt, l.URL};
  }
  return std::nullopt;
}

}  // namespace

std::optional<ctlRelayZone> relayZone(const platform::Paths& p, std::string_view profileID) {
  auto all = relay::OpenLinks(base::JoinPath(p.state, kRelayLinksFile))->List();
  if (!all) return std::nullopt;
  return zoneOf(*all, profileID);
}

relayStatusResult relayStatus(const platform::Paths& p, std::string_view profileID,
                              std::span<const lan::Device> devices) {
  relayStatusResult out;
  auto all = relay::OpenLinks(base::JoinPath(p.state, kRelayLinksFile))->List();
  if (!all || all->empty()) return out;
  out.zone = zoneOf(*all, profileID);
  std::map<std::string, std::string, std::less<>> names;
  for (const lan::Device& d : devices)
    names[d.ID] = d.Name;
  for (const relay::Link& l : *all) {
    if (!l.Profile.empty()) continue;
    auto name = names.find(l.DeviceID);
    if (name == names.end()) continue;
    out.links.push_back(ctlRelayLink{l.AccountID, name->second, l.LinkedAt});
  }
  // The fetch status only matters to a profile whose photos can come through the relay.
  if (out.links.empty() && (!out.zone || out.zone->Pending)) return out;
  auto text = base::ReadFile(base::JoinPath(p.state, kRelayStatusFile), 1 << 20);
  if (!text) return out;
  auto st = relay::ParseFetchStatus(std::string_view(*text));
  if (st) out.fetch = std::move(*st);
  return out;
}

}  // namespace agent
