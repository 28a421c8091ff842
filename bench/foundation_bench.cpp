// Translation lookups and the log path. T without arguments must not allocate: the
// "allocs/op" counter says so.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "base/io.h"
#include "i18n/i18n.h"
#include "logging/logging.h"

namespace {
// Counts each call to the replaced operator new from any thread; relaxed order is enough because
// only the totals are compared.
std::atomic<long> g_allocs{0};
}  // namespace

// The replaced global operators pair malloc with free; GCC cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // A zero-byte request asks malloc for one byte so that a null return can only mean failure,
  // which throws as operator new must.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

static void BM_TranslateNoArgs(benchmark::State& state) {
  (void)i18n::T("en", "agent démarré");  // builds the catalogue
  // Taken after the "en" lookup has built the catalogue, so its allocations stay out of the count;
  // kAvgIterations then divides by iterations, e.g. 0 new calls over 1,000,000 lookups shows 0.
  long before = g_allocs.load();
  for (auto _ : state)
    benchmark::DoNotOptimize(i18n::T("de", "agent démarré"));
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before),
                                                   benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TranslateNoArgs);

static void BM_TranslateWithArgs(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(i18n::T("en", "config: le profil %q existe déjà", "Léa"));
  }
}
BENCHMARK(BM_TranslateWithArgs);

namespace {
class NullWriter final : public base::Writer {
 public:
  // Drops each line, but passes its data to DoNotOptimize so the formatting that made it is not
  // optimised away.
  base::Result<void> Write(std::string_view d) override {
    benchmark::DoNotOptimize(d.data());
    return {};
  }
};
}  // namespace

static void BM_LogTranslatedTextLine(benchmark::State& state) {
  logging::Logger log(
      logging::Translated(logging::Text(std::make_shared<NullWriter>(), logging::Level::kInfo)));
  base::Error err = i18n::New("logging: paramètres de rotation invalides");
  for (auto _ : state)
    log.Warn("agent démarré", {{"adresse", "127.0.0.1:47820"}, {"erreur", err}});
}
BENCHMARK(BM_LogTranslatedTextLine);

// The writer's level is kInfo, so every Debug call is filtered out; this times that early return.
static void BM_LogDisabledLevel(benchmark::State& state) {
  logging::Logger log(logging::Text(std::make_shared<NullWriter>(), logging::Level::kInfo));
  for (auto _ : state)
    log.Debug("agent démarré", {{"adresse", "127.0.0.1:47820"}});
}
BENCHMARK(BM_LogDisabledLevel);
