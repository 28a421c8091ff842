// The program's entry: every face of the agent is a command of one executable.
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// windows.h first
#include <shellapi.h>

#include "base/win.h"
#endif

#include "agent/dispatch.h"
#include "agent/host/autostart.h"
#include "base/io.h"

int main(int argc, char** argv) {
#ifdef _WIN32
  // The arguments as typed, in UTF-8: the narrow argv holds them in the ANSI code page,
  // which loses every character outside it. The console shows UTF-8 output as such.
  SetConsoleOutputCP(CP_UTF8);
  std::vector<std::string> all;
  int wargc = 0;
  if (LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &wargc)) {
    for (int i = 0; i < wargc; ++i)
      all.push_back(base::Narrow(wargv[i]));
    LocalFree(wargv);
  } else {
    all.assign(argv, argv + argc);
  }
  if (!all.empty()) agent::setProgramPath(all[0]);
  // A tray companion the self-update installs starts at the next logon.
  agent::trayAutostartHook = [](std::string_view exe) { return agent::setTrayAutostart(exe); };
  std::vector<std::string> args(all.begin() + (all.empty() ? 0 : 1), all.end());
#else
  if (argc > 0 && argv[0] != nullptr) agent::setProgramPath(argv[0]);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
#endif
  return agent::run(args, base::Stdout(), base::Stderr());
}
