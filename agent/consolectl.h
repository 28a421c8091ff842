// The controller of a remote console session: the local controller bound to the one
// profile that signed in, with the limits that suit a browser on another machine. It
// refuses what must be done at the computer itself, keeps the session on its own
// profile, allows photos folders only under the allowed roots (the owner's home, the
// external drives, or on a storage box its shared folders) and offers the in-page
// folder chooser.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/controller.h"
#include "agent/folderchooser.h"

namespace agent {

// A profile identifier no profile has (a NUL byte, then "aucun"): a controller bound
// to it fails every profile operation as an unknown profile.
inline constexpr std::string_view dsmNoProfile{"\0aucun", 6};

class consoleController final : public controller, public folderBrowser {
 public:
  // Where the allowed roots come from: consoleRoots over this system's folders unless a
  // test gives its own.
  using rootsFunc = std::function<std::vector<std::string>(const config::Profile&)>;

  explicit consoleController(localController local, rootsFunc roots = {})
      : local_(std::move(local)), roots_(std::move(roots)) {}

  // Replaced operations.
  base::Result<ctlProfile> CreateProfile(std::string_view name,
                                         std::string_view folder) const override;
  ctlBackup ExportKey(std::string_view passphrase) const override;
  base::Result<void> MoveTo(std::string_view folder, bool deleteOld) const override;
  base::Result<std::vector<ctlProfile>> Profiles() const override;
  base::Result<void> SetDest(std::string_view folder, bool force) const override;
  controllerPtr WithProfile(std::string_view profile) const override;

  // Those of the local controller.
  base::Result<std::vector<lan::Device>> Devices() const override { return local_.Devices(); }
  std::string Language() const override { return local_.Language(); }
  base::Result<void> MoveAck() const override { return local_.MoveAck(); }
  base::Result<void> MoveRetry() const override { return local_.MoveRetry(); }
  base::Result<ctlPairing> Pair() const override { return local_.Pair(); }
  base::Result<void> RelayActivate(std::string_view email,
                                   std::string_view password) const override {
    return local_.RelayActivate(email, password);
  }
  base::Result<void> RelayCheck() const override { return local_.RelayCheck(); }
  base::Result<void> RelayDisconnect() const override { return local_.RelayDisconnect(); }
  base::Result<void> RenameDevice(std::string_view device,
                                  std::string_view newName) const override {
    return local_.RenameDevice(device, newName);
  }
  ctlCount Resend(std::string_view device) const override { return local_.Resend(device); }
  base::Result<void> Revoke(std::string_view device) const override {
    return local_.Revoke(device);
  }
  base::Result<void> SetCanView(std::string_view device, bool allowed) const override {
    return local_.SetCanView(device, allowed);
  }
  base::Result<void> SetConsolePassword(std::string_view password) const override {
    return local_.SetConsolePassword(password);
  }
  base::Result<void> SetLanguage(std::string_view code) const override {
    return local_.SetLanguage(code);
  }
  base::Result<ctlStatus> Status() const override { return local_.Status(); }
  base::Result<std::vector<ingest::TrashEntry>> Trash() const override { return local_.Trash(); }
  ctlCount TrashConfirm(bool confirm) const override { return local_.TrashConfirm(confirm); }
  ctlCount TrashRestore(std::string_view id) const override { return local_.TrashRestore(id); }

  // The folder chooser, within the allowed roots.
  folderList Browse(std::string_view dir) const override;
  base::Result<std::string> Mkdir(std::string_view parent, std::string_view name) const override;

  // The allowed roots; none when the configuration or the profile cannot be read.
  std::vector<std::string> roots() const;
  // Nothing when folder may hold the profile's photos; the refusal otherwise. ok gets
  // the folder as checked (cleaned, links resolved).
  base::Result<std::string> checkDest(std::string_view folder) const;

  const localController& local() const { return local_; }

 private:
  localController local_;
  rootsFunc roots_;
};

// The roots for a profile: on a storage box without a desktop its shared folders
// (nas), else the folder that holds the owner's Pictures folder (pictures of the owner
// SID, skipped when it fails or is empty) and the external drives; each kept when it
// is an existing folder, cleaned and with its links resolved, once.
std::vector<std::string> consoleRoots(
    const config::Profile& prof, bool headless, const std::vector<std::string>& nas,
    const std::function<base::Result<std::string>(std::string_view sid)>& pictures,
    const std::vector<std::string>& drives);

}  // namespace agent
