// One large upload to the phone API of the whole program, as a phone sends it (curl
// over TLS 1.3 on loopback, the key pinned, a device token, "Upload-Offset"), to the
// Linux build and to the Windows build under Wine, in the same run; reports each one's
// rate and how many times slower the Windows build under Wine is. Wine's sockets are
// known to be slower than Windows' own: this records by how much, with no goal.
//
//   make windows; WINEPREFIX=/tmp/wp wineboot -i   (any Wine prefix will do)
//   QB_WIN_PROGRAM=$PWD/build-win/agent/quillbrook.exe WINEPREFIX=/tmp/wp
//     build/bench/wineupload_bench      (200 MiB; QB_BENCH_UPLOAD_MIB=64 for less)

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "protocol/ids.h"
#include "testutil/testutil.h"

namespace {

constexpr const char* kWine = "/usr/lib/wine/wine64";

int64_t uploadBytes() {
  const char* v = std::getenv("QB_BENCH_UPLOAD_MIB");
  return (v ? std::atoll(v) : 200) << 20;
}

// How one build of the program is started, and how it names a Linux path.
struct build {
  std::vector<std::string> program;
  bool wine = false;
  std::string path(const std::string& p) const { return wine ? "Z:" + p : p; }
  testutil::RunResult run(std::vector<std::string> args) const {
    std::vector<std::string> argv{"env", "LC_ALL=fr_FR.UTF-8"};
    argv.insert(argv.end(), program.begin(), program.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::Run(argv);
  }
};

std::string pinArg(const std::string& hex) {
  auto raw = base::HexDecode(hex);
  return "sha256//" + base::Base64Encode(raw ? *raw : "");
}

// Seconds the upload took, or a negative number with the reason in err.
double uploadOnce(const build& b, int64_t size, std::string& err) {
  base::TempDir dir("qb-bench-", "/var/tmp");
  const std::string state = dir.Join("état"), dest = dir.Join("photos");
  if (b.run({"set-dest", "--state-dir", b.path(state), b.path(dest)}).exit_code != 0) {
    err = "set-dest failed";
    return -1;
  }
  const int port = testutil::FreePort();
  const std::string cfgPath = base::JoinPath(state, "agent.json");
  auto cfg = base::ParseJSON(base::ReadFile(cfgPath).value_or(""));
  if (!cfg) {
    err = "no agent.json";
    return -1;
  }
  (*cfg)["listen_host"] = "127.0.0.1";
  (*cfg)["port"] = port;
  (void)base::WriteFile(cfgPath, base::DumpJSON(*cfg));

  std::vector<std::string> argv = b.program;
  argv.insert(argv.end(), {"run", "--state-dir", b.path(state)});
  std::string script = "exec";
  for (const std::string& a : argv)
    script += " '" + a + "'";
  script += " >'" + dir.Join("agent.out") + "' 2>&1 & echo $!";
  const std::string pid = testutil::Shell(script).out;
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto stop = [&] { testutil::Shell("kill -INT " + pid + "; sleep 2; kill -KILL " + pid); };
  if (!testutil::WaitFor(
          [&] {
            auto out = base::ReadFile(dir.Join("agent.out"));
            return out && out->find("à l'écoute sur") != std::string::npos;
          },
          std::chrono::seconds(90))) {
    stop();
    err = "the agent did not start";
    return -1;
  }
  auto paired = b.run({"pair", "--state-dir", b.path(state)});
  const std::string head = "Contenu (pour wrenbox pair) :\n";
  size_t at = paired.out.find(head);
  auto payload =
      at == std::string::npos
          ? base::Result<base::Json>(base::Fail(base::New("no payload")))
          : base::ParseJSON(paired.out.substr(
                at + head.size(), paired.out.find('\n', at + head.size()) - at - head.size()));
  if (!payload) {
    stop();
    err = "pair failed";
    return -1;
  }
  const std::string pin = pinArg((*payload)["spki_sha256"]);
  auto curl = [&](std::vector<std::string> more) {
    std::vector<std::string> a{"curl",           "-sS", "--http1.1", "--tlsv1.3", "-k",
                               "--pinnedpubkey", pin};
    a.insert(a.end(), more.begin(), more.end());
    return testutil::Run(a);
  };
  auto pr = curl({"-H", "Content-Type: application/json", "--data-binary",
                  base::DumpJSON({{"pair_code", (*payload)["pair_code"]}, {"device_name", "banc"}}),
                  "https://" + addr + "/v1/pair"});
  auto pj = base::ParseJSON(pr.out);
  const std::string token = pj ? pj->value("device_token", "") : "";
  if (token.empty()) {
    stop();
    err = "pairing refused: " + pr.out + pr.err;
    return -1;
  }
  // Bytes that are no real item: only their way in is measured.
  const std::string src = dir.Join("item.age");
  if (testutil::Shell("head -c " + std::to_string(size) + " /dev/urandom >'" + src + "'")
          .exit_code != 0) {
    stop();
    err = "no source file";
    return -1;
  }
  const std::string sum = testutil::Shell("sha256sum '" + src + "' | cut -c1-64").out.substr(0, 64);
  const std::string id = protocol::NewUUID();
  const std::string auth = "Authorization: Bearer " + token;
  curl({"-H", auth, "-H", "Content-Type: application/json", "--data-binary",
        base::DumpJSON({{"item_id", id}, {"size", size}, {"sha256", sum}}),
        "https://" + addr + "/v1/items"});
  const auto t0 = std::chrono::steady_clock::now();
  auto put = curl({"-H", auth, "-H", "Upload-Offset: 0", "-T", src, "-o", "/dev/null", "-w",
                   "%{http_code}", "https://" + addr + "/v1/items/" + id + "/data"});
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop();
  if (put.out != "200") {
    err = "upload answered " + put.out + " " + put.err;
    return -1;
  }
  return secs;
}

void BM_UploadLinuxAndWine(benchmark::State& state) {
  const char* exe = std::getenv("QB_WIN_PROGRAM");
  if (!exe || !std::getenv("WINEPREFIX")) {
    return state.SkipWithError("needs QB_WIN_PROGRAM and WINEPREFIX (see the file's head)");
  }
  const build linux{{std::string(QB_BENCH_BUILD_DIR) + "/agent/quillbrook"}, false};
  const build windows{{kWine, exe}, true};
  const int64_t size = uploadBytes();
  double lin = 0, win = 0;
  for (auto _ : state) {
    std::string err;
    const double l = uploadOnce(linux, size, err);
    if (l < 0) return state.SkipWithError(("Linux build: " + err).c_str());
    const double w = uploadOnce(windows, size, err);
    if (w < 0) return state.SkipWithError(("Windows build under Wine: " + err).c_str());
    lin += l;
    win += w;
    state.SetIterationTime(l + w);
  }
  const double mib =
      static_cast<double>(size) / (1 << 20) * static_cast<double>(state.iterations());
  state.counters["linux_MiB_s"] = mib / lin;
  state.counters["wine_MiB_s"] = mib / win;
  state.counters["wine_slower_x"] = win / lin;
}

BENCHMARK(BM_UploadLinuxAndWine)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
