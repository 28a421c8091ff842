// Every face of the agent (commands, tray, settings pages, console, DSM pages, the
// per-user channel) reads and changes the agent through one interface, `controller`.
// `localController` works on the agent's files directly and keeps nothing between
// calls, so the same code runs inside the agent, in an elevated command and beside a
// running agent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/movejob.h"
#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "ingest/trash.h"
#include "lan/devices.h"
#include "platform/paths.h"
#include "relay/fetcher.h"

namespace agent {

// A profile as the faces list it.
struct ctlProfile {
  std::string ID;    // "id": the agent identifier for the main profile
  std::string Name;  // "name"
  std::string Dest;  // "dest": empty when the profile has no photos folder
  friend bool operator==(const ctlProfile&, const ctlProfile&) = default;
};

// A pairing ready to be shown: the payload, its QR code and when its code expires.
struct ctlPairing {
  std::string Text;  // "text": the compact pairing payload
  std::string PNG;   // "png": the QR code of Text as PNG bytes (base64 in JSON)
  base::Time Expires;
};

// One phone link of the relay as the status shows it.
struct ctlRelayLink {
  std::string AccountID;  // "account_id"
  std::string Device;     // "device": the phone's name
  base::Time LinkedAt;    // "linked_at"
  friend bool operator==(const ctlRelayLink&, const ctlRelayLink&) = default;
};

// The profile's own relay zone as the status shows it.
struct ctlRelayZone {
  std::string Email;      // "email"
  std::string AccountID;  // "account_id", omitted when empty
  bool Pending = false;   // "pending", omitted when false
  base::Time LinkedAt;    // "linked_at", omitted when zero
  std::string URL;        // "url"
  friend bool operator==(const ctlRelayZone&, const ctlRelayZone&) = default;
};

// The agent as seen from one profile. JSON keys and omissions: ToJSON.
struct ctlStatus {
  bool Running = false;
  std::string Name;
  std::string AgentID;
  std::string Dest;
  bool DestOK = false;
  std::string DestProblem;
  uint64_t Free = 0;
  int64_t Devices = 0;
  int64_t Received = 0;
  base::Time LastReceived;
  bool KeyExported = false;
  std::string ProfileID;
  std::string ProfileName;
  int64_t Profiles = 0;
  bool OtherDisk = false;
  bool NoProfile = false;
  bool DSMSetup = false;
  bool DSMWait = false;
  bool Console = false;
  int64_t ConsolePort = 0;
  std::optional<moveJob> Move;
  std::vector<ctlRelayLink> Relay;
  std::optional<ctlRelayZone> RelayZone;
  std::optional<relay::FetchStatus> RelayFetch;
  bool RelayOn = false;
  std::string Version;
  std::string Serial;
  std::vector<std::string> Notes;
};

// A count and the failure that stopped the operation early (null when it finished).
struct ctlCount {
  int64_t Count = 0;
  base::Error Err;
};

// A recovery-key file and the failure that came with it: the file may be there
// together with an error (the export was made but could not be recorded).
struct ctlBackup {
  std::string File;
  base::Error Err;
};

class controller;
using controllerPtr = std::shared_ptr<controller>;

// The 24 operations, each acting for the controller's current profile.
class controller {
 public:
  virtual ~controller() = default;

