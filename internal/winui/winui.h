// Desktop pieces of Windows the agent uses outside the service: running a program
// through the elevation prompt, a topmost message box with the product's title, and
// the version shown in the list of installed applications.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/registry.h"

namespace winui {

// The user declined the elevation prompt: "demande d'administrateur refusée".
const base::Error& ErrElevationRefused();

// The system's SHELLEXECUTEINFOW record, field for field (texts in UTF-16).
struct shellExecuteInfo {
  uint32_t cbSize = 0;
  uint32_t fMask = 0;
  void* hwnd = nullptr;
  const char16_t* lpVerb = nullptr;
  const char16_t* lpFile = nullptr;
  const char16_t* lpParameters = nullptr;
  const char16_t* lpDirectory = nullptr;
  int32_t nShow = 0;
  void* hInstApp = nullptr;
  void* lpIDList = nullptr;
  const char16_t* lpClass = nullptr;
  void* hkeyClass = nullptr;
  uint32_t dwHotKey = 0;
  void* hIcon = nullptr;
  void* hProcess = nullptr;
};

inline constexpr uint32_t kSeeMaskNoCloseProcess = 0x40;
inline constexpr uint32_t kSeeMaskNoAsync = 0x100;
inline constexpr int32_t kSwShowNormal = 1;
// Message-box kinds and the buttons their answers name.
inline constexpr uint32_t kMbOKCancelQuestion = 33;     // OK answers 1
inline constexpr uint32_t kMbYesNoCancelQuestion = 35;  // Yes 6, No 7
inline constexpr uint32_t kMbYesNoQuestion = 36;        // Yes 6, No 7
inline constexpr uint32_t kMbWarning = 48;
inline constexpr uint32_t kMbInformation = 64;
inline constexpr uint32_t kMbSetForeground = 0x10000;
inline constexpr uint32_t kMbTopmost = 0x40000;
inline constexpr std::string_view kTitle = "Fernhollow";
inline constexpr std::string_view kUninstallKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QuillBrook";

// The shell's extended execution and the process it starts.
class shell {
 public:
  virtual ~shell() = default;
  // ShellExecuteExW; a failure is a WindowsError (kErrorCancelled when declined).
  virtual base::Result<void> ShellExecuteEx(shellExecuteInfo& info) = 0;
  virtual base::Result<void> Wait(void* process) = 0;
  virtual base::Result<uint32_t> ExitCode(void* process) = 0;
  virtual void Close(void* process) = 0;
  // MessageBoxW with no owner window; the identifier of the button pressed.
  virtual int MessageBox(std::string_view text, std::string_view title, uint32_t flags) = 0;
};

// The system's shell; where there is none, elevation fails with ErrUnsupported and a
// message box answers 0.
shell& SystemShell();

// Runs program with args through the elevation prompt, waits for it and gives its exit
// code.
base::Result<uint32_t> RunElevated(shell& sh, std::string_view program,
                                   const std::vector<std::string>& args);
base::Result<uint32_t> RunElevated(std::string_view program, const std::vector<std::string>& args);

// A message box titled "Fernhollow", in the foreground and topmost.
int Message(shell& sh, std::string_view text, uint32_t flags);
int Message(std::string_view text, uint32_t flags);

// Sets "DisplayVersion" of the installer's uninstall entry; nothing when the entry is
// missing or cannot be written (the installer package owns it).
void UpdateUninstallVersion(platform::Registry& reg, std::string_view version);
void UpdateUninstallVersion(std::string_view version);

// UTF-8 to UTF-16, each invalid byte as U+FFFD.
std::u16string Utf16(std::string_view s);

}  // namespace winui
