// Time from starting the agent (`quillbrook run`) to its first completed TLS handshake
// on loopback: on a fresh state folder (keys, certificate and databases made on the
// way) and on a warm one (the folder of an earlier run), against nginx started on a
// fresh folder with its certificate the same way. Each run polls with a TCP connection
// and a TLS 1.3 handshake every millisecond until one succeeds.
//
//   build/bench/startup_bench --benchmark_counters_tabular=true
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/file.h"
#include "base/path.h"
#include "httpserver/testing/process.h"
#include "httpserver/testing/tls_testing.h"
#include "protocol/ids.h"
#include "testutil/testutil.h"

namespace {

using Clock = std::chrono::steady_clock;

// One TCP connection and TLS handshake to 127.0.0.1:port; true when it completed.
bool Handshake(SSL_CTX* ctx, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx), &SSL_free);
    SSL_set_fd(ssl.get(), fd);
    ok = SSL_connect(ssl.get()) == 1;
  }
  ::close(fd);
  return ok;
}

// Starts argv and returns the seconds until the first handshake on port (-1 after 20 s
// without one); the process is stopped and waited for.
double TimeToHandshake(const std::vector<std::string>& argv, int port) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        &SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  const auto start = Clock::now();
  const pid_t pid = httpserver::testing::Spawn(argv, -1, ::open("/dev/null", O_WRONLY));
  double took = -1;
  while (Clock::now() - start < std::chrono::seconds(20)) {
    if (Handshake(ctx.get(), port)) {
      took = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGTERM);
  (void)httpserver::testing::WaitExit(pid);
  return took;
}

std::string Agent() {
  return base::JoinPath(QB_BENCH_BUILD_DIR, "agent/quillbrook");
}

// A state folder that only says where to listen: everything else is made at start.
bool FreshState(const std::string& dir, int port) {
  return base::MkdirAll(dir, 0700) &&
         base::WriteFile(base::JoinPath(dir, "agent.json"),
                         "{\"agent_id\":\"" + protocol::NewUUID() +
                             "\",\"listen_host\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
                             "}",
                         0600);
}

void BM_AgentFirstHandshake(benchmark::State& state) {
  const bool warm = state.range(0) == 1;
  base::TempDir dir("qb-bench-start-", QB_BENCH_BUILD_DIR);
  const int port = testutil::FreePort();
  int run = 0;
  const std::string warm_dir = dir.Join("warm");
  // Made (and left) by a first run.
  if (warm && (!FreshState(warm_dir, port) ||
               TimeToHandshake({Agent(), "run", "--state-dir", warm_dir}, port) < 0)) {
    return state.SkipWithError("the agent did not start");
  }
  for (auto _ : state) {
    std::string state_dir = warm_dir;
    if (!warm) {
      state.PauseTiming();
      state_dir = dir.Join("fresh" + std::to_string(run++));
      if (!FreshState(state_dir, port)) return state.SkipWithError("setup failed");
      state.ResumeTiming();
    }
    double took = TimeToHandshake({Agent(), "run", "--state-dir", state_dir}, port);
    if (took < 0) return state.SkipWithError("no handshake");
    state.SetIterationTime(took);
  }
  state.SetLabel(warm ? "warm state folder" : "fresh state folder");
}
double Min(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

BENCHMARK(BM_AgentFirstHandshake)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(7)
    ->ComputeStatistics("min", Min)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_NginxFirstHandshake(benchmark::State& state) {
  base::TempDir dir("qb-bench-start-nginx-", QB_BENCH_BUILD_DIR);
  auto tls = httpserver::testing::MakeTestTLS();
  const int port = testutil::FreePort();
  if (!tls || !base::WriteFile(dir.Join("cert.pem"), tls->cert_pem) ||
      !base::WriteFile(dir.Join("key.pem"), tls->key_pem) ||
      !base::WriteFile(
          dir.Join("nginx.conf"),
          "daemon off; master_process off; worker_processes 1; pid " + dir.Join("nginx.pid") +
              "; error_log " + dir.Join("nginx.err") +
              ";\nevents {}\nhttp {\n access_log off;\n server {\n  listen 127.0.0.1:" +
              std::to_string(port) + " ssl;\n  ssl_protocols TLSv1.3;\n" + "  ssl_certificate " +
              dir.Join("cert.pem") + ";\n" + "  ssl_certificate_key " + dir.Join("key.pem") +
              ";\n }\n}\n")) {
    return state.SkipWithError("setup failed");
  }
  for (auto _ : state) {
    double took = TimeToHandshake({"/usr/sbin/nginx", "-e", dir.Join("nginx.err"), "-p", dir.path(),
                                   "-c", dir.Join("nginx.conf")},
                                  port);
    if (took < 0) return state.SkipWithError("nginx did not start (is it installed?)");
    state.SetIterationTime(took);
  }
}
BENCHMARK(BM_NginxFirstHandshake)
    ->Iterations(1)
    ->Repetitions(7)
    ->ComputeStatistics("min", Min)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
