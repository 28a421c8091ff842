// The device registry's schema, row reading, name and folder rules, and the operations
// that list and change devices.
#include "lan/devices.h"

#include "base/encoding.h"
#include "base/json.h"
#include "base/unicode.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "ingest/names.h"
#include "lan/detail/devices_db.h"

namespace lan {
namespace {

// Steps are never renumbered or removed: a schema change is a new step at the end.
constexpr std::string_view kSteps[] = {
    // 1: phones and the codes that admit them, both known only by digests.
    R"sql(
CREATE TABLE devices (
  device_id    TEXT PRIMARY KEY,
  name         TEXT NOT NULL,
  token_sha256 TEXT NOT NULL UNIQUE,
  created_at   INTEGER NOT NULL,
  last_seen    INTEGER NOT NULL,
  revoked_at   INTEGER
);
CREATE TABLE pair_codes (
  code_sha256 TEXT PRIMARY KEY,
  expires_at  INTEGER NOT NULL,
  used_at     INTEGER
);
)sql",
    // 2: a full resend asked of the phone.
    "ALTER TABLE devices ADD COLUMN resend_at INTEGER",
    // 3: the deletion settings the phone reports.
    "ALTER TABLE devices ADD COLUMN settings TEXT NOT NULL DEFAULT ''",
    // 4: profiles: where a device files, and where a code's pairing puts it.
    R"sql(
ALTER TABLE devices ADD COLUMN profile_id TEXT NOT NULL DEFAULT '';
ALTER TABLE pair_codes ADD COLUMN profile_id TEXT NOT NULL DEFAULT '';
)sql",
    // 5: photo browsing from the phone.
    "ALTER TABLE devices ADD COLUMN can_view INTEGER NOT NULL DEFAULT 0",
    // 6: per-device photo folders; rows from before get theirs at the next opening.
    R"sql(
ALTER TABLE devices ADD COLUMN folder TEXT NOT NULL DEFAULT '';
ALTER TABLE devices ADD COLUMN claimed INTEGER NOT NULL DEFAULT 0;
)sql",
};

// Zero changed rows means no row has that device_id, which is reported as ErrUnknownDevice;
// revoked rows still match because these updates carry no revoked_at filter.
base::Result<void> NoRowIsUnknown(base::Result<int64_t> changed) {
  if (!changed) return base::Fail(changed.error());
  if (*changed == 0) return base::Fail(ErrUnknownDevice());
  return {};
}

// Keeps only the failure, so an update that matched no row still succeeds: ClearResend,
// SetSettings and SetClaimed accept an unknown id without error.
base::Result<void> Done(base::Result<int64_t> changed) {
  if (!changed) return base::Fail(changed.error());
  return {};
}

// Carries the match count and the selector; two active devices named "Pixel" give a count of 2.
base::Error Ambiguous(size_t count, std::string_view selector) {
  return i18n::Errorf("lan: %d appareils s'appellent %q, utiliser l'identifiant", count, selector);
}

}  // namespace

// Each sentinel is a function-local static built on the first call, so every call returns the same
// error object.
#define QB_LAN_SENTINEL(name, text)               \
  const base::Error& name() {                     \
    static const base::Error e = i18n::New(text); \
    return e;                                     \
  }

QB_LAN_SENTINEL(ErrUnknownDevice, "lan: appareil inconnu")
QB_LAN_SENTINEL(ErrBadPairCode, "lan: code d'appairage invalide, expiré ou déjà utilisé")
QB_LAN_SENTINEL(ErrNoTokenKey, "lan: clé des jetons absente")

#undef QB_LAN_SENTINEL

