// The tray's start at every user's logon: one machine-wide Run value naming the tray
// companion beside the program (or the program itself with the tray command).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/registry.h"

namespace agent {

inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunValue = "QuillBrook";
inline constexpr std::string_view kTrayExe = "quillbrook-tray.exe";

// "\"<folder>\\quillbrook-tray.exe\" tray" when the companion is beside the program,
// else "\"<program>\" tray".
std::string trayCommand(std::string_view exe);

// Writes the Run value unless it already holds exactly trayCommand(exe).
base::Result<void> setTrayAutostart(platform::Registry& reg, std::string_view exe);
base::Result<void> setTrayAutostart(std::string_view exe);
// Deletes the Run value; an absent value is no error.
base::Result<void> removeTrayAutostart(platform::Registry& reg);
base::Result<void> removeTrayAutostart();

// Called by the self-update after it installed a missing tray companion. Does nothing
// until the entry sets it (to setTrayAutostart on Windows).
extern std::function<base::Result<void>(std::string_view exe)> trayAutostartHook;

}  // namespace agent
