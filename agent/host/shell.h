// Desktop shell helpers: the folder chooser shown from a background process and
// opening a file, folder or web address with its default application.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/syscmd.h"

namespace agent {

// The user closed the folder chooser without choosing: "choix annulé".
const base::Error& errPickCancelled();

// Runs a program hidden, with the given whole environment ("K=V" entries).
using envRunner =
    std::function<platform::CmdResult(std::string_view name, const std::vector<std::string>& args,
                                      const std::vector<std::string>& env)>;

// The PowerShell script of the folder chooser; the texts reach it through
// QUILLBROOK_PICK_TITLE and QUILLBROOK_PICK_INITIAL, never through its text.
extern const char* const kPickFolderScript;

// Shows the folder chooser through `run` and gives the chosen folder, errPickCancelled
// when nothing was chosen, or the dialog process's error.
base::Result<std::string> pickFolder(const envRunner& run,
                                     const std::vector<std::string>& inherited,
                                     std::string_view initial, std::string_view title);
// On Windows through PowerShell; elsewhere there is no chooser (ErrUnsupported).
base::Result<std::string> pickFolder(std::string_view initial, std::string_view title);

// The user's cache folder: LOCALAPPDATA on Windows, else XDG_CACHE_HOME (absolute) or
// ~/.cache; empty when the environment names none.
std::string userCacheDir();

// Opens target with the desktop's default application. A target holding a NUL byte
// fails before anything runs. On Linux through xdg-open found in PATH, with its outputs
// discarded so a program it starts never holds ours.
base::Result<void> openInShell(std::string_view target);

}  // namespace agent
