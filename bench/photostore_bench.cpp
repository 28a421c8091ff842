// Filing speed of the photo store. Run by hand, pinned to four cores of their own:
//   taskset -c 4-7 build/bench/photostore_bench --benchmark_counters_tabular=true
// Process reads, decrypts, hashes and writes on four threads at once (about 2.2 s of
// processor time per GiB, the hash alone 0.7 s), and age's pipe runs on two: on fewer
// cores Process waits for a core rather than for its work.
// - Process of a 1 GiB item on tmpfs against `age -d item | openssl dgst -sha256` on
//   the same file (the same work without writing the photo) and against one
//   `openssl dgst -sha256` pass over it, with peak memory;
// - the same three side by side, each round running every one of them once, so that
//   the ratios compare runs made under the same load (min and median of the rounds);
// - the growth of resident memory while items of 64 MiB and of 1 GiB are filed: the
//   same whatever the size;
// - the same Process on the repository's disk (a folder under the build folder)
//   against `dd bs=4M conv=fsync` writing as many random bytes there;
// - 200 items of 6 MB filed one after the other, in items per second, beside what one
//   item costs in database commits and folder flushes on that disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "age/age.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "base/path.h"
#include "crypto/keys.h"
#include "ingest/store.h"
#include "protocol/envelope.h"
#include "protocol/ids.h"
#include "testutil/testutil.h"

#include "memory.h"

namespace {

constexpr int64_t kBig = int64_t{1} << 30;
constexpr int64_t kSmall = 6'000'000;
constexpr int kSmallCount = 200;

// Processor time (user and system, every thread) of this process or of its waited-for
// children.
double CPUSeconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long PeakRSSMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

std::string DiskParent() {
  std::string dir = base::JoinPath(QB_BENCH_BUILD_DIR, "bench-tmp");
  (void)base::MkdirAll(dir, 0755);
  return dir;
}

// Writes an item of `size` content bytes (one random MiB repeated) sealed for keys,
// streaming, to path; returns the encrypted bytes' hash and size.
struct Sealed {
  std::string id, path, sha256;
  int64_t size = 0;
};
Sealed SealTo(const crypto::AgentKeys& keys, const std::string& path, int64_t size,
              const std::string& block, int n) {
  Sealed s{protocol::NewUUID(), path, "", 0};
  base::Sha256 content;
  for (int64_t done = 0; done < size; done += static_cast<int64_t>(block.size()))
    content.Update(std::string_view(block).substr(0, std::min<int64_t>(block.size(), size - done)));
  protocol::Header h;
  h.item_id = s.id;
  h.name = base::Sprintf("VID_%04d.MOV", n);  // a phone's own names never collide
  h.size = size;
  h.sha256 = content.FinalHex();
  h.mime = "video/quicktime";
  h.taken_at = base::Time::Unix(1715900000);

  struct HashingFile final : base::Writer {
    explicit HashingFile(int fd) : out(fd) {}
    base::Result<void> Write(std::string_view d) override {
      h.Update(d);
      n += static_cast<int64_t>(d.size());
      return out.Write(d);
    }
    base::FdWriter out;
    base::Sha256 h;
    int64_t n = 0;
  };
  auto fd = base::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  HashingFile out(fd->get());
  auto r = keys.Age().Recipient();
  const age::Recipient* rs[] = {&r};
  auto w = age::Encrypt(out, rs);
  (void)(*w)->Write(protocol::EncodeEnvelopeHeader(h));
  for (int64_t done = 0; done < size; done += static_cast<int64_t>(block.size()))
    (void)(*w)->Write(
        std::string_view(block).substr(0, std::min<int64_t>(block.size(), size - done)));
  (void)(*w)->Close();
  (void)base::Fsync(fd->get());
  s.sha256 = out.h.FinalHex();
  s.size = out.n;
  return s;
}

// A store over a destination in parent, and sealed items kept outside it; each run
// stages them again, outside the time measured: received through Append as a phone's
// bytes are (their encrypted hash kept on the way), or linked into the staging folder
// as files left from before a restart (hashed by the filing).
struct Bench {
  Bench(const std::string& parent, int count, int64_t size)
      : dir("qb-photostore-bench-", parent), keys(*crypto::GenerateAgentKeys()) {
    auto d = ingest::InitDestination(dir.Join("dest"), keys->AgentID(), false);
    ingest::Config cfg;
    cfg.DBPath = dir.Join("state/agent.db");
    cfg.Dest = std::make_shared<ingest::Destination>(*d);
    cfg.Identities = {std::shared_ptr<const age::Identity>(keys, &keys->Age())};
    store = std::move(*ingest::Store::Open(cfg));
    std::string block = base::RandomString(1 << 20);
    (void)base::MkdirAll(dir.Join("sealed"), 0700);
    for (int i = 0; i < count; ++i) {
      // Every item its own content: duplicates would skip the placement.
      std::memcpy(block.data(), &i, sizeof i);
      items.push_back(SealTo(*keys, dir.Join("sealed/" + std::to_string(i)), size, block, i));
    }
  }
  // Announces every item again with its staged bytes in place.
  bool Stage(bool received = true) {
    for (const auto& it : items) {
      if (!store->Begin(it.id, it.size, it.sha256, "lan")) return false;
      const std::string staging = store->config().Dest->stagingPath(it.id);
      if (!received) {
        if (::link(it.path.c_str(), staging.c_str()) != 0) return false;
        continue;
      }
      auto fd = base::OpenFile(it.path, O_RDONLY);
      if (!fd) return false;
      base::FdReader body(fd->get());
      if (store->Append(it.id, 0, body).Err) return false;
    }
    return true;
  }
  // Forgets the filed items and their files.
  void Reset() {
    (void)store->db().Exec("DELETE FROM items");
    (void)base::RemoveAll(ingest::PhotosRoot(store->config().Dest->Root));
  }

