// The data of the settings page: everything "settings.html" shows, read from the
// session and its controller once per page, then written in the page's language.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/controller.h"
#include "agent/dsmsetup.h"
#include "agent/folderchooser.h"
#include "base/error.h"
#include "htmltemplate/value.h"
#include "ingest/trash.h"
#include "lan/devices.h"

namespace agent {

// The trash shows at most this many rows, however many the trash holds.
inline constexpr size_t kTrashRows = 200;

// A trash row with the name of the device that deleted it ("" when that device is not
// among the profile's listed devices).
struct trashView {
  ingest::TrashEntry Entry;
  std::string Device;
};

struct settingsView {
  std::string Lang;                  // the page's language
  std::string LangChoice;            // the profile's saved language, "" = automatic
  std::string Tab;                   // one of the five tabs
  std::string Base;                  // the pages' base address
  bool DSM = false;                  // the session has a controller of its own: in-page chooser
  std::string OS;                    // "windows", "darwin", anything else reads as Linux
  bool Remote = false;               // signed in with the console password
  bool OnDSM = false;                // running as a Synology package
  bool Headless = false;             // no desktop on this computer
  std::vector<std::string> Console;  // the console's addresses
  std::string Page;                  // "/", "/pair" or "/browse"
  std::string CSRF;
  std::string Flash;
  bool FlashOK = false;
  ctlStatus Status;
  std::string StErr;  // why the status could not be read
  std::vector<lan::Device> Devices;
  std::shared_ptr<const ctlPairing> Pairing;
  std::string Dest;  // the folder chosen on the page, else the profile's
  std::vector<trashView> Trash;
  int64_t Pending = 0;  // trash entries held back as a mass deletion
  std::vector<ctlProfile> Profiles;
  std::optional<folderList> Browse;
  std::optional<dsmWizard> Wizard;
  std::string AppURL;
  std::string AppQR;  // PNG bytes
};

// The phone app's download address beside this build's update server, with its QR
// code as a PNG (empty when it cannot be drawn); neither when updates are off.
struct appLink {
  std::string URL;
  std::string QR;
};
appLink appDownload();
appLink appDownloadFrom(std::string_view updateBase);

// The console's addresses for phones and other computers on the network: the IPv4
// ones of the ranked local addresses, as "https://host:port/".
std::vector<std::string> consoleURLs(int64_t port);
std::vector<std::string> consoleURLsFrom(const base::Result<std::vector<std::string>>& addrs);

// The trash rows to show and the count held back, from the controller's entries
// (newest first) and the devices named in them.
void fillTrash(settingsView& v, const std::vector<ingest::TrashEntry>& entries);

// The view as the page's template reads it. Zero times read as nothing, so that the
// page can test them.
htmltemplate::Value viewValue(const settingsView& v);

}  // namespace agent
