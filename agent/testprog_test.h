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

// How to start the program (or another path to it) with args: through env(1), which
// replaces variables the test's own environment may already hold (the French locale,
// no override folder unless `vars` gives one, no storage-box markers); on Windows the
// program itself, with those as the entries of its environment.
struct programStart {
  std::vector<std::string> argv, env;
};
inline programStart programCommand(const std::vector<std::string>& args,
                                   const std::string& exe = programPath(),
                                   const std::vector<std::string>& vars = {}) {
  programStart s;
  std::vector<std::string>& entries = testutil::kWindows ? s.env : s.argv;
  if (!testutil::kWindows) s.argv.push_back("env");
  for (const char* name :
       {"QUILLBROOK_STATE_DIR", "QUILLBROOK_DOCKER", "QUILLBROOK_QNAP", "QUILLBROOK_DSM"}) {
    if (!testutil::kWindows) entries.push_back("-u");
    entries.push_back(name);  // on Windows a name alone removes it
  }
  entries.push_back("LC_ALL=fr_FR.UTF-8");
  entries.insert(entries.end(), vars.begin(), vars.end());
  s.argv.push_back(exe);
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  return s;
}

// Runs the program as programCommand starts it.
inline testutil::RunResult runProgram(const std::vector<std::string>& args,
                                      const std::string& exe = programPath(),
                                      const std::vector<std::string>& vars = {}) {
  programStart s = programCommand(args, exe, vars);
  return testutil::Run(s.argv, "", s.env);
}

}  // namespace agent::testing
