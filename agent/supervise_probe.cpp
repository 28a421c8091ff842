// Test program: the container supervisor over a program named on the command line,
// set up as the docker command sets it up. With --subreaper first, orphans of the
// child's descendants are re-parented to it as they would be to a container's first
// process.
#include <signal.h>
#include <sys/prctl.h>

#include <string>
#include <string_view>
#include <vector>

#include "agent/signals.h"
#include "agent/supervise.h"
#include "base/io.h"

int main(int argc, char** argv) {
  int i = 1;
  if (i < argc && std::string_view(argv[i]) == "--subreaper") {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ++i;
  }
  if (i >= argc) return 2;
  std::string program = argv[i++];
  std::vector<std::string> args(argv + i, argv + argc);
  if (!agent::blockSignals({SIGCHLD})) return 1;
  agent::signalQueue signals;
  auto watch = agent::signalWatch::Start([&signals](int s) { signals.Offer(s); });
  if (!watch) return 1;
  int code = agent::supervise(program, args, signals, base::Stderr());
  (*watch)->Stop();
  return code;
}