namespace detail {

// The column order must match the Scan in scanDevice; revoked_at and resend_at are selected as IS
// NOT NULL, so only their presence reaches a Device, never their times.
#define QB_DEVICE_COLUMNS                                                                   \
  "device_id, name, created_at, last_seen, revoked_at IS NOT NULL, resend_at IS NOT NULL, " \
  "settings, profile_id, can_view, folder, claimed"

// rowid breaks ties between devices paired within one second, in insertion order.
const std::string_view kListDevicesSQL =
    "SELECT " QB_DEVICE_COLUMNS " FROM devices ORDER BY created_at, rowid";
// Revoked rows are not filtered out here; the caller reads the Revoked flag.
const std::string_view kDeviceByIDSQL =
    "SELECT " QB_DEVICE_COLUMNS " FROM devices WHERE device_id = ?";

#undef QB_DEVICE_COLUMNS

// Stored times are integer seconds, so the result never has a sub-second part.
base::Time wholeSecond(int64_t unix) {
  return base::Time::Unix(unix).Local();
}

// Integer flags become true on any non-zero value, and settings text that does not parse gives
// default settings rather than an error.
base::Result<Device> scanDevice(const sqlitedb::Rows& rows) {
  Device d;
  int64_t created = 0, seen = 0, revoked = 0, resend = 0, can_view = 0, claimed = 0;
  std::string settings;
  QB_RETURN_IF_ERROR(rows.Scan(d.ID, d.Name, created, seen, revoked, resend, settings, d.ProfileID,
                               can_view, d.Folder, claimed));
  d.CreatedAt = wholeSecond(created);
  d.LastSeen = wholeSecond(seen);
  d.Revoked = revoked != 0;
  d.Resend = resend != 0;
  d.Settings = parseSettings(settings);
  d.CanView = can_view != 0;
  d.Claimed = claimed != 0;
  return d;
}

}  // namespace detail

// Passes the step list, which only grows at the end, to sqlitedb::Open.
base::Result<sqlitedb::DB> detail::openRegistry(std::string_view path) {
  return sqlitedb::Open(path, kSteps);
}

// A null clock means the system clock. Folders are filled before the registry is returned; if
// filling fails, the registry is closed, the close result is dropped and the fill error is
// returned.
base::Result<Devices> OpenDevices(std::string_view path, base::Clock* clock) {
  QB_ASSIGN_OR_RETURN(sqlitedb::DB db, detail::openRegistry(path));
  Devices devices(std::move(db), clock ? clock : &base::SystemClock());
  if (auto filled = devices.fillFolders(); !filled) {
    (void)devices.Close();
    return base::Fail(filled.error());
  }
  return devices;
}

// Gives a folder to each row still holding the step 6 default '', revoked rows included because
// List returns every row; a second device with the same name gets the first's folder name plus "
// (2)".
base::Result<void> Devices::fillFolders() const {
  QB_ASSIGN_OR_RETURN(std::vector<Device> all, List());
  for (const Device& d : all) {
    if (!d.Folder.empty()) continue;
    // Written one by one, so the next device of the same name sees this one's folder.
    QB_ASSIGN_OR_RETURN(std::string folder, freeFolder(db_, d.Name, d.ProfileID, d.ID));
    QB_RETURN_IF_ERROR(
        Done(db_.Exec("UPDATE devices SET folder = ? WHERE device_id = ?", folder, d.ID)));
  }
  return {};
}

// readers_ may be unset; when set, it is marked closed under its own mutex and emptied before the
// main connection closes, so no pooled connection or cached row outlives the registry.
base::Result<void> Devices::Close() {
  if (readers_) {
    std::lock_guard lock(readers_->mu);
    readers_->closed = true;
    readers_->idle.clear();
    readers_->seen.clear();
  }
  return db_.Close();
}

// Returns every row, revoked ones included, ordered by created_at and then rowid; any read or scan
// failure returns the error and no partial list.
base::Result<std::vector<Device>> Devices::List() const {
  QB_ASSIGN_OR_RETURN(sqlitedb::Rows rows, db_.Query(detail::kListDevicesSQL));
  std::vector<Device> out;
  for (;;) {
    QB_ASSIGN_OR_RETURN(bool more, rows.Next());
    if (!more) break;
    QB_ASSIGN_OR_RETURN(Device d, detail::scanDevice(rows));
    out.push_back(std::move(d));
  }
  return out;
}

// Scans the whole list; a revoked device is reported as unknown, exactly like a missing one.
base::Result<Device> Devices::Get(std::string_view id) const {
  QB_ASSIGN_OR_RETURN(std::vector<Device> all, List());
  for (Device& d : all) {
    if (!d.Revoked && d.ID == id) return std::move(d);
  }
  return base::Fail(ErrUnknownDevice());
}

// Matches active devices by id or by name in one pass, so a device whose id equals another
// device's name makes the choice ambiguous; revoked_at gets the clock's current Unix second.
base::Result<Device> Devices::Revoke(std::string_view selector) const {
  QB_ASSIGN_OR_RETURN(std::vector<Device> all, List());
  std::vector<Device> match;
  for (Device& d : all) {
    if (!d.Revoked && (d.ID == selector || d.Name == selector)) match.push_back(std::move(d));
  }
  if (match.empty()) return base::Fail(ErrUnknownDevice());
  if (match.size() > 1) return base::Fail(Ambiguous(match.size(), selector));
  Device d = std::move(match.front());
  QB_RETURN_IF_ERROR(Done(db_.Exec("UPDATE devices SET revoked_at = ? WHERE device_id = ?",
                                   clock_->Now().Unix(), d.ID)));
  d.Revoked = true;
  return d;
}