  virtual base::Result<ctlProfile> CreateProfile(std::string_view name,
                                                 std::string_view folder) const = 0;
  virtual base::Result<std::vector<lan::Device>> Devices() const = 0;
  virtual ctlBackup ExportKey(std::string_view passphrase) const = 0;
  virtual std::string Language() const = 0;
  virtual base::Result<void> MoveAck() const = 0;
  virtual base::Result<void> MoveRetry() const = 0;
  virtual base::Result<void> MoveTo(std::string_view folder, bool deleteOld) const = 0;
  virtual base::Result<ctlPairing> Pair() const = 0;
  virtual base::Result<std::vector<ctlProfile>> Profiles() const = 0;
  virtual base::Result<void> RelayActivate(std::string_view email,
                                           std::string_view password) const = 0;
  virtual base::Result<void> RelayCheck() const = 0;
  virtual base::Result<void> RelayDisconnect() const = 0;
  virtual base::Result<void> RenameDevice(std::string_view device,
                                          std::string_view newName) const = 0;
  // device empty: every device of the profile.
  virtual ctlCount Resend(std::string_view device) const = 0;
  virtual base::Result<void> Revoke(std::string_view device) const = 0;
  virtual base::Result<void> SetCanView(std::string_view device, bool allowed) const = 0;
  // An empty password clears it.
  virtual base::Result<void> SetConsolePassword(std::string_view password) const = 0;
  virtual base::Result<void> SetDest(std::string_view folder, bool force) const = 0;
  // An empty code clears the stored language.
  virtual base::Result<void> SetLanguage(std::string_view code) const = 0;
  virtual base::Result<ctlStatus> Status() const = 0;
  virtual base::Result<std::vector<ingest::TrashEntry>> Trash() const = 0;
  virtual ctlCount TrashConfirm(bool confirm) const = 0;
  // id: an item identifier or "all".
  virtual ctlCount TrashRestore(std::string_view id) const = 0;
  // A copy acting for another profile (identifier or name; empty: the main profile).
  virtual controllerPtr WithProfile(std::string_view profile) const = 0;
};

// Asks the running agent to restart; empty outside the agent.
using restartCallback = std::function<void()>;

// The controller over the agent's own files. A plain value, copied freely.
class localController : public controller {
 public:
  platform::Paths p;
  bool inService = false;   // inside the running agent's own process
  restartCallback restart;  // the run loop's restart request, when inService
  std::string profile;      // identifier or name; empty: the main profile

  localController() = default;
  localController(platform::Paths paths, bool in_service, restartCallback restart_fn,
                  std::string profile_ref)
      : p(std::move(paths)),
        inService(in_service),
        restart(std::move(restart_fn)),
        profile(std::move(profile_ref)) {}

  base::Result<ctlProfile> CreateProfile(std::string_view name,
                                         std::string_view folder) const override;
  base::Result<std::vector<lan::Device>> Devices() const override;
  ctlBackup ExportKey(std::string_view passphrase) const override;
  std::string Language() const override;
  base::Result<void> MoveAck() const override;
  base::Result<void> MoveRetry() const override;
  base::Result<void> MoveTo(std::string_view folder, bool deleteOld) const override;
  base::Result<ctlPairing> Pair() const override;
  base::Result<std::vector<ctlProfile>> Profiles() const override;
  base::Result<void> RelayActivate(std::string_view email,
                                   std::string_view password) const override;
  base::Result<void> RelayCheck() const override;
  base::Result<void> RelayDisconnect() const override;
  base::Result<void> RenameDevice(std::string_view device, std::string_view newName) const override;
  ctlCount Resend(std::string_view device) const override;
  base::Result<void> Revoke(std::string_view device) const override;
  base::Result<void> SetCanView(std::string_view device, bool allowed) const override;
  base::Result<void> SetConsolePassword(std::string_view password) const override;
  base::Result<void> SetDest(std::string_view folder, bool force) const override;
  base::Result<void> SetLanguage(std::string_view code) const override;
  base::Result<ctlStatus> Status() const override;
  base::Result<std::vector<ingest::TrashEntry>> Trash() const override;
  ctlCount TrashConfirm(bool confirm) const override;
  ctlCount TrashRestore(std::string_view id) const override;
  controllerPtr WithProfile(std::string_view profile) const override;

  // The configuration and the controller's profile: the first step of most operations.
  struct profResult {
    config::Config cfg;
    config::Profile prof;
  };
  base::Result<profResult> prof() const;
  // CreateProfile with an owner (the per-user channel and the DSM pages name one).
  base::Result<ctlProfile> createProfile(std::string_view name, std::string_view folder,
                                         std::string_view ownerSID,
                                         std::string_view ownerName) const;
  // Asks the agent to pick up a change: the run's restart, nothing inside the agent
  // without one, else a restart of the installed service when it runs.
  void restartAgent() const;
};

// The error of an operation whose face is not built in this version.
const base::Error& errNotAvailable();

// Why a destination check failed, for people: the disk of another profile plugged in
// where this profile's was, else destProblem of the profile's folder.
std::string destProblemFor(const base::Error& err, const config::Config& cfg,
                           const config::Profile& prof);
// Why a destination check of folder failed, for people, in the default language.
std::string destProblem(std::string_view folder, const base::Error& err);

}  // namespace agent
