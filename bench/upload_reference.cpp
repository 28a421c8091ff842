// The raw TLS reference and process readings of the upload benchmarks.
#include "upload_reference.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/encoding.h"
#include "httpserver/testing/process.h"

namespace bench {

// The size is given in MiB and shifted into bytes: "512" gives 512 << 20 = 536,870,912, and the
// default 2048 gives 2 GiB. A value atoll cannot read gives 0 bytes.
int64_t UploadBytes() {
  const char* mib = std::getenv("QB_BENCH_UPLOAD_MIB");
  return (mib ? std::atoll(mib) : 2048) << 20;
}

// Seconds and microseconds are summed apart, so microsecond parts adding up past a million still
// come out right once divided.
double CPUSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One 1 MiB random block is written over and over, so the file repeats every MiB. An empty or
// failed open yields false, and size 0 leaves an empty file.
bool MakeSource(const std::string& path, int64_t size) {
  auto fd = base::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return false;
  std::string block = base::RandomString(1 << 20);
  for (int64_t done = 0; done < size; done += static_cast<int64_t>(block.size())) {
    // The last write is cut to what remains: for 2.5 MiB the writes are 1, 1 and 0.5 MiB.
    size_t n = static_cast<size_t>(std::min<int64_t>(size - done, block.size()));
    if (!base::WriteAll(fd->get(), std::string_view(block).substr(0, n))) return false;
  }
  return true;
}

void StartClean() {
  ::sync();
}

void DropCached(const std::string& path) {
  auto fd = base::OpenFile(path, O_RDONLY);
  // Offset 0 and length 0 cover the whole file. An open failure or a refused advice is ignored, so
  // a run may still start with the file cached.
  if (fd) (void)::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_DONTNEED);
}

namespace {

// Waits for a child; its processor seconds, or -1 when it failed.
double WaitCPU(pid_t pid) {
  int status = 0;
  rusage ru{};
  // The wait is retried when a signal interrupts it. The rusage wait4 fills in is the child's own,
  // not this process's.
  while (::wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) return -1;
  }
  // A nonzero exit or a death by signal counts as a failure, so a broken transfer cannot pass as a
  // cheap one.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

std::optional<ReferenceRun> Reference(const base::TempDir& dir, const std::string& src,
                                      int64_t size) {
  using Clock = std::chrono::steady_clock;
  StartClean();
  int port = testutil::FreePort();
  std::string cert = dir.Join("cert.pem"), key = dir.Join("key.pem"), dst = dir.Join("ref.out");
  auto out = base::OpenFile(dst, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The read end becomes s_server's stdin, and this process holds the write end until s_server has
  // exited.
  int hold[2];
  if (!out || ::pipe2(hold, O_CLOEXEC) != 0) return std::nullopt;
  // s_server ends its session when its own stdin ends: keep that pipe open.
  pid_t server = httpserver::testing::Spawn(
      {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert, "-key",
       key, "-tls1_3", "-quiet", "-naccept", "1"},
      hold[0], out->get());
  ::close(hold[0]);
  if (server < 0) return std::nullopt;
  Clock::time_point start;
  // Up to 200 tries 50 ms apart, about 10 s, give s_server time to listen. Each try reopens src so
  // the client sends from byte 0, and start is reset so only the last try is timed.
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto in = base::OpenFile(src, O_RDONLY);
    if (!in) break;
    start = Clock::now();
    pid_t client = httpserver::testing::Spawn(
        {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_3",
         "-quiet", "-no_ign_eof", "-nocommands"},
        in->get(), -1);
    if (httpserver::testing::WaitExit(client) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // not listening yet
  }
  ReferenceRun run;
  // With -naccept 1, s_server exits after its one connection, so this wait ends when the transfer
  // does.
  run.server_cpu = WaitCPU(server);
  run.secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(hold[1]);
  (void)out->Close();
  run.sync_cpu = WaitCPU(httpserver::testing::Spawn({"sync", dst}));
  run.synced_secs = std::chrono::duration<double>(Clock::now() - start).count();
  auto st = base::Stat(dst);
  base::Remove(dst);
  // The size check makes a short or partial copy fail rather than report a fast time.
  if (run.server_cpu < 0 || run.sync_cpu < 0 || !st || st->st_size != size) return std::nullopt;
  return run;
}

bool MeasureUpload(benchmark::State& state, const base::TempDir& dir, const std::string& src,
                   int64_t size, const std::vector<std::string>& upload, std::string_view who,
                   const std::function<std::string(const testutil::RunResult&)>& check) {
  using Clock = std::chrono::steady_clock;
  // Which of the two runs first may favour it: QB_BENCH_REFERENCE_FIRST=1 swaps them.
  const bool reference_first = std::getenv("QB_BENCH_REFERENCE_FIRST") != nullptr;
  std::optional<ReferenceRun> ref;
  if (reference_first && !(ref = Reference(dir, src, size))) {
    state.SkipWithError("reference failed");
    return false;
  }
  StartClean();
  // VmHWM is reset here so the peak read after the upload belongs to it alone.
  int64_t rss_before = StatusKiB("VmRSS:");
  ResetPeakRSS();
  // curl runs as a child, so RUSAGE_SELF leaves its time out and counts only this process's
  // threads.
  double cpu = CPUSeconds(RUSAGE_SELF);
  auto start = Clock::now();
  auto res = testutil::Run(upload);
  double ours = std::chrono::duration<double>(Clock::now() - start).count();
  int64_t rss_peak = StatusKiB("VmHWM:");
  cpu = CPUSeconds(RUSAGE_SELF) - cpu;
  if (std::string failed = check(res); !failed.empty()) {
    state.SkipWithError(("upload failed: " + failed).c_str());
    return false;
  }
  if (!reference_first) ref = Reference(dir, src, size);
  if (!ref) {
    state.SkipWithError("reference failed");
    return false;
  }
  // Only the upload's wall time is the iteration time; the reference's time goes into the counters
  // alone.
  state.SetIterationTime(ours);
  double mib = static_cast<double>(size) / (1 << 20);
  const std::string name(who);
  state.counters[name + "_MiB_per_s"] = mib / ours;
  state.counters[name + "_cpu_s"] = cpu;
  state.counters["reference_MiB_per_s"] = mib / ref->secs;
  // Above 1 means the upload beat the reference: a reference of 4 s against 2 s for ours gives
  // 2.0.
  state.counters["ratio"] = ref->secs / ours;
  state.counters["reference_cpu_s"] = ref->server_cpu;
  state.counters["cpu_ratio"] = ref->server_cpu > 0 ? cpu / ref->server_cpu : 0;
  const double synced_cpu = ref->server_cpu + ref->sync_cpu;
  state.counters["reference_fsync_MiB_per_s"] = mib / ref->synced_secs;
  state.counters["ratio_fsync"] = ref->synced_secs / ours;
  state.counters["reference_fsync_cpu_s"] = synced_cpu;
  state.counters["cpu_ratio_fsync"] = synced_cpu > 0 ? cpu / synced_cpu : 0;
  // VmRSS and VmHWM are in KiB, hence the division by 1024.
  state.counters["rss_growth_MiB"] = static_cast<double>(rss_peak - rss_before) / 1024;
  return true;
}

}  // namespace bench
