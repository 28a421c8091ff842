// Elevation, message boxes and the uninstall entry's version.
#include "winui/winui.h"

#include "base/unicode.h"
#include "i18n/i18n.h"
#include "platform/cmdline.h"
#include "platform/winerror.h"

namespace winui {

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(sizeof(shellExecuteInfo) == 112, "the record the shell expects on 64-bit");
#endif

const base::Error& ErrElevationRefused() {
  static const base::Error e = i18n::New("demande d'administrateur refusée");
  return e;
}

std::u16string Utf16(std::string_view s) {
  std::u16string out;
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    s.remove_prefix(n);
    if (r >= 0x10000) {
      r -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (r >> 10));
      out += static_cast<char16_t>(0xDC00 + (r & 0x3FF));
    } else {
      out += static_cast<char16_t>(r);
    }
  }
  return out;
}

base::Result<uint32_t> RunElevated(shell& sh, std::string_view program,
                                   const std::vector<std::string>& args) {
  const std::u16string verb = u"runas";
  const std::u16string file = Utf16(program);
  const std::u16string params = Utf16(platform::JoinArgs(args));
  shellExecuteInfo info;
  info.cbSize = 112;
  info.fMask = kSeeMaskNoCloseProcess | kSeeMaskNoAsync;
  info.lpVerb = verb.c_str();
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.nShow = kSwShowNormal;
  if (auto r = sh.ShellExecuteEx(info); !r) {
    if (platform::WinErrorCode(r.error()) == platform::kErrorCancelled)
      return base::Fail(ErrElevationRefused());
    return base::Fail(r.error());
  }
  if (!info.hProcess) return base::Fail(i18n::New("processus administrateur introuvable"));
  struct closer {
    shell& sh;
    void* h;
    ~closer() { sh.Close(h); }
  } close{sh, info.hProcess};
  QB_RETURN_IF_ERROR(sh.Wait(info.hProcess));
  return sh.ExitCode(info.hProcess);
}

base::Result<uint32_t> RunElevated(std::string_view program, const std::vector<std::string>& args) {
  return RunElevated(SystemShell(), program, args);
}

int Message(shell& sh, std::string_view text, uint32_t flags) {
  return sh.MessageBox(text, kTitle, flags | kMbSetForeground | kMbTopmost);
}

int Message(std::string_view text, uint32_t flags) {
  return Message(SystemShell(), text, flags);
}

void UpdateUninstallVersion(platform::Registry& reg, std::string_view version) {
  auto key = reg.Open(kUninstallKey, platform::RegAccess::kSet);
  if (!key) return;
  (void)(*key)->SetString("DisplayVersion", version);
}

void UpdateUninstallVersion(std::string_view version) {
  UpdateUninstallVersion(platform::SystemRegistry(), version);
}

}  // namespace winui