  base::TempDir dir;
  std::shared_ptr<const crypto::AgentKeys> keys;
  std::unique_ptr<ingest::Store> store;
  std::vector<Sealed> items;
};

void ProcessAll(benchmark::State& state, Bench& b, int64_t content_per_run) {
  double cpu = 0;
  int64_t growth_kib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    b.Reset();
    if (!b.Stage()) {
      state.SkipWithError("staging failed");
      return;
    }
    qbbench::PeakGrowth growth;
    const double cpu0 = CPUSeconds(RUSAGE_SELF);
    state.ResumeTiming();
    struct Account {
      double& cpu;
      double cpu0;
      int64_t& growth_kib;
      qbbench::PeakGrowth& growth;
      ~Account() {
        cpu += CPUSeconds(RUSAGE_SELF) - cpu0;
        growth_kib = std::max(growth_kib, growth.KiB());
      }
    } account{cpu, cpu0, growth_kib, growth};
    for (const auto& it : b.items) {
      ingest::ProcessResult r = b.store->Process(it.id);
      if (r.Err) {
        state.SkipWithError(r.Err.text().c_str());
        return;
      }
    }
    b.store->WaitReleased();  // the last staging file's close, counted with the rest
  }
  state.SetBytesProcessed(state.iterations() * content_per_run);
  state.counters["peak_rss_MiB"] = static_cast<double>(PeakRSSMiB());
  state.counters["rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024;
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
}

// Runs a reference command once per iteration; its processor time per run as cpu_s.
void RunReference(benchmark::State& state, const std::vector<std::string>& argv) {
  const double cpu0 = CPUSeconds(RUSAGE_CHILDREN);
  for (auto _ : state) {
    auto r = testutil::Run(argv);
    if (r.exit_code != 0) {
      state.SkipWithError((argv[0] + " failed (is it installed?): " + r.err).c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kBig);
  state.counters["cpu_s"] =
      (CPUSeconds(RUSAGE_CHILDREN) - cpu0) / static_cast<double>(state.iterations());
}

Bench& BigTmpfs() {
  static Bench b(base::Stat("/dev/shm") ? "/dev/shm" : "", 1, kBig);
  return b;
}
Bench& BigDisk() {
  static Bench b(DiskParent(), 1, kBig);
  return b;
}
Bench& SmallDisk() {
  static Bench b(DiskParent(), kSmallCount, kSmall);
  return b;
}

void BM_Process1GiB_Tmpfs(benchmark::State& state) {
  ProcessAll(state, BigTmpfs(), kBig);
}
BENCHMARK(BM_Process1GiB_Tmpfs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_AgeDecryptPipeSha256_Tmpfs(benchmark::State& state) {
  Bench& b = BigTmpfs();
  std::string key = b.dir.Join("key.txt");
  (void)base::WriteFile(key, b.keys->AgeIdentityText() + "\n", 0600);
  const std::string script =
      "age -d -i " + key + " " + b.items[0].path + " | openssl dgst -sha256 >/dev/null";
  RunReference(state, {"bash", "-c", "set -o pipefail; " + script});
}
BENCHMARK(BM_AgeDecryptPipeSha256_Tmpfs)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// One hashing pass over the same file: the least any filing must spend on it.
void BM_OpensslSha256_Tmpfs(benchmark::State& state) {
  RunReference(state, {"openssl", "dgst", "-sha256", BigTmpfs().items[0].path});
}
BENCHMARK(BM_OpensslSha256_Tmpfs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Seconds the call took on the wall clock.
template <class F>
double WallSeconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Each round runs one hashing pass, the age|openssl pipe and Process, one after the
// other, so that a change of the machine's load between rounds touches all three. The
// time reported is Process's; the counters give each one's min and median and the
// ratios of the medians of the per-round ratios: Process against one hashing pass (the
// goal: at most 1.15) and the pipe against Process (the goal: at least 1.8). The item
// is received as from a phone (received:1), or left from before a restart (received:0),
// when the filing must hash its encrypted bytes as well. Two floors are timed in the
// same rounds, for what no filing can go below on this machine: SHA-256 over 1 GiB
// already in memory (one stream, so one core, whatever the pipeline), and writing
// 1 GiB into a new file beside the item.
void BM_Process1GiBSideBySide_Tmpfs(benchmark::State& state) {
  Bench& b = BigTmpfs();
  const std::string key = b.dir.Join("key.txt");
  (void)base::WriteFile(key, b.keys->AgeIdentityText() + "\n", 0600);
  const std::vector<std::string> sha = {"openssl", "dgst", "-sha256", b.items[0].path};
  const std::vector<std::string> pipe = {"bash", "-c",
                                         "set -o pipefail; age -d -i " + key + " " +
                                             b.items[0].path +
                                             " | openssl dgst -sha256 >/dev/null"};
  std::vector<double> t_sha, t_pipe, t_proc, t_hash, t_write, over_sha, pipe_over;
  const std::string block = base::RandomString(1 << 20);
  const std::string scratch = b.dir.Join("fresh-write");
  int64_t growth_kib = 0;
  double proc_cpu = 0;
  for (auto _ : state) {
    bool ok = true;
    // The floors come first, so that the memory the scratch file frees has lain idle
    // through the two commands by the time Process writes its photo, as without them.
    t_hash.push_back(WallSeconds([&] {
      base::Sha256 h;
      for (int64_t done = 0; done < kBig; done += static_cast<int64_t>(block.size()))
        h.Update(block);
      benchmark::DoNotOptimize(h.FinalHex());
    }));
    t_write.push_back(WallSeconds([&] {
      auto fd = base::OpenFile(scratch, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      for (int64_t done = 0; fd && ok && done < kBig; done += static_cast<int64_t>(block.size()))
        ok = base::WriteAll(fd->get(), block, scratch).has_value();
      ok = fd && ok;
    }));
    (void)base::Remove(scratch);
    if (!ok) {
      state.SkipWithError("writing the scratch file failed");
      return;
    }
    t_sha.push_back(WallSeconds([&] { ok = testutil::Run(sha).exit_code == 0 && ok; }));
    t_pipe.push_back(WallSeconds([&] { ok = testutil::Run(pipe).exit_code == 0 && ok; }));
    if (!ok) {
      state.SkipWithError("openssl or age failed (are they installed?)");
      return;
    }
    b.Reset();
    if (!b.Stage(state.range(0) == 1)) {
      state.SkipWithError("staging failed");
      return;
    }
    qbbench::PeakGrowth growth;
    ingest::ProcessResult r;
    const double cpu0 = CPUSeconds(RUSAGE_SELF);
    t_proc.push_back(WallSeconds([&] { r = b.store->Process(b.items[0].id); }));
    // The staging file's last close, left to the store's thread, is counted in the
    // processor time and kept out of the next round's references.
    b.store->WaitReleased();
    proc_cpu += CPUSeconds(RUSAGE_SELF) - cpu0;
    growth_kib = std::max(growth_kib, growth.KiB());
    if (r.Err) {
      state.SkipWithError(r.Err.text().c_str());
      return;
    }
    state.SetIterationTime(t_proc.back());
    over_sha.push_back(t_proc.back() / t_sha.back());
    pipe_over.push_back(t_pipe.back() / t_proc.back());
  }
  state.SetBytesProcessed(state.iterations() * kBig);
  auto& c = state.counters;
  c["sha_min_s"] = *std::min_element(t_sha.begin(), t_sha.end());
  c["sha_med_s"] = Median(t_sha);
  c["pipe_min_s"] = *std::min_element(t_pipe.begin(), t_pipe.end());
  c["pipe_med_s"] = Median(t_pipe);
  c["proc_min_s"] = *std::min_element(t_proc.begin(), t_proc.end());
  c["proc_med_s"] = Median(t_proc);
  c["hash_mem_s"] = Median(t_hash);
  c["write_new_s"] = Median(t_write);
  // The most pipe/proc could be, Process doing nothing but its one hash.
  c["pipe/hash_mem"] = Median(t_pipe) / Median(t_hash);
  c["proc/sha"] = Median(over_sha);
  c["pipe/proc"] = Median(pipe_over);
  c["rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024;
  c["proc_cpu_s"] = proc_cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Process1GiBSideBySide_Tmpfs)
    ->ArgName("received")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(7);

// Resident memory while one item is filed, by the item's size: it must not grow with it.
// The allocator keeps the ring's buffers for the next filing of the same process, so a
// size run after another shows little growth: filter on one size to see it alone.
void BM_ProcessMemory_Tmpfs(benchmark::State& state) {
  static Bench small(base::Stat("/dev/shm") ? "/dev/shm" : "", 1, int64_t{64} << 20);
  Bench& b = state.range(0) == 64 ? small : BigTmpfs();
  ProcessAll(state, b, state.range(0) << 20);
  state.SetLabel(std::to_string(state.range(0)) + " MiB");
}
BENCHMARK(BM_ProcessMemory_Tmpfs)
    ->Arg(64)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

void BM_Process1GiB_Disk(benchmark::State& state) {
  ProcessAll(state, BigDisk(), kBig);
}
BENCHMARK(BM_Process1GiB_Disk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// dd of random bytes (read from tmpfs) is the fair mark: this disk stores zeros much
// faster than other data, so dd from /dev/zero (argument 1) is shown only beside it.
void BM_DdFsync1GiB_Disk(benchmark::State& state) {
  const bool zeros = state.range(0) == 1;
  base::TempDir dir("qb-dd-bench-", DiskParent());
  base::TempDir src_dir("qb-dd-src-", base::Stat("/dev/shm") ? "/dev/shm" : "");
  const std::string src = zeros ? "/dev/zero" : src_dir.Join("random");
  if (!zeros) {
    auto fd = base::OpenFile(src, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string block = base::RandomString(1 << 20);
    for (int64_t done = 0; done < kBig; done += static_cast<int64_t>(block.size()))
      (void)base::WriteAll(fd->get(), block);
  }
  const std::string out = dir.Join("dd.out");
  for (auto _ : state) {
    auto r = testutil::Run({"dd", "if=" + src, "of=" + out, "bs=4M",
                            "count=" + std::to_string(kBig / (4 << 20)), "conv=fsync"});
    if (r.exit_code != 0) {
      state.SkipWithError(r.err.c_str());
      return;
    }
    state.PauseTiming();
    (void)base::Remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kBig);
  state.SetLabel(zeros ? "from /dev/zero" : "random bytes");
}
BENCHMARK(BM_DdFsync1GiB_Disk)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_Process200x6MB_Disk(benchmark::State& state) {
  ProcessAll(state, SmallDisk(), kSmall * kSmallCount);
  state.counters["items_per_s"] = benchmark::Counter(static_cast<double>(kSmallCount),
                                                     benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Process200x6MB_Disk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// What one filing spends in the database: the move to "verifying", the record of the
// chosen name and the final "stored", each a commit with a flush of the journal.
void BM_ItemCommits_Disk(benchmark::State& state) {
  Bench& b = SmallDisk();
  const std::string id = protocol::NewUUID();
  (void)b.store->Begin(id, 100, std::string(64, 'a'), "lan");
  const sqlitedb::DB& db = b.store->db();
  for (auto _ : state) {
    (void)db.Exec("UPDATE items SET state = 'verifying', updated_at = 1 WHERE item_id = ?", id);
    (void)db.Exec("UPDATE items SET path = 'x' WHERE item_id = ?", id);
    (void)db.Exec("UPDATE items SET state = 'receiving', updated_at = 2 WHERE item_id = ?", id);
  }
}
BENCHMARK(BM_ItemCommits_Disk)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The flushes a filing adds besides the content's own: the dated folder after the
// rename (new folders above it are flushed once per day, not per item).
void BM_FolderFlush_Disk(benchmark::State& state) {
  base::TempDir dir("qb-fsync-bench-", DiskParent());
  int n = 0;
  for (auto _ : state) {
    (void)base::WriteFile(dir.Join("f" + std::to_string(n)), "x");
    (void)base::Rename(dir.Join("f" + std::to_string(n)), dir.Join("g" + std::to_string(n)));
    ++n;
    (void)base::SyncDir(dir.path());
  }
}
BENCHMARK(BM_FolderFlush_Disk)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