// An empty selector marks every active device: with three active devices and one revoked, three
// are marked and returned.
base::Result<std::vector<Device>> Devices::MarkResend(std::string_view selector) const {
  QB_ASSIGN_OR_RETURN(std::vector<Device> all, List());
  std::vector<Device> active;
  for (Device& d : all) {
    if (!d.Revoked) active.push_back(std::move(d));
  }
  std::vector<Device> chosen;
  if (selector.empty()) {
    chosen = std::move(active);
  } else {
    // An identifier wins over a name, so a device named like another's identifier
    // never widens the choice.
    for (Device& d : active) {
      if (d.ID == selector) {
        chosen.push_back(std::move(d));
        break;
      }
    }
    if (chosen.empty()) {
      for (Device& d : active) {
        if (d.Name == selector) chosen.push_back(std::move(d));
      }
      if (chosen.empty()) return base::Fail(ErrUnknownDevice());
      if (chosen.size() > 1) return base::Fail(Ambiguous(chosen.size(), selector));
    }
  }
  // One timestamp serves every chosen device; each update also requires revoked_at IS NULL and,
  // through Done, ignores how many rows it changed.
  const int64_t now = clock_->Now().Unix();
  for (Device& d : chosen) {
    QB_RETURN_IF_ERROR(Done(db_.Exec(
        "UPDATE devices SET resend_at = ? WHERE device_id = ? AND revoked_at IS NULL", now, d.ID)));
    d.Resend = true;
  }
  return chosen;
}

base::Result<void> Devices::ClearResend(std::string_view id) const {
  return Done(db_.Exec("UPDATE devices SET resend_at = NULL WHERE device_id = ?", id));
}

// Stores the fixed three-key JSON text that parseSettings reads back.
base::Result<void> Devices::SetSettings(std::string_view id, const DeviceSettings& s) const {
  return Done(db_.Exec("UPDATE devices SET settings = ? WHERE device_id = ?", settingsJSON(s), id));
}

base::Result<void> Devices::SetClaimed(std::string_view id) const {
  return Done(db_.Exec("UPDATE devices SET claimed = 1 WHERE device_id = ?", id));
}

// Only profile_id changes; the stored folder is left as it was.
base::Result<void> Devices::AssignProfile(std::string_view id, std::string_view profile_id) const {
  return NoRowIsUnknown(
      db_.Exec("UPDATE devices SET profile_id = ? WHERE device_id = ?", profile_id, id));
}

base::Result<void> Devices::SetCanView(std::string_view id, bool allowed) const {
  return NoRowIsUnknown(
      db_.Exec("UPDATE devices SET can_view = ? WHERE device_id = ?", allowed ? 1 : 0, id));
}

// Nothing is written here: the plan pairs the current row with a copy that carries the cleaned
// name and a folder free in the device's profile. The device's own folder does not count as taken.
// Rename applies the plan.
base::Result<RenamePlan> Devices::PlanRename(std::string_view id, std::string_view new_name) const {
  QB_ASSIGN_OR_RETURN(Device current, Get(id));
  Device renamed = current;
  renamed.Name = cleanDeviceName(new_name);
  QB_ASSIGN_OR_RETURN(renamed.Folder, freeFolder(db_, renamed.Name, current.ProfileID, current.ID));
  return RenamePlan{std::move(current), std::move(renamed)};
}

// Writes name and folder together from d, with no revoked_at check.
base::Result<void> Devices::Rename(const Device& d) const {
  return NoRowIsUnknown(db_.Exec("UPDATE devices SET name = ?, folder = ? WHERE device_id = ?",
                                 d.Name, d.Folder, d.ID));
}

// With no profiles, both restore fields are cleared; with any profile, restored devices go to
// kUnassignedProfile and the map is copied from cfg.restored_devices.
void Devices::UseRestoreSettingsOf(const config::Config& cfg) {
  if (cfg.profiles.empty()) {
    RestoredProfile.clear();
    RestoreMap.clear();
    return;
  }
  RestoredProfile = std::string(kUnassignedProfile);
  RestoreMap = {cfg.restored_devices.begin(), cfg.restored_devices.end()};
}

