// The self-update task of the service: checks the signed manifest periodically,
// replaces the agent's executable (and installs or refreshes the tray companion beside
// it), then waits until no upload is in progress before the agent stops for its
// restart with the new version.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/runagent.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "logging/logging.h"
#include "update/update.h"

namespace agent {

// When to check: the delay before the first check and the period between checks.
struct updateTimes {
  base::Duration first;
  base::Duration every;
};

// Process-wide values the task reads, replaceable (tests, other builds).
// 2 minutes, then the build's period (update::CheckInterval).
extern std::function<updateTimes()> updateSchedule;
// The running program's path (update::Executable).
extern std::function<base::Result<std::string>()> executablePath;
// The tray companion's path for the program's path ("quillbrook-tray.exe" beside it);
// empty for none.
extern std::function<std::string(std::string_view exe)> trayPathFor;

// Once the executable is replaced, the agent stops only after this much quiet, checked
// this often, or after kMaxQuietWait whatever the uploads do.
inline constexpr base::Duration kQuietFor = std::chrono::seconds(30);
inline constexpr base::Duration kQuietPoll = std::chrono::seconds(5);
inline constexpr base::Duration kMaxQuietWait = std::chrono::hours(6);

// The task: true when a new agent executable is in place and the agent should stop;
// false when self-update is off or ctx ended. Waits on clock (the system's when null).
bool runUpdates(const base::Context& ctx, const logging::Logger& log, const idleProbe& idle,
                const config::Config& cfg, base::Clock* clock = nullptr);

// True once idle reports kQuietFor or kMaxQuietWait has passed; false when ctx ends
// first.
bool waitQuiet(const base::Context& ctx, const logging::Logger& log, const idleProbe& idle,
               base::Clock* clock = nullptr);

// Installs the tray companion when it is missing and the manifest has it, then
// registers its start at logon.
void installCompanion(const base::Context& ctx, const update::Client& client,
                      const update::Manifest& m, std::string_view exe, const logging::Logger& log);

}  // namespace agent
