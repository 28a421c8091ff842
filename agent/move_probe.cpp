// Test program: the real entry, whose folder moves stop dead at a chosen point so that
// a test can kill the agent there (kill -9) and start it again.
//   QB_TEST_MOVE_STOP: "file:N" (after the N-th file), "rebased" (the stored paths
//     rewritten, before that is on record) or "switched" (the profile names the new
//     folder, before the old one is cleaned).
//   QB_TEST_MOVE_STOPPED: a file created once the point is reached.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/dispatch.h"
#include "agent/foldermove.h"
#include "base/file.h"
#include "base/io.h"

int main(int argc, char** argv) {
  const char* at = std::getenv("QB_TEST_MOVE_STOP");
  const char* stopped = std::getenv("QB_TEST_MOVE_STOPPED");
  if (at && stopped) {
    agent::setMoveHook([point = std::string(at), stopped = std::string(stopped)](
                           std::string_view reached, const agent::moveJob& job) {
      bool stop = point == reached;
      if (reached == "file" && point.starts_with("file:")) {
        stop = std::to_string(job.Done) == point.substr(5);
      }
      if (!stop) return;
      (void)base::WriteFile(stopped, std::string(reached));
      for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
    });
  }
  if (argc > 0) agent::setProgramPath(argv[0]);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return agent::run(args, base::Stdout(), base::Stderr());
}
