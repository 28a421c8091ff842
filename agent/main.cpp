// The program's entry: every face of the agent is a command of one executable.
#include <string>
#include <vector>

#include "agent/dispatch.h"
#include "base/io.h"

int main(int argc, char** argv) {
  if (argc > 0 && argv[0] != nullptr) agent::setProgramPath(argv[0]);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return agent::run(args, base::Stdout(), base::Stderr());
}
