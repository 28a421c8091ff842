// Programs that run beside a test (a reference server, a client left running).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace httpserver::testing {

// Starts args[0] (searched in PATH) with standard input and output on the given
// descriptors (-1: /dev/null) and standard error on /dev/null; -1 when it cannot start.
pid_t Spawn(const std::vector<std::string>& args, int in = -1, int out = -1);
// Waits for a process started by Spawn; its exit code, -1 when a signal ended it.
int WaitExit(pid_t pid);

}  // namespace httpserver::testing
