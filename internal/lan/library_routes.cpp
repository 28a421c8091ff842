// What a phone does with the photos the computer already holds: it says a full resend
// is over, claims its earlier photos into its own folder, reports its deletion
// settings, asks which items are still stored and moves those it deleted to the trash.
#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/unicode.h"
#include "ingest/library.h"
#include "ingest/store.h"
#include "lan/detail/api.h"
#include "lan/server.h"

namespace lan {

namespace {

// Shared by the resend and claim routes when a registry write fails: the reply carries only this,
// the cause goes to the log.
const base::Error& errDeviceDB() {
  static const base::Error e = i18n::New("base des appareils");
  return e;
}
// Given by handleTrash while the device's own trash setting is off.
const base::Error& errTrashOff() {
  static const base::Error e = i18n::New("corbeille désactivée pour cet appareil");
  return e;
}

// False, having answered 400, when a request names more identifiers than allowed.
bool withinLimit(httpserver::ResponseWriter& w, const std::vector<std::string>& ids) {
  // At most kMaxRequestIDs pass; the tests show 500, so 500 identifiers pass and 501 are refused.
  if (ids.size() <= static_cast<size_t>(kMaxRequestIDs)) return true;
  detail::writeError(w, 400, "invalid_request", i18n::Errorf("au plus %d items", kMaxRequestIDs));
  return false;
}

}  // namespace

// Clears the device's resend request; afterwards /v1/info no longer carries "resend".
void Server::handleResendDone(ResponseWriter& w, Request&, const Device& d) {
  if (auto ok = cfg_.Devices->ClearResend(d.ID); !ok) {
    log_.Error("erreur interne", {{"erreur", ok.error()}});
    return detail::writeError(w, 500, "internal", errDeviceDB());
  }
  log_.Info("renvoi fait par l'appareil", {{"device_id", d.ID}, {"nom", d.Name}});
  detail::writeJSON(w, 200, base::Json::object());
}

void Server::handleClaim(ResponseWriter& w, Request& r, const Device& d) {
  auto t = target(w, d);
  if (!t) return;
  std::vector<std::string> ids;
  bool done = false;
  std::string name;
  // Only these keys are accepted; the tests show each may be left out, as in {"name":"  "}.
  if (!detail::readJSON(w, r, {"item_ids", "done", "name"},
                        [&](const base::JsonFields& f) -> base::Result<void> {
                          QB_RETURN_IF_ERROR(f.Strings("item_ids", ids));
                          QB_RETURN_IF_ERROR(f.Bool("done", done));
                          return f.Str("name", name);
                        })) {
    return;
  }
  // Checked before any rename or move, so an oversized request changes nothing.
  if (!withinLimit(w, ids)) return;

  // A phone registered again after a key restore takes back its own name, and a
  // folder of that name, before its photos move.
  Device dev = d;
  // Only a device still holding the placeholder name is renamed, and never to a blank or
  // spaces-only name.
  if (dev.Name == kRestoredDeviceName && !base::TrimSpace(name).empty()) {
    auto plan = cfg_.Devices->PlanRename(dev.ID, name);
    // A failed plan or rename keeps the placeholder and the claim goes on.
    if (plan && cfg_.Devices->Rename(plan->renamed)) {
      dev = plan->renamed;
      log_.Info("appareil réinscrit : nom repris", {{"device_id", dev.ID}, {"nom", dev.Name}});
    }
  }

  // Moves into dev.Folder; the tests show items filed for another device and unknown identifiers
  // are not moved nor counted.
  ingest::CountResult moved = ingest::Library(*t->Store).Claim(dev.ID, dev.Folder, ids);
  if (moved.Err) return storeError(w, moved.Err);
  // Marked claimed only once the moves succeeded; if this write fails the photos stay moved and
  // the device stays unclaimed.
  if (done) {
    if (auto ok = cfg_.Devices->SetClaimed(dev.ID); !ok) {
      log_.Error("erreur interne", {{"erreur", ok.error()}});
      return detail::writeError(w, 500, "internal", errDeviceDB());
    }
  }
  detail::writeJSON(w, 200, {{"moved", moved.Count}});
}

void Server::handleSettings(ResponseWriter& w, Request& r, const Device& d) {
  // Fields the phone leaves out stay false, so {} turns every setting off.
  DeviceSettings s;
  if (!detail::readJSON(w, r, {"free_space", "pc_deletions", "trash_deletions"},
                        [&](const base::JsonFields& f) -> base::Result<void> {
                          QB_RETURN_IF_ERROR(f.Bool("free_space", s.FreeSpace));
                          QB_RETURN_IF_ERROR(f.Bool("pc_deletions", s.PCDeletions));
                          return f.Bool("trash_deletions", s.TrashDeletions);
                        })) {
    return;
  }
  // Stored first, then compared with the settings the device had when the request arrived, so a
  // repeat of the same values is not logged.
  if (auto ok = cfg_.Devices->SetSettings(d.ID, s); !ok) return internalError(w, ok.error());
  if (s != d.Settings) {
    log_.Info("réglages de suppression de l'appareil", {{"nom", d.Name},
                                                        {"libérer", s.FreeSpace},
                                                        {"suppressions_ordinateur", s.PCDeletions},
                                                        {"corbeille", s.TrashDeletions}});
  }
  detail::writeJSON(w, 200, base::Json::object());
}

void Server::handleCheck(ResponseWriter& w, Request& r, const Device& d) {
  auto t = target(w, d);
  if (!t) return;
  std::vector<std::string> ids;
  bool verify = false;
  if (!detail::readJSON(w, r, {"item_ids", "verify"},
                        [&](const base::JsonFields& f) -> base::Result<void> {
                          QB_RETURN_IF_ERROR(f.Strings("item_ids", ids));
                          return f.Bool("verify", verify);
                        })) {
    return;
  }
  if (!withinLimit(w, ids)) return;
  // verify asks the library to check more than presence; the tests show a file of the same size
  // with other bytes then reads as unknown.
  auto found = ingest::Library(*t->Store).Check(r.ctx, ids, verify);
  if (!found) return storeError(w, found.error());
  base::Json items = base::Json::object();
  // Each identifier maps to its presence word, such as present, gone, trashed or unknown.
  for (const auto& [id, presence] : *found)
    items[id] = presence;
  detail::writeJSON(w, 200, {{"items", items}});
}

void Server::handleTrash(ResponseWriter& w, Request& r, const Device& d) {
  // Refused before anything is read: the phone's own setting keeps the trash closed.
  if (!d.Settings.TrashDeletions) return detail::writeError(w, 403, "not_allowed", errTrashOff());
  // Routing comes after the setting check, so a closed trash is answered even for a device with no
  // store.
  auto t = target(w, d);
  if (!t) return;
  std::vector<std::string> ids;
  // The limit is checked only when the body parsed, since the || stops at the first failure.
  if (!detail::readJSON(w, r, {"item_ids"},
                        [&](const base::JsonFields& f) { return f.Strings("item_ids", ids); }) ||
      !withinLimit(w, ids)) {
    return;
  }
  // Trashed, pending and skipped are counted separately; pending items are held rather than moved.
  ingest::TrashResult res = ingest::Library(*t->Store).Trash(d.ID, ids);
  if (res.Err) return storeError(w, res.Err);
  detail::writeJSON(w, 200,
                    {{"trashed", res.Trashed}, {"pending", res.Pending}, {"skipped", res.Skipped}});
}

}  // namespace lan
