// The main road of a photo over the local network: pairing, what the computer offers,
// announcing an item, sending its bytes in resumable pieces, and following it.
#include "crypto/keys.h"
#include "ingest/errors.h"
#include "ingest/item.h"
#include "ingest/store.h"
#include "ingest/worker.h"
#include "lan/detail/api.h"
#include "lan/detail/ratelimit.h"
#include "lan/server.h"
#include "version/version.h"

namespace lan {

namespace {

const base::Error& errTooManyPairings() {
  static const base::Error e = i18n::New("trop de tentatives d'appairage");
  return e;
}
const base::Error& errPairFailed() {
  static const base::Error e = i18n::New("code invalide, expiré ou déjà utilisé");
  return e;
}

constexpr std::string_view kUploadOffset = "Upload-Offset";

}  // namespace

void Server::handlePair(ResponseWriter& w, Request& r) {
  // Counted before the body is read, so malformed attempts count too.
  const std::string host = detail::hostOf(r.remote_addr);
  if (!pair_->Allow(host)) return detail::writeError(w, 429, "rate_limited", errTooManyPairings());

  std::string code, name;
  if (!detail::readJSON(w, r, {"pair_code", "device_name"},
                        [&](const base::JsonFields& f) -> base::Result<void> {
                          QB_RETURN_IF_ERROR(f.Str("pair_code", code));
                          return f.Str("device_name", name);
                        })) {
    return;
  }

  auto paired = cfg_.Devices->Pair(code, name);
  if (!paired) {
    if (base::Is(paired.error(), ErrBadPairCode())) {
      log_.Warn("appairage refusé", {{"adresse", host}});
      return detail::writeError(w, 403, "pair_failed", errPairFailed());
    }
    return internalError(w, paired.error());
  }
  log_.Info("appareil appairé",
            {{"device_id", paired->device.ID}, {"nom", paired->device.Name}, {"adresse", host}});
  base::Json resp = base::Json::object();
  resp["device_id"] = paired->device.ID;
  resp["device_token"] = paired->token;
  resp["agent_id"] = cfg_.Keys->AgentID();
  resp["agent_pubkeys"] = base::Json::array({cfg_.Keys->Recipient()});
  resp["spki_sha256"] = cfg_.Keys->SPKISHA256();
  detail::writeJSON(w, 200, resp);
}

void Server::handleInfo(ResponseWriter& w, Request&, const Device& d) {
  // A device whose profile cannot be reached still learns what the computer offers.
  ingest::Store* store = cfg_.Store;
  if (cfg_.Route) {
    auto t = cfg_.Route(d);
    store = t ? t->Store : nullptr;
  }
  ingest::DestState dest;
  if (store) dest = store->DestStatus();

  base::Json info = base::Json::object();
  info["agent_id"] = cfg_.Keys->AgentID();
  info["name"] = cfg_.Name;
  info["version"] = std::string(version::Commit());
  info["dest"] = dest.Available ? "available" : "";
  info["free_bytes"] = dest.Available ? dest.Free : uint64_t{0};
  if (d.Resend) info["resend"] = true;
  if (!d.Claimed) info["claim"] = true;
  if (cfg_.RelayLink) {
    info["relay"] = true;
    if (cfg_.RelayAccounts) {
      std::vector<std::string> accounts = cfg_.RelayAccounts();
      if (!accounts.empty()) info["relay_accounts"] = accounts;
    }
  }
  if (cfg_.RelayZone) {
    std::string zone = cfg_.RelayZone(d);
    if (!zone.empty()) info["relay_zone"] = zone;
  }
  detail::writeJSON(w, 200, info);
}

void Server::handleAnnounce(ResponseWriter& w, Request& r, const Device& d) {
  auto t = target(w, d);
  if (!t) return;
  std::string item_id, sha256;
  int64_t size = 0;
  if (!detail::readJSON(w, r, {"item_id", "size", "sha256"},
                        [&](const base::JsonFields& f) -> base::Result<void> {
                          QB_RETURN_IF_ERROR(f.Str("item_id", item_id));
                          QB_RETURN_IF_ERROR(f.Int("size", size));
                          return f.Str("sha256", sha256);
                        })) {
    return;
  }

  auto st = t->Store->BeginFrom(item_id, size, sha256, ingest::kSourceLAN,
                                ingest::Sender{d.ID, d.Folder});
  if (!st) return storeError(w, st.error());
  // An item announced again after all its bytes came is offered again to the worker.
  if (st->Complete()) t->Worker->Enqueue(item_id);
  log_.Debug("item annoncé", {{"device_id", d.ID}, {"item_id", item_id}, {"offset", st->Offset}});
  detail::writeJSON(w, 200, detail::itemStatusJSON(*st));
}

void Server::handleData(ResponseWriter& w, Request& r, const Device& d) {
  auto t = target(w, d);
  if (!t) return;
  const std::string item_id = r.PathValue("id");
  auto offset = detail::parseOffset(r.header.Get(kUploadOffset));
  if (!offset) {
    return detail::writeError(w, 400, "invalid_request",
                              i18n::Errorf("en-tête %s invalide", kUploadOffset));
  }
  if (!startUpload(d.ID)) {
    // Answered before any of the body is read, and the connection closed, so the phone
    // does not send a whole video to learn it was refused.
    w.header().Set("Connection", "close");
    return detail::writeError(
        w, 429, "busy",
        i18n::Errorf("au plus %d envois simultanés par appareil", kMaxUploadsPerDevice));
  }
  struct Slot {
    Server* s;
    const std::string& id;
    ~Slot() { s->endUpload(id); }
  } slot{this, d.ID};

  detail::bodyReader body(r.body());
  // Only the phone that announced the item may send its bytes.
  ingest::AppendResult res = t->Store->Append(item_id, *offset, body, d.ID);
  if (res.Err) {
    if (auto* off = base::As<ingest::OffsetError>(res.Err)) {
      return detail::writeError(
          w, 409, "offset_mismatch",
          i18n::Errorf("ingest: mauvais offset, l'agent attend %d", off->Current), off->Current);
    }
    if (base::Is(res.Err, ingest::ErrTooManyBytes())) {
      // The item is complete now; the worker's scan files it.
      return detail::writeError(w, 400, "invalid_request", res.Err);
    }
    if (!base::Is(res.Err, ingest::ErrNotReceiving())) {
      if (body.err()) {
        // The phone went away: there is nobody to answer, it resumes from the status.
        log_.Info("envoi interrompu",
                  {{"item_id", item_id}, {"offset", res.Staged}, {"erreur", body.err()}});
        return;
      }
      return storeError(w, res.Err);
    }
  }
  auto st = t->Store->Status(item_id);
  if (!st) return storeError(w, st.error());
  if (st->Complete()) t->Worker->Enqueue(item_id);
  detail::writeJSON(w, 200, detail::itemStatusJSON(*st));
}

void Server::handleStatus(ResponseWriter& w, Request& r, const Device& d) {
  auto t = target(w, d);
  if (!t) return;
  auto st = t->Store->Status(r.PathValue("id"));
  if (!st) return storeError(w, st.error());
  detail::writeJSON(w, 200, detail::itemStatusJSON(*st));
}

}  // namespace lan
