// The full crash sweep: every operation, every counted call, every fault. Prints one
// summary line per operation and every broken invariant; exits 1 when there is one.
//   crash_sweep [OPERATION...]
//   crash_sweep --points OPERATION...   lists the counted calls of an undisturbed run
#include <cstdio>
#include <string>
#include <vector>

#include "crashtest/sweep.h"

int main(int argc, char** argv) {
  std::vector<const crashtest::Operation*> ops;
  const bool list = argc > 1 && std::string(argv[1]) == "--points";
  for (int i = list ? 2 : 1; i < argc; ++i) {
    const crashtest::Operation* op = crashtest::Find(argv[i]);
    if (!op) {
      std::fprintf(stderr, "unknown operation %s\n", argv[i]);
      return 2;
    }
    ops.push_back(op);
  }
  if (ops.empty())
    for (const auto& op : crashtest::Operations())
      ops.push_back(&op);

  if (list) {
    for (const auto* op : ops)
      for (const auto& p : crashtest::Count(*op, ""))
        std::printf("%s %ld %s %s\n", op->name.c_str(), p.n, p.op.c_str(), p.path.c_str());
    return 0;
  }
  int broken = 0, runs = 0;
  for (const auto* op : ops) {
    crashtest::SweepReport r = crashtest::Sweep(*op);
    std::string calls;
    for (const auto& [name, n] : r.points_by_call)
      calls += (calls.empty() ? "" : ", ") + name + " " + std::to_string(n);
    std::printf("%-15s %4ld points (%s), %4d runs, %d not reached, %zu violations\n", r.op.c_str(),
                r.points, calls.c_str(), r.runs, r.not_reached, r.violations.size());
    for (const auto& v : r.violations)
      std::printf("  %s\n", v.c_str());
    std::fflush(stdout);
    broken += static_cast<int>(r.violations.size());
    runs += r.runs;
  }
  std::printf("%d runs, %d violations\n", runs, broken);
  return broken == 0 ? 0 : 1;
}
