// Page templates: parsing a page set (done once at start) and writing one page
// through execLang (done per request; the goal is well under 1 ms a page). The page
// is the template-language fixture, a page-sized mix of every construct, and the
// hostile fixture, every escaping context 34 times.
#include <benchmark/benchmark.h>

#include "agent/pages.h"
#include "base/file.h"

namespace {

using htmltemplate::List;
using htmltemplate::Map;
using htmltemplate::Value;

std::string fixture(const char* name) {
  return *base::ReadFile(std::string(QB_TESTDATA) + "/htmltemplate/" + name);
}

htmltemplate::FuncMap funcs() {
  auto f = agent::pageFuncs(agent::kPhotosPage);
  f["upper"] = [](std::span<const Value> a) -> base::Result<Value> { return a[0]; };
  return f;
}

Value data() {
  List devices, hostile;
  for (int i = 0; i < 20; ++i)
    devices.push_back(Value(Map{{"ID", Value("d" + std::to_string(i))},
                                {"Name", Value("Téléphone <" + std::to_string(i) + ">")},
                                {"CanView", Value(i % 2 == 0)},
                                {"Received", Value(i * 10)}}));
  for (int i = 0; i < 34; ++i)
    hostile.push_back(Value("\" onmouseover=alert(1) <script>"));
  return Value(Map{{"Title", Value("Réglages")},
                   {"Flash", Value("ok")},
                   {"FlashOK", Value(true)},
                   {"Count", Value(3)},
                   {"Zero", Value(0)},
                   {"Neg", Value(-1)},
                   {"Big", Value(uint64_t{1} << 63)},
                   {"Pi", Value(3.25)},
                   {"Empty", Value("")},
                   {"Names", Value(List{Value("a"), Value("b")})},
                   {"NoNames", Value(List{})},
                   {"Tabs", Value(Map{{"home", Value("Accueil")}})},
                   {"Devices", Value(std::move(devices))},
                   {"Profile", Value(Map{{"Name", Value("P")}, {"Dest", Value("/d")}})},
                   {"Pct", Value(42)},
                   {"PNG", Value("iVBOR")},
                   {"Dir", Value("2025/03")},
                   {"hostile", Value(std::move(hostile))}});
}

void BM_ParseSet(benchmark::State& st, const char* file) {
  std::string text = fixture(file);
  auto f = funcs();
  for (auto _ : st) {
    auto s = htmltemplate::Set::Parse(file, text, f);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK_CAPTURE(BM_ParseSet, language, "language.tmpl");

// The built-in photo page, parsed as the program does at start.
void BM_ParsePhotosPage(benchmark::State& st) {
  std::string_view text = agent::pageFile(agent::kPhotosPage);
  for (auto _ : st) {
    auto s = agent::parsePage(agent::kPhotosPage, text);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ParsePhotosPage);
BENCHMARK_CAPTURE(BM_ParseSet, hostile, "hostile.tmpl");

void BM_ExecLang(benchmark::State& st, const char* file) {
  auto set = htmltemplate::Set::Parse(file, fixture(file), funcs());
  Value d = data();
  std::string out;
  for (auto _ : st) {
    out.clear();
    auto r = agent::execLang(*set, out, d, "de");
    benchmark::DoNotOptimize(r);
  }
  st.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK_CAPTURE(BM_ExecLang, language, "language.tmpl");
BENCHMARK_CAPTURE(BM_ExecLang, hostile, "hostile.tmpl");

}  // namespace
