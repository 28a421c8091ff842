// The installer actions on the Windows desktop: the elevation prompt and message boxes
// of winui, hidden system commands, the applications-list key, and the tray started in
// the console user's session from the installer's system account.
#include <windows.h>
// windows.h first
#include <userenv.h>
#include <wtsapi32.h>

#include "agent/installer.h"
#include "base/win.h"
#include "platform/cmdline.h"
#include "platform/syscmd.h"
#include "platform/winerror.h"
#include "winui/winui.h"

namespace agent {

namespace {

base::Error lastError() {
  return platform::WinError(static_cast<uint32_t>(GetLastError()));
}

base::Result<std::string> systemFolder() {
  wchar_t sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return base::Fail(lastError());
  return base::Narrow(std::wstring_view(sys, n));
}

// The entries of an environment block made by CreateEnvironmentBlock.
std::vector<std::string> blockEntries(const wchar_t* block) {
  std::vector<std::string> out;
  for (const wchar_t* e = block; *e; e += wcslen(e) + 1)
    out.push_back(base::Narrow(e));
  return out;
}

struct handle {
  HANDLE h = nullptr;
  ~handle() {
    if (h) CloseHandle(h);
  }
};

class winDesktop final : public sharedDesktop {
 public:
  bool Graphical() override { return true; }

  base::Result<void> StartDetached(std::string_view name, std::string_view argText) override {
    QB_ASSIGN_OR_RETURN(std::string sys, systemFolder());
    const std::string exe = platform::systemCommandPath(sys, name);
    std::wstring wexe = base::Widen(exe);
    std::wstring line = base::Widen(platform::EscapeArg(exe) + " " + std::string(argText));
    std::wstring dir = base::Widen(sys);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // From the system folder: a command started in the program folder would hold it
    // open and could not remove it.
    if (!CreateProcessW(wexe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, dir.c_str(), &si, &pi)) {
      return base::Fail(lastError());
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return {};
  }

  base::Result<void> DeleteUninstallKey() override {
    std::wstring key = base::Widen(winui::kUninstallKey);
    LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
    if (rc != ERROR_SUCCESS) return base::Fail(platform::WinError(static_cast<uint32_t>(rc)));
    return {};
  }

  void LaunchTrayInSession(std::string_view program,
                           const std::vector<std::string>& args) override {
    const DWORD session = WTSGetActiveConsoleSessionId();
    if (session == 0xFFFFFFFF) return;  // nobody at the console
    handle token;
    if (!WTSQueryUserToken(session, &token.h)) return;
    std::vector<char16_t> env;
    void* block = nullptr;
    if (CreateEnvironmentBlock(&block, token.h, FALSE) && block) {
      env = envBlock(blockEntries(static_cast<const wchar_t*>(block)));
      DestroyEnvironmentBlock(block);
    }
    std::vector<std::string> all{std::string(program)};
    all.insert(all.end(), args.begin(), args.end());
    std::wstring line = base::Widen(platform::JoinArgs(all));
    std::wstring app = base::Widen(program);
    std::wstring desktop = L"winsta0\\default";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.lpDesktop = desktop.data();
    PROCESS_INFORMATION pi{};
    if (!CreateProcessAsUserW(token.h, app.c_str(), line.data(), nullptr, nullptr, FALSE,
                              CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP,
                              env.empty() ? nullptr : env.data(), nullptr, &si, &pi)) {
      return;
    }
    // Nothing waits for the tray.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
};

}  // namespace

installerDesktop& systemDesktop() {
  static winDesktop d;
  return d;
}

}  // namespace agent
