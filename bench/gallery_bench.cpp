// Gallery costs against the usual tools, in one run on the same files:
//   - 400-pixel thumbnails of 12-megapixel JPEGs with an empty thumbnail cache, against
//     vipsthumbnail and ImageMagick (each tool in one process for all the files, with
//     its default threads and with one thread);
//   - peak memory of one thumbnail of a 10000 × 10000 JPEG, in a child process;
//   - the index walk of 100,000 files, against find -printf ... | sort.
// Fixtures are made on first use (ImageMagick and vips must be installed):
//   build/bench/gallery_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "gallery/gallery.h"
#include "testutil/testutil.h"

namespace {

constexpr int kPhotos = 8;
constexpr int kIndexFiles = 100'000;

bool Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  auto r = testutil::Run(argv, "", env);
  if (r.exit_code != 0) std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r.err.c_str());
  return r.exit_code == 0;
}

struct Photos {
  base::TempDir dir{"qb-bench-photos-"};
  std::vector<std::string> rels, paths;
  bool ok = true;
  Photos() {
    for (int i = 0; i < kPhotos && ok; i++) {
      std::string rel = base::Sprintf("IMG_%04d.jpg", i);
      std::string path = dir.Join(rel);
      // Photo-like: colour clouds with grain, camera-like quality.
      ok = Run({"/usr/bin/convert-im6.q16", "-size", "1000x750", "-seed", std::to_string(i + 1),
                "plasma:fractal", "-resize", "4000x3000!", "-quality", "92", path});
      rels.push_back(rel);
      paths.push_back(path);
    }
  }
};
Photos& Fixture() {
  static Photos p;
  return p;
}

