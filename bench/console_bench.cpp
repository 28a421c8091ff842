// One console sign-in check: the PBKDF2 derivation of a stored hash written with the
// system's own parameters (600000 rounds). A sign-in must stay well under half a second.
// Run by hand: build/bench/console_bench.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/consolepw.h"

namespace {

void BM_CheckConsolePassword(benchmark::State& state) {
  const std::string stored = *agent::hashConsolePassword("un mot de passe de console");
  for (auto _ : state) {
    benchmark::DoNotOptimize(agent::checkConsolePassword(stored, "un mot de passe de console"));
  }
}
BENCHMARK(BM_CheckConsolePassword)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
