// The command table and the dispatcher that picks a row for the first argument and
// returns the process exit code: 0 success, 1 failure, 2 bad usage, 3 start me again.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"

namespace agent {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitRestart = 3;

// A command: the arguments after its word, the output and error streams; the exit code.
using handlerFunc = int (*)(const std::vector<std::string>& args, base::Writer& out,
                            base::Writer& err);

struct command {
  std::string_view name;  // compared exactly with the first argument
  std::string_view help;  // French, translated when printed
  handlerFunc handler;
  bool hidden = false;  // dispatched, but left out of the usage
};

// The program's commands, in the order the usage lists them.
std::span<const command> commands();

// Dispatches args (without the program path) through commands().
int run(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);
// The same over any table; trayBinary stands for isTrayBinary().
int run(std::span<const command> table, const std::vector<std::string>& args, base::Writer& out,
        base::Writer& err, bool trayBinary);

// The usage text of commands(), or of a table.
void usage(base::Writer& w);
void usage(std::span<const command> table, base::Writer& w);

// Records the path the program was started by (its first argument), so that a link or
// copy named for the tray starts the tray.
void setProgramPath(std::string path);
// True when the base name of the program's path, lower-cased, contains "tray".
bool isTrayBinary();
bool isTrayName(std::string_view path);

}  // namespace agent
