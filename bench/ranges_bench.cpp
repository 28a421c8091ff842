// Ranged reads of a photo through the phone API, as the phone's viewer makes them:
// 2,000 GETs of 64 KiB at random places of a 32 MiB file over TLS 1.3 on loopback,
// from 4 keep-alive connections (4 curl processes of 500 requests each), with a device
// token. Measured in the same run against nginx serving the same file over TLS 1.3 to
// the same requests; the figure that counts is the server's processor time per
// request (this process for the agent, /proc for nginx), since both clients cost the
// same.
//
//   taskset -c 4,5 build/bench/ranges_bench --benchmark_counters_tabular=true
// Given more cores, the scheduler moves each connection's thread from core to core
// between requests (nginx's one process stays put), and the agent's figure then grows
// by what the moves cost, with its work unchanged.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/path.h"
#include "crypto/keys.h"
#include "gallery/gallery.h"
#include "httpserver/server.h"
#include "httpserver/testing/process.h"
#include "httpserver/testing/tls_testing.h"
#include "lan/devices.h"
#include "lan/server.h"
#include "testutil/testutil.h"

namespace {

constexpr int kConnections = 4;
constexpr int kPerConnection = 500;
constexpr int64_t kFileSize = 32 << 20;
constexpr int64_t kRange = 64 << 10;
const std::string kRel = "2024/2024-05-17/IMG_0001.jpg";

double SelfCPU() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Processor time of another process (single-threaded, as nginx runs here), from the
// scheduler's count in nanoseconds: /proc's user and system times come in ticks of
// 10 ms, a twentieth of what 2,000 requests take.
double ProcessCPU(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = -1;
  if (!(f >> ns)) return -1;
  return ns / 1e9;
}

// One curl configuration per connection: its requests one after the other on one
// connection, each a 64 KiB range at a random 4 KiB-aligned place.
std::vector<std::string> WriteClients(const base::TempDir& dir, const std::string& who,
                                      const std::string& url, const std::string& header) {
  std::mt19937_64 rng(42);
  std::vector<std::string> configs;
  for (int c = 0; c < kConnections; ++c) {
    std::string conf;
    for (int i = 0; i < kPerConnection; ++i) {
      const int64_t at = static_cast<int64_t>(rng() % ((kFileSize - kRange) / 4096)) * 4096;
      if (i > 0) conf += "next\n";
      conf += "url = \"" + url + "\"\ninsecure\nhttp1.1\ntlsv1.3\nsilent\nshow-error\nfail\n";
      conf += "output = \"/dev/null\"\n";
      conf += "range = \"" + std::to_string(at) + "-" + std::to_string(at + kRange - 1) + "\"\n";
      if (!header.empty()) conf += "header = \"" + header + "\"\n";
    }
    configs.push_back(dir.Join(who + std::to_string(c) + ".conf"));
    if (!base::WriteFile(configs.back(), conf, 0600)) return {};
  }
  return configs;
}

// Runs every client at once; what went wrong, "" when nothing.
std::string RunClients(const std::vector<std::string>& configs) {
  std::vector<pid_t> pids;
  for (const auto& conf : configs)
    pids.push_back(httpserver::testing::Spawn({"curl", "--config", conf}));
  bool ok = true;
  for (pid_t p : pids)
    ok = httpserver::testing::WaitExit(p) == 0 && ok;
  if (ok) return "";
  auto again = testutil::Run({"curl", "--config", configs[0]});
  return "curl failed: " + again.err;
}

void Report(benchmark::State& state, const std::string& who, double cpu) {
  const double per_request_us = cpu * 1e6 / (kConnections * kPerConnection);
  state.counters[who + "_cpu_us_per_req"] = per_request_us;
}

void BM_RangedGets(benchmark::State& state) {
  if (!testutil::Which("curl")) return state.SkipWithError("curl is not installed");
  base::TempDir dir("qb-bench-ranges-");
  const std::string photos = dir.Join("photos");
  auto keys = crypto::GenerateAgentKeys();
  auto tls = httpserver::testing::MakeTestTLS();
  if (!keys || !tls || !base::MkdirAll(base::DirName(base::JoinPath(photos, kRel)), 0755) ||
      !base::WriteFile(base::JoinPath(photos, kRel), base::RandomString(kFileSize)) ||
      !base::WriteFile(dir.Join("cert.pem"), tls->cert_pem) ||
      !base::WriteFile(dir.Join("key.pem"), tls->key_pem)) {
    return state.SkipWithError("setup failed");
  }

  // The agent: the phone API with a paired device browsing the folder.
  auto devices = lan::OpenDevices(dir.Join("devices.db"));
  if (!devices) return state.SkipWithError(devices.error().text().c_str());
  std::shared_ptr<gallery::Library> lib = gallery::New(photos, dir.Join("cache"));
  lan::ServerConfig cfg;
  cfg.Keys = *keys;
  cfg.Name = "bench";
  cfg.Route = [](const lan::Device&) -> base::Result<lan::StoreTarget> {
    return base::Fail(base::New("no store"));
  };
  cfg.Gallery = [&lib](const lan::Device&) -> base::Result<gallery::Library*> { return lib.get(); };
  cfg.Devices = &*devices;
  auto server = lan::NewServer(cfg);  // gives the registry its token key
  auto code = devices->NewPairCodeFor("");
  auto paired = code ? devices->Pair(code->code, "bench") : base::Fail(code.error());
  if (!paired || !devices->SetCanView(paired->device.ID, true)) {
    return state.SkipWithError("pairing failed");
  }
  auto listener = httpserver::ListenTCP("127.0.0.1", 0);
  if (!listener) return state.SkipWithError(listener.error().text().c_str());
  const std::string agent_url = "https://127.0.0.1:" + std::to_string(listener->port) +
                                "/v1/gallery/file?f=2024%2F2024-05-17%2FIMG_0001.jpg";
  auto agent = WriteClients(dir, "agent", agent_url, "Authorization: Bearer " + paired->token);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread serving([&, ctx = ctx, fd = std::move(listener->fd)]() mutable {
    (void)server->Serve(ctx, std::move(fd));
  });
  struct Stop {
    base::CancelFunc cancel;
    std::thread& t;
    ~Stop() {
      cancel();
      t.join();
    }
  } stop{cancel, serving};

  // nginx: one process, TLS 1.3, the same file.
  const int nginx_port = testutil::FreePort();
  const std::string conf = dir.Join("nginx.conf");
  if (!base::WriteFile(conf, "daemon off; master_process off; worker_processes 1; pid " +
                                 dir.Join("nginx.pid") + "; error_log " + dir.Join("nginx.err") +
                                 ";\nevents { worker_connections 64; }\nhttp {\n access_log off;\n"
                                 " keepalive_requests 100000;\n client_body_temp_path " +
                                 dir.path() +
                                 ";\n server {\n  listen 127.0.0.1:" + std::to_string(nginx_port) +
                                 " ssl;\n  ssl_protocols TLSv1.3;\n  ssl_certificate " +
                                 dir.Join("cert.pem") + ";\n  ssl_certificate_key " +
                                 dir.Join("key.pem") + ";\n  root " + photos + ";\n }\n}\n")) {
    return state.SkipWithError("setup failed");
  }
  auto reference = WriteClients(dir, "nginx",
                                "https://127.0.0.1:" + std::to_string(nginx_port) + "/" + kRel, "");
  if (agent.empty() || reference.empty()) return state.SkipWithError("setup failed");
  const pid_t nginx = httpserver::testing::Spawn(
      {"/usr/sbin/nginx", "-e", dir.Join("nginx.err"), "-p", dir.path(), "-c", conf});
  struct StopNginx {
    pid_t pid;
    ~StopNginx() {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        (void)httpserver::testing::WaitExit(pid);
      }
    }
  } stop_nginx{nginx};
  if (!testutil::WaitFor([&] {
        return testutil::Run({"curl", "-sk", "-o", "/dev/null",
                              "https://127.0.0.1:" + std::to_string(nginx_port) + "/" + kRel})
                   .exit_code == 0;
      })) {
    return state.SkipWithError("nginx did not start (is it installed?)");
  }

  double agent_cpu = 0, nginx_cpu = 0;
  for (auto _ : state) {
    const double a0 = SelfCPU();
    if (auto e = RunClients(agent); !e.empty()) return state.SkipWithError(e.c_str());
    agent_cpu += SelfCPU() - a0;
    const double n0 = ProcessCPU(nginx);
    if (auto e = RunClients(reference); !e.empty()) return state.SkipWithError(e.c_str());
    nginx_cpu += ProcessCPU(nginx) - n0;
  }
  const double runs = static_cast<double>(state.iterations());
  Report(state, "agent", agent_cpu / runs);
  Report(state, "nginx", nginx_cpu / runs);
  state.counters["ratio"] = nginx_cpu > 0 ? agent_cpu / nginx_cpu : 0;
}
double Min(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

// Each repetition a new server pair; the figures of note are the median and the min.
BENCHMARK(BM_RangedGets)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ComputeStatistics("min", Min);

}  // namespace
