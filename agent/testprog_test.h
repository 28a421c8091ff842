// Running the built program in tests, in French so that its texts read as written.
#pragma once

#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace agent::testing {

inline std::string programPath() {
  return std::string(QB_BINARY_DIR) +
         (testutil::kWindows ? "/agent/quillbrook.exe" : "/agent/quillbrook");
}

// Runs the program (or another path to it) with args through env(1), which replaces
// variables the test's own environment may already hold: the French locale, no
// override folder unless `vars` gives one, no storage-box markers. On Windows the
// program starts directly with that environment.
inline testutil::RunResult runProgram(const std::vector<std::string>& args,
                                      const std::string& exe = programPath(),
                                      const std::vector<std::string>& vars = {}) {
  if (testutil::kWindows) {
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"QUILLBROOK_STATE_DIR", "QUILLBROOK_DOCKER", "QUILLBROOK_QNAP",
                                 "QUILLBROOK_DSM", "LC_ALL=fr_FR.UTF-8"};
    env.insert(env.end(), vars.begin(), vars.end());
    return testutil::Run(argv, "", env);
  }
  std::vector<std::string> argv{"env",
                                "-u",
                                "QUILLBROOK_STATE_DIR",
                                "-u",
                                "QUILLBROOK_DOCKER",
                                "-u",
                                "QUILLBROOK_QNAP",
                                "-u",
                                "QUILLBROOK_DSM",
                                "LC_ALL=fr_FR.UTF-8"};
  argv.insert(argv.end(), vars.begin(), vars.end());
  argv.push_back(exe);
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::Run(argv);
}

}  // namespace agent::testing
