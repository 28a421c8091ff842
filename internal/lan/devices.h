// The registry of paired phones ("devices.db"): who they are, which profile they file
// into, their photo folder names, the pair codes that admit new phones and the device
// tokens that prove a phone on every call.
//
// The registry stores no secret: pair codes and tokens are kept only as SHA-256 digests.
// A token is derived from the device identifier under the device-token key, so it is
// checked by computing it again, and restoring the agent's keys keeps every phone's
// token valid (a phone whose row was lost is registered again at its next call).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/time.h"
#include "sqlitedb/sqlitedb.h"

namespace config {
struct Config;
}

namespace lan {

namespace detail {
struct Readers;
}  // namespace detail

inline constexpr std::string_view kDevicesFileName = "devices.db";
// The placeholder profile of a phone registered again after a key restore when the
// backup did not say where it belonged; it files nothing until a user attaches it.
inline constexpr std::string_view kUnassignedProfile = "unassigned";
// The name of a phone whose name is empty once cleaned.
inline constexpr std::string_view kDefaultDeviceName = "Appareil";
// The name of a phone registered again after a key restore; the claim route replaces
// it by the name the phone sends.
inline constexpr std::string_view kRestoredDeviceName = "Téléphone (réinscrit après restauration)";
inline constexpr size_t kMaxDeviceName = 64;  // code points
inline constexpr std::chrono::seconds kPairCodeLifetime{600};
// Expired codes are kept this long, then deleted when a new code is made.
inline constexpr std::chrono::seconds kPairCodeKeep{24 * 3600};
// last_seen is written at most once per this period per device.
inline constexpr std::chrono::seconds kLastSeenPeriod{60};

// "lan: appareil inconnu": no such active device, or a token that does not prove one.
const base::Error& ErrUnknownDevice();
// "lan: code d'appairage invalide, expiré ou déjà utilisé".
const base::Error& ErrBadPairCode();
// "lan: clé des jetons absente": the registry was given no device-token key.
const base::Error& ErrNoTokenKey();

// The deletion settings a phone reports. Stored as compact JSON with the keys
// "free_space", "pc_deletions", "trash_deletions" in that order.
struct DeviceSettings {
  bool FreeSpace = false;
  bool PCDeletions = false;
  bool TrashDeletions = false;
  friend bool operator==(const DeviceSettings&, const DeviceSettings&) = default;
};

// One paired phone, as a plain value.
struct Device {
  std::string ID;
  std::string Name;      // cleaned
  base::Time CreatedAt;  // whole seconds, local zone
  base::Time LastSeen;   // to within kLastSeenPeriod
  bool Revoked = false;
  bool Resend = false;  // the agent asks for every photo again
  DeviceSettings Settings;
  std::string ProfileID;  // "" is the main profile
  bool CanView = false;   // may browse the profile's photos
  std::string Folder;     // folder name in the profile's photos folder
  bool Claimed = false;   // the claim of its loose photos is finished
  friend bool operator==(const Device&, const Device&) = default;
};

// A rename worked out but not yet written: the device as it is and as it will be.
struct RenamePlan {
  Device current;
  Device renamed;
};

// A pair code for the pairing QR code, and when it stops being accepted.
struct PairCode {
  std::string code;  // secret until used
  base::Time expires;
};

// The outcome of a pairing: the new device and the token the phone keeps.
struct Paired {
  Device device;
  std::string token;  // secret
};

class Devices {
 public:
  Devices(Devices&&) noexcept = default;
  Devices& operator=(Devices&&) noexcept = default;
  Devices(const Devices&) = delete;
  Devices& operator=(const Devices&) = delete;

  base::Result<void> Close();

