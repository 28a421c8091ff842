/*
 * Converts the controller's records to JSON objects and back: profiles, pairings, relay links and
 * zones, move jobs and the status. Each FromJSON function starts from a default record and fills
 * it through object() and the Fields readers, returning the first error. object() accepts null,
 * which leaves the record at its defaults, and rejects anything that is not an object. Times are
 * written as RFC 3339 with nanoseconds. The status nests the other records: move, relay,
 * relay_zone and relay_fetch are written only when present and read back through optionalRecord or
 * a list loop.
 */
#include "agent/ctljson.h"

#include "agent/movejob.h"

#include "base/encoding.h"
#include "base/format.h"

namespace agent {

namespace {

using Fields = base::JsonFields;
using reader = std::function<base::Result<void>(const Fields&)>;

base::Result<void> object(const base::Json& j, const reader& read) {
  // A null value is accepted and read is never called, so the caller's record keeps its defaults.
  if (j.is_null()) return {};
  if (!j.is_object())
    return base::Fail(
        base::Errorf("json: cannot unmarshal %s into an object", std::string(j.type_name())));
  return read(Fields(j));
}

std::string timeText(const base::Time& t) {
  return t.FormatRFC3339Nano();
}

template <typename T, typename F>
base::Result<void> optionalRecord(const Fields& f, std::string_view key, std::optional<T>& out,
                                  F parse) {
  // An absent key leaves out unchanged. A present key is parsed with parse, and out is only
  // assigned once parsing succeeds.
  const base::Json* v = f.Get(key);
  if (!v) return {};
  QB_ASSIGN_OR_RETURN(T rec, parse(*v));
  out = std::move(rec);
  return {};
}

}  // namespace

base::Json ToJSON(const ctlProfile& p) {
  base::Json j = base::Json::object();
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["dest"] = p.Dest;
  return j;
}

base::Result<ctlProfile> ctlProfileFromJSON(const base::Json& j) {
  ctlProfile p;
  QB_RETURN_IF_ERROR(object(j, [&](const Fields& f) -> base::Result<void> {
    QB_RETURN_IF_ERROR(f.Str("id", p.ID));
    QB_RETURN_IF_ERROR(f.Str("name", p.Name));
    return f.Str("dest", p.Dest);
  }));
  return p;
}

base::Json ToJSON(const ctlPairing& p) {
  base::Json j = base::Json::object();
  j["text"] = p.Text;
  // PNG bytes travel as base64. The reader decodes only a non-empty string, so an empty "png"
  // gives an empty PNG.
  j["png"] = base::Base64Encode(p.PNG);
  j["expires"] = timeText(p.Expires);
  return j;
}

base::Result<ctlPairing> ctlPairingFromJSON(const base::Json& j) {
  ctlPairing p;
  QB_RETURN_IF_ERROR(object(j, [&](const Fields& f) -> base::Result<void> {
    QB_RETURN_IF_ERROR(f.Str("text", p.Text));
    std::string png;
    QB_RETURN_IF_ERROR(f.Str("png", png));
    if (!png.empty()) {
      QB_ASSIGN_OR_RETURN(p.PNG, base::Base64Decode(png));
    }
    return f.Time("expires", p.Expires);
  }));
  return p;
}

base::Json ToJSON(const ctlRelayLink& l) {
  base::Json j = base::Json::object();
  j["account_id"] = l.AccountID;
  j["device"] = l.Device;
  // linked_at is always written, even when it is zero, whereas the zone record omits a zero time.
  j["linked_at"] = timeText(l.LinkedAt);
  return j;
}

base::Result<ctlRelayLink> ctlRelayLinkFromJSON(const base::Json& j) {
  ctlRelayLink l;
  QB_RETURN_IF_ERROR(object(j, [&](const Fields& f) -> base::Result<void> {
    QB_RETURN_IF_ERROR(f.Str("account_id", l.AccountID));
    QB_RETURN_IF_ERROR(f.Str("device", l.Device));
    return f.Time("linked_at", l.LinkedAt);
  }));
  return l;
}

base::Json ToJSON(const ctlRelayZone& z) {
  base::Json j = base::Json::object();
  j["email"] = z.Email;
  // account_id, pending and linked_at are written only when set, so an unlinked, confirmed zone
  // carries just email and url.
  if (!z.AccountID.empty()) j["account_id"] = z.AccountID;
  if (z.Pending) j["pending"] = true;
  if (!z.LinkedAt.IsZero()) j["linked_at"] = timeText(z.LinkedAt);
  j["url"] = z.URL;
  return j;
}

base::Result<ctlRelayZone> ctlRelayZoneFromJSON(const base::Json& j) {
  ctlRelayZone z;
  QB_RETURN_IF_ERROR(object(j, [&](const Fields& f) -> base::Result<void> {
    QB_RETURN_IF_ERROR(f.Str("email", z.Email));
    QB_RETURN_IF_ERROR(f.Str("account_id", z.AccountID));
    QB_RETURN_IF_ERROR(f.Bool("pending", z.Pending));
    QB_RETURN_IF_ERROR(f.Time("linked_at", z.LinkedAt));
    return f.Str("url", z.URL);
  }));
  return z;
}

// The move record travels as it is stored in its file.
base::Json ToJSON(const moveJob& m) {
  // The move job uses the same encoder and parser as its stored file, so status output and the
  // file share one format.
  return moveJobJSON(m);
}

base::Result<moveJob> moveJobFromJSON(const base::Json& j) {
  return parseMoveJob(j);
}

base::Json ToJSON(const ctlStatus& s) {
  base::Json j = base::Json::object();
  j["running"] = s.Running;
  j["name"] = s.Name;
  j["agent_id"] = s.AgentID;
  j["dest"] = s.Dest;
  j["dest_ok"] = s.DestOK;
  // Problem text, the flags and the optional records below are written only when set; the
  // remaining fields are always present.
  if (!s.DestProblem.empty()) j["dest_problem"] = s.DestProblem;
  j["free"] = s.Free;
  j["devices"] = s.Devices;
  j["received"] = s.Received;
  // last_received is written even when it is zero.
  j["last_received"] = timeText(s.LastReceived);
  j["key_exported"] = s.KeyExported;
  j["profile_id"] = s.ProfileID;
  j["profile_name"] = s.ProfileName;
  j["profiles"] = s.Profiles;
  if (s.OtherDisk) j["other_disk"] = true;
  if (s.NoProfile) j["no_profile"] = true;
  if (s.DSMSetup) j["dsm_setup"] = true;
  if (s.DSMWait) j["dsm_wait"] = true;
  if (s.Console) j["console"] = true;
  if (s.ConsolePort != 0) j["console_port"] = s.ConsolePort;
  if (s.Move) j["move"] = ToJSON(*s.Move);
  if (!s.Relay.empty()) {
    base::Json links = base::Json::array();
    for (const auto& l : s.Relay)
      links.push_back(ToJSON(l));
    j["relay"] = std::move(links);
  }
  if (s.RelayZone) j["relay_zone"] = ToJSON(*s.RelayZone);
  if (s.RelayFetch) j["relay_fetch"] = relay::ToJSON(*s.RelayFetch);
  if (s.RelayOn) j["relay_on"] = true;
  j["version"] = s.Version;
  j["serial"] = s.Serial;
  if (!s.Notes.empty()) j["notes"] = s.Notes;
  return j;
}

base::Result<ctlStatus> ctlStatusFromJSON(const base::Json& j) {
  ctlStatus s;
  QB_RETURN_IF_ERROR(object(j, [&](const Fields& f) -> base::Result<void> {
    QB_RETURN_IF_ERROR(f.Bool("running", s.Running));
    QB_RETURN_IF_ERROR(f.Str("name", s.Name));
    QB_RETURN_IF_ERROR(f.Str("agent_id", s.AgentID));
    QB_RETURN_IF_ERROR(f.Str("dest", s.Dest));
    QB_RETURN_IF_ERROR(f.Bool("dest_ok", s.DestOK));
    QB_RETURN_IF_ERROR(f.Str("dest_problem", s.DestProblem));
    QB_RETURN_IF_ERROR(f.Uint("free", s.Free));
    QB_RETURN_IF_ERROR(f.Int("devices", s.Devices));
    QB_RETURN_IF_ERROR(f.Int("received", s.Received));
    QB_RETURN_IF_ERROR(f.Time("last_received", s.LastReceived));
    QB_RETURN_IF_ERROR(f.Bool("key_exported", s.KeyExported));
    QB_RETURN_IF_ERROR(f.Str("profile_id", s.ProfileID));
    QB_RETURN_IF_ERROR(f.Str("profile_name", s.ProfileName));
    QB_RETURN_IF_ERROR(f.Int("profiles", s.Profiles));
    QB_RETURN_IF_ERROR(f.Bool("other_disk", s.OtherDisk));
    QB_RETURN_IF_ERROR(f.Bool("no_profile", s.NoProfile));
    QB_RETURN_IF_ERROR(f.Bool("dsm_setup", s.DSMSetup));
    QB_RETURN_IF_ERROR(f.Bool("dsm_wait", s.DSMWait));
    QB_RETURN_IF_ERROR(f.Bool("console", s.Console));
    QB_RETURN_IF_ERROR(f.Int("console_port", s.ConsolePort));
    QB_RETURN_IF_ERROR(optionalRecord(f, "move", s.Move, moveJobFromJSON));
    // relay must be an array; each element is parsed as a link, and the first bad element stops
    // the whole status.
    if (const base::Json* links = f.Get("relay")) {
      if (!links->is_array())
        return base::Fail(base::New("json: cannot unmarshal relay: not a list"));
      for (const auto& e : *links) {
        QB_ASSIGN_OR_RETURN(ctlRelayLink l, ctlRelayLinkFromJSON(e));
        s.Relay.push_back(std::move(l));
      }
    }
    QB_RETURN_IF_ERROR(optionalRecord(f, "relay_zone", s.RelayZone, ctlRelayZoneFromJSON));
    // The lambda wraps ParseFetchStatus so it can serve as the parse step of optionalRecord.
    QB_RETURN_IF_ERROR(optionalRecord(f, "relay_fetch", s.RelayFetch, [](const base::Json& v) {
      return relay::ParseFetchStatus(v);
    }));
    QB_RETURN_IF_ERROR(f.Bool("relay_on", s.RelayOn));
    QB_RETURN_IF_ERROR(f.Str("version", s.Version));
    QB_RETURN_IF_ERROR(f.Str("serial", s.Serial));
    return f.Strings("notes", s.Notes);
  }));
  return s;
}

}  // namespace agent
