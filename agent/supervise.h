// The container supervisor: keeps one child agent running, forwards stop signals to it
// and starts it again when it asks to be (exit code 3 after an update or a restart
// request). It may be the container's first process, so it also reaps every orphan
// handed to it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/signals.h"
#include "base/io.h"

namespace agent {

// Runs program with args (its outputs and environment are the supervisor's, its signal
// mask and stop signals back to their defaults), forwards each signal taken from
// `signals` to it, and returns its exit code (-1 when a signal ended it). A child that
// exits 3 without a forwarded signal is started again a second later, after
// "relance de Fernhollow" on err. A child that cannot be started gives 1.
//
// Every child of the process is reaped here, its own or an orphan, so SIGCHLD must be
// blocked in every thread (blockSignals before any thread starts) and nothing else in
// the process may wait for children.
int supervise(std::string_view program, const std::vector<std::string>& args, signalQueue& signals,
              base::Writer& err);

}  // namespace agent
