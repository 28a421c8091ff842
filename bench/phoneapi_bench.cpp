// One large item uploaded to the phone API as a phone sends it: curl over TLS 1.3 on
// loopback with a device token and "Upload-Offset", into the real store (staged and
// flushed to disk), measured in the same run against the raw reference (openssl
// s_client piping the file into an openssl s_server writing it to the same disk, then
// that file flushed to disk as the store flushes what it stages).
// Also reports how much the agent's resident memory grew meanwhile.
//
//   build/bench/phoneapi_bench            (2 GiB; QB_BENCH_UPLOAD_MIB=256 for less)

#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "base/context.h"
#include "base/encoding.h"
#include "base/file.h"
#include "crypto/keys.h"
#include "httpserver/server.h"
#include "httpserver/testing/tls_testing.h"
#include "ingest/destination.h"
#include "ingest/store.h"
#include "ingest/worker.h"
#include "lan/devices.h"
#include "lan/server.h"
#include "protocol/ids.h"
#include "testutil/testutil.h"
#include "upload_reference.h"

namespace {

using namespace bench;

void BM_PhoneUploadTLS13(benchmark::State& state) {
  const int64_t size = UploadBytes();
  base::TempDir dir("qb-bench-", "/var/tmp");
  std::string src = dir.Join("item.age");
  auto tls = httpserver::testing::MakeTestTLS();
  auto keys = crypto::GenerateAgentKeys();
  if (!tls || !keys || !MakeSource(src, size) ||
      !base::WriteFile(dir.Join("cert.pem"), tls->cert_pem) ||
      !base::WriteFile(dir.Join("key.pem"), tls->key_pem)) {
    state.SkipWithError("setup failed");
    return;
  }

  // The agent's side: a store over a marked destination, a registry, the phone API.
  auto dest = ingest::InitDestination(dir.Join("dest"), (*keys)->AgentID(), false);
  if (!dest) return state.SkipWithError(dest.error().text().c_str());
  ingest::Config scfg;
  scfg.DBPath = dir.Join("state/agent.db");
  scfg.Dest = std::make_shared<ingest::Destination>(*dest);
  scfg.Identities = {std::shared_ptr<const age::Identity>(*keys, &(*keys)->Age())};
  auto store = ingest::Store::Open(scfg);
  if (!store) return state.SkipWithError(store.error().text().c_str());
  // Never run: the bytes are no real item, only their upload is measured.
  auto worker = (*store)->NewWorker();
  auto devices = lan::OpenDevices(dir.Join("state/devices.db"));
  if (!devices) return state.SkipWithError(devices.error().text().c_str());
  lan::ServerConfig cfg;
  cfg.Keys = *keys;
  cfg.Name = "bench";
  cfg.Store = store->get();
  cfg.Worker = worker.get();
  cfg.Devices = &*devices;
  auto server = lan::NewServer(cfg);
  auto code = devices->NewPairCodeFor("");
  if (!code) return state.SkipWithError(code.error().text().c_str());
  auto paired = devices->Pair(code->code, "bench");
  if (!paired) return state.SkipWithError(paired.error().text().c_str());
  const std::string item_id = protocol::NewUUID();
  auto begun = (*store)->BeginFrom(item_id, size, std::string(64, '0'), ingest::kSourceLAN,
                                   {paired->device.ID, paired->device.Folder});
  if (!begun) return state.SkipWithError(begun.error().text().c_str());
  // The token travels in a header file, not on the command line.
  std::string headers = dir.Join("headers");
  if (!base::WriteFile(headers,
                       "Authorization: Bearer " + paired->token + "\nUpload-Offset: 0\n")) {
    return state.SkipWithError("setup failed");
  }

  auto listener = httpserver::ListenTCP("127.0.0.1", 0);
  if (!listener) return state.SkipWithError(listener.error().text().c_str());
  const std::string url =
      "https://127.0.0.1:" + std::to_string(listener->port) + "/v1/items/" + item_id + "/data";
  auto raw_pin = base::HexDecode((*keys)->SPKISHA256());
  const std::string pin = "sha256//" + base::Base64Encode(raw_pin ? *raw_pin : "");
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

  for (auto _ : state) {
    std::vector<std::string> upload = {
        "curl", "-sS", "--http1.1",   "--tlsv1.3", "-k", "--pinnedpubkey",
        pin,    "-H",  "@" + headers, "-T",        src,  url};
    bool ok =
        MeasureUpload(state, dir, src, size, upload, "agent", [&](const testutil::RunResult& res) {
          auto st = (*store)->Status(item_id);
          if (res.exit_code != 0 || !st || !st->Complete()) return res.err + res.out;
          DropCached(dest->stagingPath(item_id));
          return std::string();
        });
    if (!ok) return;
  }
}
BENCHMARK(BM_PhoneUploadTLS13)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
