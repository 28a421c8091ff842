// Test program: the real entry, with the build's update settings and the update
// schedule taken from the environment, so that a test can sign a release with a key of
// its own and have the service find it at once.
//   QB_TEST_VERIFY_KEY, QB_TEST_SERIAL: the build settings they replace.
//   QB_TEST_UPDATE_FIRST, QB_TEST_UPDATE_EVERY: the schedule, as durations ("10ms").
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/dispatch.h"
#include "agent/selfupdate.h"
#include "base/io.h"
#include "base/time.h"
#include "version/version.h"

namespace {

std::string env(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v ? v : def;
}

base::Duration envDuration(const char* name, base::Duration def) {
  auto d = base::ParseDuration(env(name, ""));
  return d ? *d : def;
}

}  // namespace

int main(int argc, char** argv) {
  version::Settings s = version::Build();
  s.verify_key = env("QB_TEST_VERIFY_KEY", "");
  s.serial = env("QB_TEST_SERIAL", "1");
  version::ScopedOverride build(s);
  base::Duration first = envDuration("QB_TEST_UPDATE_FIRST", std::chrono::milliseconds(10));
  base::Duration every = envDuration("QB_TEST_UPDATE_EVERY", std::chrono::milliseconds(100));
  agent::updateSchedule = [first, every] { return agent::updateTimes{first, every}; };
  if (argc > 0) agent::setProgramPath(argv[0]);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return agent::run(args, base::Stdout(), base::Stderr());
}
