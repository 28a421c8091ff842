// The controller of one Synology DSM account: the local controller bound to a profile
// the account owns (or to none), photos folders limited to what the account may use
// on the NAS, the rescue key kept to administrators, the in-page folder chooser within
// the account's roots, and the setup wizard.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/controller.h"
#include "agent/dsmsetup.h"
#include "agent/folderchooser.h"
#include "base/error.h"
#include "config/config.h"

namespace agent {

// Where DSM keeps its own programs and folders. Each one can be named by an
// environment variable (read once), so that a test puts scripts and folders of its
// own in their place.
struct dsmSystem {
  std::string authenticate;  // QUILLBROOK_DSM_AUTHENTICATE: DSM's login check
  std::string acltool;       // QUILLBROOK_DSM_ACLTOOL: DSM's access-list tool
  std::string volumes;       // QUILLBROOK_DSM_VOLUMES: volumes are the folders <this>*
  std::string homes;         // QUILLBROOK_DSM_HOMES: the users' homes, ending in "/"
  std::string passwd;        // QUILLBROOK_DSM_PASSWD: the account file
};
dsmSystem& dsmSys();

// One run of a DSM program with the given arguments and, after this process's own
// environment, the extra "NAME=value" entries (each replacing an inherited variable of
// that name). Standard error goes to `out` as well when combined.
struct dsmRan {
  std::string out, err;
  base::Error error;  // why it could not start, or an exit status other than 0
};
dsmRan dsmRunProgram(std::string_view path, const std::vector<std::string>& args,
                     const std::vector<std::string>& extraEnv, bool combined);

// The volumes: existing folders matching the volumes pattern, sorted.
std::vector<std::string> dsmVolumes();

// Account name to home folder (replaceable; dsmHome by default).
extern std::function<std::string(std::string_view)> dsmHomeFunc;
// The account's home from the account database when it is an existing folder, else the
// first existing one of the DSM homes and the first volume's homes; else empty.
std::string dsmHome(std::string_view account);
// Whether the account's groups hold "administrators"; false on any lookup failure.
bool dsmIsAdmin(std::string_view account);
// A refused file-system permission explained in the words of DSM's control panel (the
// refusal stays reachable through it); any other error unchanged.
base::Error dsmPermHint(const base::Error& err);

class dsmController final : public controller, public folderBrowser, public dsmSetupper {
 public:
  localController local;
  std::string user;
  bool admin = false;
  std::string home;
  std::optional<config::DSMSettings> setup;

  base::Result<ctlProfile> CreateProfile(std::string_view name,
                                         std::string_view folder) const override;
  base::Result<std::vector<lan::Device>> Devices() const override { return local.Devices(); }
  ctlBackup ExportKey(std::string_view passphrase) const override;
  std::string Language() const override { return local.Language(); }
  base::Result<void> MoveAck() const override { return local.MoveAck(); }
  base::Result<void> MoveRetry() const override { return local.MoveRetry(); }
  base::Result<void> MoveTo(std::string_view folder, bool deleteOld) const override;
  base::Result<ctlPairing> Pair() const override { return local.Pair(); }
  base::Result<std::vector<ctlProfile>> Profiles() const override;
  base::Result<void> RelayActivate(std::string_view email,
                                   std::string_view password) const override {
    return local.RelayActivate(email, password);
  }
  base::Result<void> RelayCheck() const override { return local.RelayCheck(); }
  base::Result<void> RelayDisconnect() const override { return local.RelayDisconnect(); }
  base::Result<void> RenameDevice(std::string_view device,
                                  std::string_view newName) const override {
    return local.RenameDevice(device, newName);
  }
  ctlCount Resend(std::string_view device) const override { return local.Resend(device); }
  base::Result<void> Revoke(std::string_view device) const override { return local.Revoke(device); }
  base::Result<void> SetCanView(std::string_view device, bool allowed) const override {
    return local.SetCanView(device, allowed);
  }
  base::Result<void> SetConsolePassword(std::string_view password) const override {
    return local.SetConsolePassword(password);
  }
  base::Result<void> SetDest(std::string_view folder, bool force) const override;
  base::Result<void> SetLanguage(std::string_view code) const override {
    return local.SetLanguage(code);
  }
  base::Result<ctlStatus> Status() const override;
  base::Result<std::vector<ingest::TrashEntry>> Trash() const override { return local.Trash(); }
  ctlCount TrashConfirm(bool confirm) const override { return local.TrashConfirm(confirm); }
  ctlCount TrashRestore(std::string_view id) const override { return local.TrashRestore(id); }
  controllerPtr WithProfile(std::string_view profile) const override;

  folderList Browse(std::string_view dir) const override;
  base::Result<std::string> Mkdir(std::string_view parent, std::string_view name) const override;

  dsmSetupResult Setup(std::string_view root, bool autoProfiles, bool privateFolders,
                       const std::vector<std::string>& accounts) const override;
  std::optional<dsmWizard> Wizard(std::string_view chosen) const override;
  bool isAdmin() const override { return admin; }

  // The account's folder under the shared photos root; empty without one.
  std::string accountDir() const;
  // The folder proposed to the account.
  std::string defaultDest() const;
  // Where the account may browse and create folders.
  std::vector<std::string> roots() const;
  // Nothing when the account may keep photos in folder; the refusal otherwise.
  base::Result<void> checkDest(std::string_view folder) const;

  // At the first DSM sign-in, with automatic profiles on: a profile for the account,
  // and the controller bound to it (made true); else this controller and false.
  std::pair<std::shared_ptr<dsmController>, bool> autoProfile() const;
  // A profile for an account in its folder under the root.
  base::Result<ctlProfile> createFor(std::string_view account) const;
  // Restricts a profile's folder to its owner, the agent and the administrators; the
  // note to show when that failed, empty otherwise. all: every profile, so that no
  // folder holding another account's photos folder is restricted.
  std::string restrict(const config::Profile& prof, const std::vector<config::Profile>& all) const;
};

// For the console's DSM sign-in: the controller bound to a profile made for the
// account when c is a DSM account's controller and automatic profiles are on; null
// when none was made.
controllerPtr dsmAutoProfile(const controllerPtr& c);

// The controller of a DSM account, bound to the first profile it owns.
std::shared_ptr<dsmController> newDSMController(const platform::Paths& p,
                                                const restartCallback& restart, bool admin,
                                                std::string_view account);

}  // namespace agent
