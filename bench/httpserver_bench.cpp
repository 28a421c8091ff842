// Upload throughput of the server core over TLS 1.3 on loopback: curl sends a large
// file into a handler that writes it to disk, measured in the same run against a raw
// reference (openssl s_client piping the file into an openssl s_server writing it to
// the same disk). Also reports how much the server's resident memory grew meanwhile.
//
//   build/bench/httpserver_bench            (2 GiB; QB_BENCH_UPLOAD_MIB=256 for less)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/file.h"
#include "httpserver/server.h"
#include "httpserver/testing/process.h"
#include "httpserver/testing/server_testing.h"
#include "httpserver/testing/tls_testing.h"
#include "memory.h"
#include "testutil/testutil.h"

namespace {

using qbbench::ResetPeakRSS;
using qbbench::StatusKiB;
using Clock = std::chrono::steady_clock;

int64_t UploadBytes() {
  const char* mib = std::getenv("QB_BENCH_UPLOAD_MIB");
  return (mib ? std::atoll(mib) : 2048) << 20;
}

// CPU seconds (user and system) of this process's threads, or of its waited children.
double CPUSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

bool MakeSource(const std::string& path, int64_t size) {
  auto fd = base::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return false;
  std::string block = base::RandomString(1 << 20);
  for (int64_t done = 0; done < size; done += static_cast<int64_t>(block.size())) {
    size_t n = static_cast<size_t>(std::min<int64_t>(size - done, block.size()));
    if (!base::WriteAll(fd->get(), std::string_view(block).substr(0, n))) return false;
  }
  return true;
}

// The reference: seconds for s_client to push the file into s_server's stdout file.
double Reference(const base::TempDir& dir, const std::string& src, int64_t size) {
  int port = testutil::FreePort();
  std::string cert = dir.Join("cert.pem"), key = dir.Join("key.pem");
  auto out = base::OpenFile(dir.Join("ref.out"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int hold[2];
  if (!out || ::pipe2(hold, O_CLOEXEC) != 0) return -1;
  // s_server ends its session when its own stdin ends: keep that pipe open.
  pid_t server = httpserver::testing::Spawn(
      {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert, "-key",
       key, "-tls1_3", "-quiet", "-naccept", "1"},
      hold[0], out->get());
  ::close(hold[0]);
  if (server < 0) return -1;
  Clock::time_point start;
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
  httpserver::testing::WaitExit(server);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(hold[1]);
  auto st = base::Stat(dir.Join("ref.out"));
  base::Remove(dir.Join("ref.out"));
  if (!st || st->st_size != size) return -1;
  return secs;
}

void BM_UploadTLS13(benchmark::State& state) {
  const int64_t size = UploadBytes();
  base::TempDir dir("qb-bench-", "/var/tmp");
  std::string src = dir.Join("item.age");
  auto tls = httpserver::testing::MakeTestTLS();
  if (!tls || !MakeSource(src, size) || !base::WriteFile(dir.Join("cert.pem"), tls->cert_pem) ||
      !base::WriteFile(dir.Join("key.pem"), tls->key_pem)) {
    state.SkipWithError("setup failed");
    return;
  }
  std::string dst = dir.Join("upload.out");
  httpserver::ServerOptions opts;
  opts.tls = tls->ctx;
  // The handler streams the body to a file, as the store does with an upload.
  httpserver::testing::TestServer srv(
      [&](httpserver::ResponseWriter& w, httpserver::Request& r) {
        auto fd = base::OpenFile(dst, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (!fd) return httpserver::Error(w, "open", 500);
        std::vector<char> buf(256 << 10);
        int64_t total = 0;
        while (true) {
          auto n = r.body().Read(buf);
          if (!n) return httpserver::Error(w, n.error().text(), 500);
          if (*n == 0) break;
          if (!base::WriteAll(fd->get(), std::string_view(buf.data(), *n))) {
            return httpserver::Error(w, "write", 500);
          }
          total += static_cast<int64_t>(*n);
        }
        (void)w.Write(std::to_string(total));
      },
      opts);
  if (!srv.ok()) {
    state.SkipWithError("listen failed");
    return;
  }

  for (auto _ : state) {
    int64_t rss_before = StatusKiB("VmRSS:");
    ResetPeakRSS();
    double server_cpu = CPUSeconds(RUSAGE_SELF);
    auto start = Clock::now();
    auto res = testutil::Run(
        {"curl", "-sS", "--http1.1", "--tlsv1.3", "-k", "-T", src, srv.URL("/v1/items/x/data")});
    double ours = std::chrono::duration<double>(Clock::now() - start).count();
    int64_t rss_peak = StatusKiB("VmHWM:");
    server_cpu = CPUSeconds(RUSAGE_SELF) - server_cpu;
    base::Remove(dst);
    if (res.exit_code != 0 || res.out != std::to_string(size)) {
      state.SkipWithError(("upload failed: " + res.err + res.out).c_str());
      return;
    }
    double ref = Reference(dir, src, size);
    if (ref <= 0) {
      state.SkipWithError("reference failed");
      return;
    }
    state.SetIterationTime(ours);
    double mib = static_cast<double>(size) / (1 << 20);
    state.counters["server_MiB_per_s"] = mib / ours;
    state.counters["reference_MiB_per_s"] = mib / ref;
    state.counters["ratio"] = ref / ours;
    state.counters["server_cpu_s"] = server_cpu;
    state.counters["rss_growth_MiB"] = static_cast<double>(rss_peak - rss_before) / 1024;
  }
}
BENCHMARK(BM_UploadTLS13)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
