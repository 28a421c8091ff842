// The installer package's two actions and the uninstall from the list of installed
// applications. msi-install installs the agent for the account running the
// installation and shows that user's tray; msi-uninstall ends the trays and removes the
// service; `uninstall --gui` asks its questions in message boxes, elevates itself when
// needed, uninstalls, deletes the applications-list entry and removes the program folder.
// Every decision is here; what touches the desktop goes through installerDesktop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "winui/winui.h"

namespace agent {

inline constexpr std::string_view kTrayExe = "quillbrook-tray.exe";

// Message-box flags and answers.
using winui::kMbInformation;
using winui::kMbWarning;
using winui::kMbYesNoCancelQuestion;
using winui::kMbYesNoQuestion;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

// What the installer actions ask of the desktop. The system's form is Win32 on Windows;
// tests hand a recording fake.
class installerDesktop {
 public:
  virtual ~installerDesktop() = default;
  // False where there are no message boxes to ask the questions in.
  virtual bool Graphical() = 0;
  // The running program's path.
  virtual base::Result<std::string> Executable() = 0;
  // Whether the process token is elevated.
  virtual bool Elevated() = 0;
  // Runs program through the elevation prompt, waits, gives its exit code
  // (winui::ErrElevationRefused when declined).
  virtual base::Result<uint32_t> RunElevated(std::string_view program,
                                             const std::vector<std::string>& args) = 0;
  // A topmost message box titled with the product's name; the button pressed.
  virtual int Message(std::string_view text, uint32_t flags) = 0;
  // Runs a system command hidden and waits for it.
  virtual base::Error Run(std::string_view name, const std::vector<std::string>& args) = 0;
  // Starts a system command hidden with its argument text as given (no quoting added),
  // from the system folder, without waiting.
  virtual base::Result<void> StartDetached(std::string_view name, std::string_view argText) = 0;
  // Deletes the applications-list entry under the local machine's root key.
  virtual base::Result<void> DeleteUninstallKey() = 0;
  // Starts program as the user at the console, on that user's desktop; silent when
  // nobody is there or anything fails.
  virtual void LaunchTrayInSession(std::string_view program,
                                   const std::vector<std::string>& args) = 0;
  // An environment variable; empty when unset.
  virtual std::string Getenv(std::string_view name) = 0;
};

// What the system's desktops share: the running program, the process token, winui's
// elevation prompt and message boxes, hidden commands and the environment. Each system
// adds the rest.
class sharedDesktop : public installerDesktop {
 public:
  base::Result<std::string> Executable() override;
  bool Elevated() override;
  base::Result<uint32_t> RunElevated(std::string_view program,
                                     const std::vector<std::string>& args) override;
  int Message(std::string_view text, uint32_t flags) override;
  base::Error Run(std::string_view name, const std::vector<std::string>& args) override;
  std::string Getenv(std::string_view name) override;
};

// This system's desktop.
installerDesktop& systemDesktop();

int cmdMSIInstall(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);
int cmdMSIUninstall(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);
int msiInstall(const std::vector<std::string>& args, base::Writer& out, base::Writer& err,
               installerDesktop& d);
int msiUninstall(const std::vector<std::string>& args, base::Writer& out, base::Writer& err,
                 installerDesktop& d);

// The graphical uninstall of `uninstall --gui`: 0 done, 1 failed (shown in a box), 2
// refused by the user (nothing changed).
int guiUninstall(std::string_view stateDir, bool quiet, base::Writer& out, base::Writer& err);
int guiUninstall(std::string_view stateDir, bool quiet, base::Writer& out, base::Writer& err,
                 installerDesktop& d);

// The account an installation runs for, from the installer's logon user and
// USERDOMAIN: no owner for an empty name, the system account or a machine account; a
// bare name is qualified with the domain.
struct msiAccount {
  std::string account;
  bool noUser = false;
};
msiAccount msiAccountFor(std::string_view user, std::string_view userDomain);

// A process environment block: each entry in UTF-16 and a zero, then one more zero; an
// entry holding a zero character is left out.
std::vector<char16_t> envBlock(const std::vector<std::string>& entries);

// Schedules the removal of dir, about three seconds after this process ends, when it is
// the product's folder under ProgramFiles; any other folder is left alone.
void removeProgramDir(std::string_view dir, installerDesktop& d);

}  // namespace agent
