// The three commands that end in the running agent: run (foreground trials), service
// (the Windows service, a NAS start script, a container's child) and docker (the
// container's entry, supervising one service child); the service's logger and exit
// code.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "logging/logging.h"
#include "platform/paths.h"

namespace agent {

// The service's exit code for what runAgent returned: 3 after an installed update or a
// restart request, 0 after a normal stop, 1 after an error (logged).
int serviceExit(const logging::Logger& log, const base::Error& err);

struct serviceLog {
  logging::Logger log;
  std::function<void()> close;  // closes the log file, then the event source
};
// The service's logger: the error stream (not for a NAS package without a log folder),
// "agent.log" in the log folder (5 MiB, three older files) and, under the Windows
// service manager, the event log; every record translated into the default language.
base::Result<serviceLog> serviceLogger(const platform::Paths& p, base::Writer& err,
                                       logging::Level level);

int cmdRun(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);
int cmdService(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);
int cmdDocker(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);

}  // namespace agent