  // Every device, revoked ones included, in pairing order.
  base::Result<std::vector<Device>> List() const;
  // The active device with exactly this identifier, else ErrUnknownDevice.
  base::Result<Device> Get(std::string_view id) const;
  // Revokes the one active device whose identifier or exact name is selector.
  base::Result<Device> Revoke(std::string_view selector) const;
  // Asks for a full resend from the device with this identifier, else from the devices
  // with this exact name (several is an error), or from every active device for "".
  base::Result<std::vector<Device>> MarkResend(std::string_view selector) const;
  // These three do nothing, successfully, for an identifier without a row.
  base::Result<void> ClearResend(std::string_view id) const;
  base::Result<void> SetSettings(std::string_view id, const DeviceSettings& s) const;
  base::Result<void> SetClaimed(std::string_view id) const;
  // These give ErrUnknownDevice when no row has the identifier.
  base::Result<void> AssignProfile(std::string_view id, std::string_view profile_id) const;
  base::Result<void> SetCanView(std::string_view id, bool allowed) const;
  // The active device and a copy bearing the cleaned new name and a folder name free in
  // its profile; writes nothing. The caller moves the photo folder, then calls Rename.
  base::Result<RenamePlan> PlanRename(std::string_view id, std::string_view new_name) const;
  // Writes d's name and folder for d.ID.
  base::Result<void> Rename(const Device& d) const;

  // Keeps its own copy of the key device tokens are derived from. Call before the
  // registry is shared between threads. An empty key counts as none.
  void SetTokenKey(std::string_view key);
  // A new single-use pair code admitting a phone into the profile ("" for the main one).
  base::Result<PairCode> NewPairCodeFor(std::string_view profile_id) const;
  // Consumes the code and creates the device, in one transaction.
  base::Result<Paired> Pair(std::string_view code, std::string_view name) const;
  // The active device the token proves; registers it again when the row is missing.
  base::Result<Device> Authenticate(std::string_view token) const;
  // The token of a device identifier; ErrNoTokenKey without a key.
  base::Result<std::string> tokenFor(std::string_view id) const;

  // Sets RestoredProfile and RestoreMap the way the running agent wants them: with
  // profiles besides the main one, restored phones go where the backup's device map
  // says, else to kUnassignedProfile; with the main profile alone, they go there.
  void UseRestoreSettingsOf(const config::Config& cfg);

  // Where a phone registered again after a key restore goes when RestoreMap does not
  // name it ("" is the main profile). Set before the registry is shared.
  std::string RestoredProfile;
  // Device identifier to profile identifier, from a restored key backup.
  std::map<std::string, std::string, std::less<>> RestoreMap;

 private:
  friend base::Result<Devices> OpenDevices(std::string_view path, base::Clock* clock);
  Devices(sqlitedb::DB db, base::Clock* clock);
  base::Result<void> fillFolders() const;
  base::Result<Device> reRegister(std::string_view id, std::string_view token) const;

  sqlitedb::DB db_;
  base::Clock* clock_;
  std::shared_ptr<const base::HmacSha256Key> token_mac_;  // the token key; null: none
  // The connections Authenticate reads through.
  std::shared_ptr<detail::Readers> readers_;
};

// Opens "devices.db" at path (creating and migrating it) and gives a folder name to
// every device that has none. clock null means the system clock; it must outlive the
// registry.
base::Result<Devices> OpenDevices(std::string_view path, base::Clock* clock = nullptr);

// The devices of a profile, in list order. A device stored with "" belongs to the main
// profile; asking for "" gives the main profile's devices however they are stored.
std::vector<Device> OfProfile(std::span<const Device> list, std::string_view profile_id,
                              std::string_view main_id);

// ---- rules shared with the phone API and tests ----------------------------------

// A phone's or a user's device name made fit to store: no control or replacement
// characters, trimmed, at most 64 code points, never empty.
std::string cleanDeviceName(std::string_view name);
// The first folder name, for a device of that name in that profile, that no other
// active device of the profile uses (ignoring case): the folder form of the name, then
// that form followed by " (2)", " (3)" ... db may be used inside a transaction.
base::Result<std::string> freeFolder(const sqlitedb::DB& db, std::string_view name,
                                     std::string_view profile_id, std::string_view device_id);
// The stored form of the settings, and back; empty or unreadable text reads all false.
std::string settingsJSON(const DeviceSettings& s);
DeviceSettings parseSettings(std::string_view text);
// The digest under which a secret is stored: SHA-256, 64 lower-case hex digits.
std::string hashSecret(std::string_view secret);

}  // namespace lan