// A device with an empty ProfileID counts as main_id's, and an empty profile_id also selects
// main_id's devices. With main_id "m", devices on "" and "m" match both "m" and "", while a device
// on "p2" matches only "p2".
std::vector<Device> OfProfile(std::span<const Device> list, std::string_view profile_id,
                              std::string_view main_id) {
  std::vector<Device> out;
  for (const Device& d : list) {
    std::string_view effective = d.ProfileID.empty() ? main_id : std::string_view(d.ProfileID);
    if (effective == profile_id || (profile_id.empty() && effective == main_id)) out.push_back(d);
  }
  return out;
}

// Drops U+FFFD, C0 controls and 0x7F to 0x9F, trims spaces, then keeps at most kMaxDeviceName
// runes; "\tPixel 7\x01 " becomes "Pixel 7", and a name left empty becomes kDefaultDeviceName.
std::string cleanDeviceName(std::string_view name) {
  std::string kept;
  kept.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    base::DecodedRune r = base::DecodeRune(name.substr(i));
    i += r.size;
    // An invalid byte decodes as U+FFFD too, so it goes with the real ones.
    if (r.rune == base::kRuneError) continue;
    if (r.rune <= 0x1F || (r.rune >= 0x7F && r.rune <= 0x9F)) continue;
    base::AppendRune(kept, r.rune);
  }
  std::string_view trimmed = base::TrimSpace(kept);
  size_t end = 0;
  // Counts runes, not bytes, advancing end by each rune's byte length; the cut comes after
  // trimming, so a cut that lands just after an inner space keeps that space.
  for (size_t n = 0; end < trimmed.size() && n < kMaxDeviceName; ++n) {
    end += base::DecodeRune(trimmed.substr(end)).size;
  }
  if (end == 0) return std::string(kDefaultDeviceName);
  return std::string(trimmed.substr(0, end));
}

// Taken folders are those of other active devices in the same profile, compared
// case-insensitively, so a revoked device's folder can be reused.
base::Result<std::string> freeFolder(const sqlitedb::DB& db, std::string_view name,
                                     std::string_view profile_id, std::string_view device_id) {
  QB_ASSIGN_OR_RETURN(
      sqlitedb::Rows rows,
      db.Query("SELECT folder FROM devices WHERE profile_id = ? AND revoked_at IS NULL AND "
               "device_id != ?",
               profile_id, device_id));
  std::vector<std::string> taken;
  for (;;) {
    QB_ASSIGN_OR_RETURN(bool more, rows.Next());
    if (!more) break;
    std::string folder;
    QB_RETURN_IF_ERROR(rows.Scan(folder));
    taken.push_back(base::ToLower(folder));
  }
  auto is_taken = [&](const std::string& candidate) {
    const std::string lower = base::ToLower(candidate);
    for (const std::string& t : taken) {
      if (t == lower) return true;
    }
    return false;
  };
  const std::string base_name = ingest::FolderName(name);
  if (!is_taken(base_name)) return base_name;
  // Each device takes one name, so at most taken.size() + 1 candidates are tried.
  for (size_t n = 2;; ++n) {
    // If FolderName gives "Pixel" and "pixel" and "Pixel (2)" are taken, the tries are "Pixel (2)"
    // and then "Pixel (3)", which is returned.
    std::string candidate = base_name + " (" + std::to_string(n) + ")";
    if (!is_taken(candidate)) return candidate;
  }
}

// Built by hand, always with the same three keys in the same order.
std::string settingsJSON(const DeviceSettings& s) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("{\"free_space\":") + b(s.FreeSpace) +
         ",\"pc_deletions\":" + b(s.PCDeletions) + ",\"trash_deletions\":" + b(s.TrashDeletions) +
         "}";
}

// All or nothing: empty text, text that does not parse, or a failed read of any of the three keys
// gives default settings, which also covers the step 3 default ''.
DeviceSettings parseSettings(std::string_view text) {
  if (text.empty()) return {};
  auto json = base::ParseJSON(text);
  if (!json) return {};
  base::JsonFields f(*json);
  DeviceSettings s;
  if (!f.ok() || !f.Bool("free_space", s.FreeSpace) || !f.Bool("pc_deletions", s.PCDeletions) ||
      !f.Bool("trash_deletions", s.TrashDeletions)) {
    return {};
  }
  return s;
}

// Hex SHA-256 of the secret; equal secrets always give equal text, so a stored digest can be
// matched directly.
std::string hashSecret(std::string_view secret) {
  return base::Sha256Hex(secret);
}

}  // namespace lan
