// Folder chooser and shell opening.
#include "agent/host/shell.h"
#include "base/spawn.h"

#include <cstdlib>
#include <mutex>

#include "base/encoding.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/sys.h"
#include "base/unicode.h"
#include "i18n/i18n.h"
#include "platform/winerror.h"

#if defined(_WIN32)
#include <windows.h>
// windows.h first
#include <shellapi.h>

#include "base/win.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#endif

namespace agent {

// A single static instance, so every call returns the same error object for callers to compare
// against.
const base::Error& errPickCancelled() {
  static const base::Error e = i18n::New("choix annulé");
  return e;
}

// The chosen path is printed as base64 of its UTF-8 bytes, so it reaches the caller as ASCII
// whatever characters it holds; when the dialog is not confirmed, nothing is printed. The topmost
// owner form keeps the dialog in front of other windows.
const char* const kPickFolderScript =
    "Add-Type -AssemblyName System.Windows.Forms\n"
    "$owner = New-Object System.Windows.Forms.Form -Property @{TopMost = $true}\n"
    "$d = New-Object System.Windows.Forms.FolderBrowserDialog\n"
    "$d.Description = $env:QUILLBROOK_PICK_TITLE\n"
    "$d.ShowNewFolderButton = $true\n"
    "if ($env:QUILLBROOK_PICK_INITIAL) { $d.SelectedPath = $env:QUILLBROOK_PICK_INITIAL }\n"
    "if ($d.ShowDialog($owner) -eq [System.Windows.Forms.DialogResult]::OK) {\n"
    "  [Convert]::ToBase64String([Text.Encoding]::UTF8.GetBytes($d.SelectedPath))\n"
    "}";

base::Result<std::string> pickFolder(const envRunner& run,
                                     const std::vector<std::string>& inherited,
                                     std::string_view initial, std::string_view title) {
  // Copied so the caller's list is untouched; the two entries below are added to the copy only.
  std::vector<std::string> env = inherited;
  // Appended last, so they win over inherited values of the same names.
  env.push_back("QUILLBROOK_PICK_INITIAL=" + std::string(initial));
  env.push_back("QUILLBROOK_PICK_TITLE=" + std::string(title));
  // -STA is needed because Windows Forms dialogs need a single-threaded apartment.
  auto r = run("powershell",
               {"-NoProfile", "-NonInteractive", "-STA", "-Command", kPickFolderScript}, env);
  if (r.err) return base::Fail(r.err);
  // Trimming drops the line ending the console adds after the base64 text.
  std::string_view out = base::TrimSpace(r.out);
  // Output that is empty or only whitespace means the dialog was not confirmed; other text that is
  // not valid base64 fails in Base64Decode instead.
  if (out.empty()) return base::Fail(errPickCancelled());
  return base::Base64Decode(out);
}

#if defined(_WIN32)
// PowerShell from the system folder, hidden and without a console window.
base::Result<std::string> pickFolder(std::string_view initial, std::string_view title) {
  // The child receives this process's whole environment, plus the two chooser entries.
  return pickFolder(platform::execRunnerEnv, platform::Environment(), initial, title);
}
#else
// No folder chooser outside the Windows desktop.
base::Result<std::string> pickFolder(std::string_view, std::string_view) {
  return base::Fail(platform::ErrUnsupported());
}
#endif

std::string userCacheDir() {
#ifdef _WIN32
  // A set but empty variable counts as unset.
  if (const char* v = std::getenv("LOCALAPPDATA"); v && *v) return v;
#else
  // A relative XDG_CACHE_HOME is ignored, and ~/.cache is tried; when HOME is also missing or
  // empty, the result is empty.
  if (const char* v = std::getenv("XDG_CACHE_HOME"); v && *v && base::IsAbsPath(v)) return v;
  if (const char* h = std::getenv("HOME"); h && *h) return base::JoinPath(h, ".cache");
#endif
  return {};
}

#if defined(_WIN32)

base::Result<void> openInShell(std::string_view target) {
  // The wide string is passed as a C string, which would stop at the NUL and open a different
  // target.
  if (target.find('\0') != std::string_view::npos) return base::Fail(base::New("invalid argument"));
  std::wstring w = base::Widen(target);
  // ShellExecute's "open" verb: the user's own program for the file, folder or address.
  auto rc = reinterpret_cast<intptr_t>(
      ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success with a value above 32; 32 or less is a failure, detailed by
  // GetLastError.
  if (rc <= 32) {
    return base::Fail(base::Errorf("ShellExecute %s : %w", std::string(target),
                                   platform::WinError(static_cast<uint32_t>(GetLastError()))));
  }
  return {};
}

#else

namespace {

// The first absolute PATH entry holding an executable name.
std::string lookPath(std::string_view name) {
  // An unset PATH gives no usable entries, so the lookup returns empty.
  const char* path = std::getenv("PATH");
  for (const auto& dir : base::Split(path ? path : "", ":")) {
    // Empty and relative entries are skipped, so the current directory is never searched.
    if (dir.empty() || dir[0] != '/') continue;
    std::string full = dir + "/" + std::string(name);
    struct stat st;
    // Any execute bit counts, and stat follows symbolic links to the file they point at.
    if (base::sys::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111))
      return full;
  }
  return {};
}

}  // namespace

base::Result<void> openInShell(std::string_view target) {
  if (target.find('\0') != std::string_view::npos) return base::Fail(base::New("invalid argument"));
  const std::string opener = lookPath("xdg-open");
  if (opener.empty())
    return base::Fail(i18n::Errorf("impossible d'ouvrir %q : xdg-open introuvable", target));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // stdin reads from /dev/null and stdout and stderr write to it.
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  base::SpawnAttr attr;
  std::string arg0 = "xdg-open", arg1(target);
  // posix_spawn needs non-const char* arguments; the strings stay alive until the call returns.
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, opener.c_str(), &fa, attr.get(), argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  const std::string cmd = "xdg-open " + arg1;
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return base::Fail(base::Errorf("%s : %w", cmd, base::Errno(rc)));
  int status = 0;
  // Waits only for xdg-open itself, not for the program it starts, retrying when a signal
  // interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(base::Errorf("%s : %w", cmd, base::Errno(errno)));
  }
  base::Error exit;
  // Exit code 0 is success; a non-zero code gives an ExitError with that code, and a signal gives
  // code -1 with the signal number and core-dump flag.
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    exit = base::Error(std::make_shared<platform::ExitError>(WEXITSTATUS(status), 0, false));
  else if (WIFSIGNALED(status))
    exit = base::Error(
        std::make_shared<platform::ExitError>(-1, WTERMSIG(status), WCOREDUMP(status) != 0));
  if (exit) return base::Fail(base::Error(std::make_shared<platform::cmdError>(cmd, "", exit)));
  return {};
}

#endif

}  // namespace agent
