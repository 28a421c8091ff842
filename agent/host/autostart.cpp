// The tray's logon Run value.
#include "agent/host/autostart.h"

#include "agent/host/hostpath.h"
#include "base/file.h"
#include "platform/winerror.h"

namespace agent {

// The default accepts any path and succeeds without touching the registry.
std::function<base::Result<void>(std::string_view)> trayAutostartHook =
    [](std::string_view) -> base::Result<void> { return {}; };

// The path is quoted so that a folder with spaces stays one argument; when base::Stat fails for
// the companion, the program itself is started with the tray argument.
std::string trayCommand(std::string_view exe) {
  std::string tray = besideProgram(exe, kTrayExe);
  if (base::Stat(tray)) return "\"" + tray + "\" tray";
  return "\"" + std::string(exe) + "\" tray";
}

base::Result<void> setTrayAutostart(platform::Registry& reg, std::string_view exe) {
  QB_ASSIGN_OR_RETURN(auto key, reg.Create(kRunKey, platform::RegAccess::kQuerySet));
  std::string cmd = trayCommand(exe);
  // Skips the write only when the value matches exactly; an absent or unreadable value falls
  // through to the write.
  if (auto cur = key->GetString(kRunValue); cur && *cur == cmd) return {};
  return key->SetString(kRunValue, cmd);
}

base::Result<void> setTrayAutostart(std::string_view exe) {
  return setTrayAutostart(platform::SystemRegistry(), exe);
}

base::Result<void> removeTrayAutostart(platform::Registry& reg) {
  // Open, not Create: a missing Run key comes back as the open error, while a missing value alone
  // counts as success.
  QB_ASSIGN_OR_RETURN(auto key, reg.Open(kRunKey, platform::RegAccess::kSet));
  auto r = key->DeleteValue(kRunValue);
  if (!r && platform::WinErrorCode(r.error()) != platform::kErrorFileNotFound) return r;
  return {};
}

base::Result<void> removeTrayAutostart() {
  return removeTrayAutostart(platform::SystemRegistry());
}

}  // namespace agent
