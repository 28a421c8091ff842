// What every command shares: its flag set with --state-dir, argument counts, the one
// failure line, the agent's folders with the administrator check, loading the
// configuration, byte sizes, restarting a running service after a change, and the
// folder rules of a storage box without a desktop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "config/config.h"
#include "flags/flags.h"
#include "platform/paths.h"

namespace agent {

// The program's name in every message, whatever the file is called.
inline constexpr std::string_view kProgram = "quillbrook";

// A command's flag set and where --state-dir lands after parsing.
struct cmdFlags {
  std::unique_ptr<flags::FlagSet> set;
  std::string* stateDir = nullptr;
};

// A flag set named after the command that writes its messages on err, declares
// --state-dir and prints "Usage : quillbrook <usage line>" and its options.
cmdFlags flagSet(std::string_view cmd, base::Writer& err, std::string_view usageLine);
// Declares --profile (empty: the main profile).
std::string* profileFlag(flags::FlagSet& fs);

// Parses args; true when they parse and n < 0 or exactly n positionals are left. A
// wrong count prints the usage. Every false means exit code 2.
bool parse(flags::FlagSet& fs, const std::vector<std::string>& args, int n);
// Parses args letting options follow positionals; returns the positionals. The parse
// error (already printed with the usage) is returned as is.
base::Result<std::vector<std::string>> parseInterspersed(flags::FlagSet& fs,
                                                         const std::vector<std::string>& args);

// Writes "quillbrook <cmd> : <error in the default language>" and a line end on w;
// returns 1.
int fail(base::Writer& w, std::string_view cmd, const base::Error& err);
// text written to a command's output, whose write errors a command cannot report.
void print(base::Writer& w, std::string_view text);

// The agent's folders for a --state-dir value. Without an override folder the process
// must have administrator rights ("droits administrateur nécessaires ...").
base::Result<platform::Paths> paths(std::string_view stateDir);
base::Result<platform::Paths> paths(std::string_view stateDir,
                                    const std::function<bool()>& elevated);
// Whether the process has administrator rights: on Linux, an effective user id of 0.
bool processElevated();

// "agent.json" of the folders; a missing file is "agent pas encore configuré ...".
base::Result<config::Config> loadConfig(const platform::Paths& p);

// A byte count in the default language ("1,5 Mo", "1.5 MB").
std::string humanBytes(uint64_t n);

// After a configuration change: restarts the service when it runs (stop, then start),
// or tells how to apply the change when there is no service.
void restartIfRunning(base::Writer& out, base::Writer& err);

// True when the environment variable is exactly "1" (the way the packages and the
// container mark themselves).
bool envIsOne(const char* name);

// A storage box without a desktop: QUILLBROOK_QNAP or QUILLBROOK_DOCKER exactly "1".
bool onHeadless();

inline constexpr std::string_view kContainerPhotos = "/photos";

// The folders offered for photos on a storage box: the QNAP volumes, or in a container
// its photos folder when it exists.
std::vector<std::string> nasRoots();
std::vector<std::string> nasRoots(std::string_view share, std::string_view containerPhotos);
// The default photos folder there (empty when there is none).
std::string nasDefaultDest();
std::string nasDefaultDest(std::string_view share, std::string_view containerPhotos);

}  // namespace agent
