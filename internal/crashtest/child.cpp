// The child of a crash sweep: runs one operation over a run's folders, under the fault
// library, and exits 0 only when the operation reported success.
#include <cstdio>
#include <string>

#include "crashtest/sweep.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: crashtest_child OPERATION FOLDER\n");
    return 2;
  }
  const crashtest::Operation* op = crashtest::Find(argv[1]);
  if (!op) {
    std::fprintf(stderr, "unknown operation %s\n", argv[1]);
    return 2;
  }
  int rc = op->run(crashtest::MakeWork(argv[2]));
  std::fflush(stdout);
  return rc;
}