// Wall time per photo, shown as a time.
void PerPhoto(benchmark::State& state) {
  state.counters["per_photo"] = benchmark::Counter(
      kPhotos, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ThumbQuillBrook(benchmark::State& state) {
  Photos& p = Fixture();
  if (!p.ok) return state.SkipWithError("fixture");
  base::Context ctx;
  for (auto _ : state) {
    base::TempDir cache("qb-bench-cache-");
    gallery::Library lib(p.dir.path(), cache.path());
    for (const auto& rel : p.rels) {
      if (!lib.Thumb(ctx, rel, 400)) return state.SkipWithError("thumb");
    }
  }
  PerPhoto(state);
}
BENCHMARK(BM_ThumbQuillBrook)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two thumbnails at a time, as the library's two slots allow.
void BM_ThumbQuillBrookTwoSlots(benchmark::State& state) {
  Photos& p = Fixture();
  if (!p.ok) return state.SkipWithError("fixture");
  base::Context ctx;
  for (auto _ : state) {
    base::TempDir cache("qb-bench-cache-");
    gallery::Library lib(p.dir.path(), cache.path());
    std::vector<std::thread> workers;
    for (int w = 0; w < 2; w++) {
      workers.emplace_back([&, w] {
        for (size_t i = w; i < p.rels.size(); i += 2)
          (void)lib.Thumb(ctx, p.rels[i], 400);
      });
    }
    for (auto& t : workers)
      t.join();
  }
  PerPhoto(state);
}
BENCHMARK(BM_ThumbQuillBrookTwoSlots)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg 0: the tool's own threads; 1: one thread.
void BM_ThumbVipsthumbnail(benchmark::State& state) {
  Photos& p = Fixture();
  if (!p.ok || !testutil::Which("vipsthumbnail")) return state.SkipWithError("vipsthumbnail");
  for (auto _ : state) {
    base::TempDir out("qb-bench-vips-");
    std::vector<std::string> argv = {"vipsthumbnail", "-s", "400x400", "-o",
                                     out.Join("%s.jpg[Q=80]")};
    if (state.range(0)) argv.push_back("--vips-concurrency=1");
    argv.insert(argv.end(), p.paths.begin(), p.paths.end());
    if (!Run(argv)) return state.SkipWithError("vipsthumbnail");
  }
  PerPhoto(state);
}
BENCHMARK(BM_ThumbVipsthumbnail)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference command of the tests: auto-orient, triangle filter, fit in 400 × 400.
void BM_ThumbImageMagick(benchmark::State& state) {
  Photos& p = Fixture();
  if (!p.ok) return state.SkipWithError("fixture");
  std::vector<std::string> env;
  if (state.range(0)) env.push_back("MAGICK_THREAD_LIMIT=1");
  for (auto _ : state) {
    base::TempDir out("qb-bench-magick-");
    std::vector<std::string> argv = {"/usr/bin/mogrify-im6.q16",
                                     "-path",
                                     out.path(),
                                     "-auto-orient",
                                     "-filter",
                                     "Triangle",
                                     "-resize",
                                     "400x400",
                                     "-quality",
                                     "80"};
    argv.insert(argv.end(), p.paths.begin(), p.paths.end());
    if (!Run(argv, env)) return state.SkipWithError("mogrify");
  }
  PerPhoto(state);
}
BENCHMARK(BM_ThumbImageMagick)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peak resident memory of a child that makes one thumbnail of a 10000 × 10000 JPEG;
// "start_MB" is what the child held before it began.
void BM_PeakMemory10000(benchmark::State& state) {
  static base::TempDir dir("qb-bench-big-");
  static bool made = testutil::Which("vips") &&
                     Run({"vips", "gaussnoise", dir.Join("big.jpg[Q=90]"), "10000", "10000"});
  if (!made) return state.SkipWithError("vips");
  const int px = static_cast<int>(state.range(0));
  double peak = 0, start = 0;
  for (auto _ : state) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return state.SkipWithError("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
      struct rusage before;
      ::getrusage(RUSAGE_SELF, &before);
      base::TempDir cache("qb-bench-cache-");
      gallery::Library lib(dir.path(), cache.path());
      bool ok = lib.Thumb(base::Context(), "big.jpg", px).has_value();
      struct rusage after;
      ::getrusage(RUSAGE_SELF, &after);
      long out[2] = {before.ru_maxrss, ok ? after.ru_maxrss : -1};
      (void)!::write(pipefd[1], out, sizeof out);
      ::_exit(0);
    }
    ::close(pipefd[1]);
    long got[2] = {0, 0};
    (void)!::read(pipefd[0], got, sizeof got);
    ::close(pipefd[0]);
    ::waitpid(pid, nullptr, 0);
    if (got[1] < 0) return state.SkipWithError("thumb");
    start = got[0] / 1024.0;
    peak = got[1] / 1024.0;
  }
  state.counters["peak_MB"] = peak;
  state.counters["start_MB"] = start;
}
BENCHMARK(BM_PeakMemory10000)->Arg(400)->Arg(1600)->Unit(benchmark::kMillisecond)->Iterations(1);

struct Tree {
  base::TempDir dir{"qb-bench-tree-"};
  std::string root = dir.Join("photos");
  Tree() {
    // Five years of day folders, about 67 photos a day.
    int n = 0;
    for (int day = 0; n < kIndexFiles; day++) {
      std::string folder = base::Sprintf("%d/%d-%02d-%02d", 2020 + day / 300, 2020 + day / 300,
                                         1 + (day % 300) / 28, 1 + day % 28);
      std::string path = base::JoinPath(root, folder);
      (void)base::MkdirAll(path);
      for (int i = 0; i < 67 && n < kIndexFiles; i++, n++) {
        std::string file =
            base::JoinPath(path, base::Sprintf("IMG_%06d.%s", n, n % 10 ? "jpg" : "mov"));
        (void)base::WriteFile(file, "");
        (void)base::SetFileTimes(file, 0, (int64_t{1600000000} + n * 37) * 1'000'000'000);
      }
    }
  }
};
Tree& IndexFixture() {
  static Tree t;
  return t;
}

void BM_Index100k(benchmark::State& state) {
  Tree& t = IndexFixture();
  for (auto _ : state) {
    gallery::Library lib(t.root, t.dir.Join("cache"));
    auto all = lib.Timeline();
    if (!all || (*all)->size() != kIndexFiles) return state.SkipWithError("index");
  }
}
BENCHMARK(BM_Index100k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IndexFindSort(benchmark::State& state) {
  Tree& t = IndexFixture();
  for (auto _ : state) {
    auto r = testutil::Shell("find '" + t.root + "' -printf '%s %T@ %p\\n' | sort > /dev/null");
    if (r.exit_code != 0) return state.SkipWithError("find");
  }
}
BENCHMARK(BM_IndexFindSort)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
