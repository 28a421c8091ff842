// The Windows shell: ShellExecuteExW for elevation and MessageBoxW.
#include <windows.h>
// windows.h first
#include <shellapi.h>
// The interface's methods carry the names windows.h makes into macros.
#undef ShellExecuteEx
#undef MessageBox

#include "base/win.h"
#include "platform/winerror.h"
#include "winui/winui.h"

namespace winui {

namespace {

base::Error lastError() {
  return platform::WinError(static_cast<uint32_t>(GetLastError()));
}

const wchar_t* W(const char16_t* s) {
  return reinterpret_cast<const wchar_t*>(s);
}

class winShell final : public shell {
 public:
  base::Result<void> ShellExecuteEx(shellExecuteInfo& info) override {
    SHELLEXECUTEINFOW sei{};
    sei.cbSize = sizeof sei;
    sei.fMask = info.fMask;
    sei.hwnd = static_cast<HWND>(info.hwnd);
    sei.lpVerb = W(info.lpVerb);
    sei.lpFile = W(info.lpFile);
    sei.lpParameters = W(info.lpParameters);
    sei.lpDirectory = W(info.lpDirectory);
    sei.nShow = info.nShow;
    if (!ShellExecuteExW(&sei)) return base::Fail(lastError());
    info.hInstApp = sei.hInstApp;
    info.hProcess = sei.hProcess;
    return {};
  }
  base::Result<void> Wait(void* process) override {
    if (WaitForSingleObject(static_cast<HANDLE>(process), INFINITE) == WAIT_FAILED) {
      return base::Fail(lastError());
    }
    return {};
  }
  base::Result<uint32_t> ExitCode(void* process) override {
    DWORD code = 0;
    if (!GetExitCodeProcess(static_cast<HANDLE>(process), &code)) return base::Fail(lastError());
    return static_cast<uint32_t>(code);
  }
  void Close(void* process) override {
    if (process) CloseHandle(static_cast<HANDLE>(process));
  }
  int MessageBox(std::string_view text, std::string_view title, uint32_t flags) override {
    return MessageBoxW(nullptr, base::Widen(text).c_str(), base::Widen(title).c_str(), flags);
  }
};

}  // namespace

shell& SystemShell() {
  static winShell s;
  return s;
}

}  // namespace winui
