// One large item fetched from the relay over HTTPS on loopback into the photo store,
// measured in the same run against curl writing the same download to a file; and how
// much the fetching process's resident memory grew meanwhile. The fake relay runs in
// a child process, so that its copies of the item do not count. Also timed: filing
// the staged item, and the whole road of one pass (download, filing, acknowledgement).
//
//   build/bench/fetcher_bench            (1 GiB; QB_BENCH_FETCH_MIB=256 for less)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "age/age.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/strings.h"
#include "crypto/keys.h"
#include "ingest/destination.h"
#include "ingest/store.h"
#include "memory.h"
#include "protocol/envelope.h"
#include "protocol/ids.h"
#include "relay/fetcher.h"
#include "relay/testing/fakerelay.h"
#include "testutil/testutil.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t ContentBytes() {
  const char* mib = std::getenv("QB_BENCH_FETCH_MIB");
  return (mib ? std::atoll(mib) : 1024) << 20;
}

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "fetcher_bench: %s\n", why.c_str());
  std::exit(1);
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Hashes and counts what it passes on.
class HashingWriter final : public base::Writer {
 public:
  explicit HashingWriter(base::Writer& to) : to_(to) {}
  base::Result<void> Write(std::string_view data) override {
    sha_.Update(data);
    n_ += static_cast<int64_t>(data.size());
    return to_.Write(data);
  }
  std::string Hex() { return sha_.FinalHex(); }
  int64_t size() const { return n_; }

 private:
  base::Writer& to_;
  base::Sha256 sha_;
  int64_t n_ = 0;
};

struct Item {
  std::string id, path, sha256;
  int64_t size = 0;
};

// An item of `content` bytes sealed for the agent the way phones do it, in a file.
Item SealItem(const base::TempDir& dir, const crypto::AgentKeys& keys, int64_t content) {
  Item it{protocol::NewUUID(), dir.Join("item.age"), "", 0};
  const std::string block = base::RandomString(1 << 20);
  base::Sha256 plain;
  for (int64_t done = 0; done < content; done += std::ssize(block))
    plain.Update(std::string_view(block).substr(0, std::min<int64_t>(content - done, 1 << 20)));
  protocol::Header h;
  h.item_id = it.id;
  h.name = "VID_0001.MP4";
  h.size = content;
  h.sha256 = plain.FinalHex();
  h.mime = "video/mp4";

  auto fd = base::OpenFile(it.path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) Die(fd.error().text());
  base::FdWriter file(fd->get());
  HashingWriter enc(file);
  const age::X25519Recipient recipient = keys.Age().Recipient();
  const age::Recipient* rs[] = {&recipient};
  auto w = age::Encrypt(enc, rs);
  if (!w || !(*w)->Write(protocol::EncodeEnvelopeHeader(h))) Die("cannot seal the item");
  for (int64_t done = 0; done < content; done += std::ssize(block)) {
    if (!(*w)->Write(std::string_view(block).substr(0, std::min<int64_t>(content - done, 1 << 20))))
      Die("cannot seal the item");
  }
  if (!(*w)->Close()) Die("cannot seal the item");
  it.sha256 = enc.Hex();
  it.size = enc.size();
  return it;
}

// What the parent learns of the relay that the child serves.
struct Served {
  std::string url, ca_file, token;
};

std::shared_ptr<const crypto::AgentKeys> g_keys;
base::TempDir* g_dir = nullptr;
Item g_item;
Served g_relay;

// The child: serves the item until the parent closes `ctl`.
[[noreturn]] void ServeRelay(int ctl, int info) {
  auto relay = relay::testing::FakeRelay::Start();
  if (!relay) _exit(2);
  auto acct = relay->AddAccount();
  auto data = base::ReadFile(g_item.path);
  if (!data) _exit(3);
  relay->AddItem(acct.id, "dev-bench", std::move(*data), g_item.id);
  std::string line = relay->URL() + "\n" + relay->ca_file() + "\n" + acct.token + "\n";
  if (!base::WriteAll(info, line)) _exit(4);
  ::close(info);
  char c;
  while (::read(ctl, &c, 1) > 0) {
  }
  relay.reset();  // removes the test CA's files
  _exit(0);
}

httpclient::Client HTTP() {
  httpclient::Options o = relay::HTTPOptions();
  o.ca_file = g_relay.ca_file;
  o.proxy = [](std::string_view) -> base::Result<std::string> { return std::string(); };
  return httpclient::Client(o);
}

// A fresh store over its own destination.
std::unique_ptr<ingest::Store> OpenStore(const std::string& root) {
  if (auto made = base::MkdirAll(root + "/dest", 0700); !made) Die(made.error().text());
  auto d = ingest::InitDestination(root + "/dest", g_keys->AgentID(), false);
  if (!d) Die(d.error().text());
  ingest::Config cfg;
  cfg.DBPath = root + "/state/agent.db";
  cfg.Dest = std::make_shared<ingest::Destination>(*d);
  cfg.Identities = {std::shared_ptr<const age::Identity>(g_keys, &g_keys->Age())};
  cfg.FreeSpace = [](std::string_view) -> base::Result<uint64_t> { return uint64_t{1} << 42; };
  auto s = ingest::Store::Open(cfg);
  if (!s) Die(s.error().text());
  return std::move(*s);
}

void BM_FetchIntoStoreVsCurl(benchmark::State& state) {
  const relay::Client c{g_relay.url, g_relay.token, HTTP()};
  double curl_best = 1e9, curl_synced_best = 1e9, fetch_best = 1e9, filing = 0, road = 0;
  int64_t grew_kib = 0, filing_grew_kib = 0, road_grew_kib = 0;
  for (auto _ : state) {
    for (int round = 0; round < 2; ++round) {
      const std::string out = g_dir->Join("curl.out");
      auto t = Clock::now();
      auto r = testutil::Run({"curl", "-sS", "--fail", "--cacert", g_relay.ca_file, "-H",
                              "Authorization: Bearer " + g_relay.token, "-o", out,
                              g_relay.url + "/v1/items/" + g_item.id + "/download"});
      const double curl_s = Seconds(t);
      curl_best = std::min(curl_best, curl_s);
      if (r.exit_code != 0 || base::Stat(out)->st_size != g_item.size) {
        state.SkipWithError(("curl: " + r.err).c_str());
        return;
      }
      // The store flushes what it staged before it answers; curl does not.
      auto fd = base::OpenFile(out, O_RDONLY);
      if (!fd || !base::Fsync(fd->get(), out)) Die("cannot flush curl's file");
      curl_synced_best = std::min(curl_synced_best, Seconds(t));
      (void)base::Remove(out);

      const std::string root = g_dir->Join("round-" + std::to_string(round));
      auto store = OpenStore(root);
      auto begun =
          store->BeginFrom(g_item.id, g_item.size, g_item.sha256, "relay", {"dev-bench", "Bench"});
      if (!begun) Die(begun.error().text());
      qbbench::PeakGrowth fetch_mem;
      t = Clock::now();
      auto got = relay::detail::Download({}, c, *store, g_item.id, 0, g_item.size);
      fetch_best = std::min(fetch_best, Seconds(t));
      grew_kib = std::max(grew_kib, fetch_mem.KiB());
      if (!got) {
        state.SkipWithError(got.error().text().c_str());
        return;
      }
      if (round == 0) {
        qbbench::PeakGrowth filing_mem;
        t = Clock::now();
        ingest::ProcessResult filed = store->Process(g_item.id);
        filing = Seconds(t);
        filing_grew_kib = filing_mem.KiB();
        if (filed.Err || filed.Status.State != "stored") {
          state.SkipWithError(filed.Err.text().c_str());
          return;
        }
      }
      (void)store->Close();
      store.reset();
      (void)base::RemoveAll(root);
    }

    // The whole road of one pass, which ends with the item acknowledged.
    const std::string root = g_dir->Join("road");
    auto store = OpenStore(root);
    relay::Fetcher f;
    f.Links = relay::OpenLinks(root + "/state/relay-links.json");
    relay::Link link;
    link.URL = g_relay.url;
    link.AccountID = "bench";
    link.Token = g_relay.token;
    link.DeviceID = "dev-bench";
    if (auto put = f.Links->Put(link); !put) Die(put.error().text());
    f.HTTP = HTTP();
    f.Route = [&](std::string_view dev, std::string_view) -> base::Result<relay::Target> {
      return relay::Target{store.get(), {std::string(dev), "Bench"}};
    };
    qbbench::PeakGrowth pass_mem;
    auto t = Clock::now();
    base::Error err = f.FetchAll({});
    road = Seconds(t);
    road_grew_kib = pass_mem.KiB();
    if (err || f.Status().Fetched != 1) {
      state.SkipWithError(err ? err.text().c_str() : "nothing fetched");
      return;
    }
    (void)store->Close();
    (void)base::RemoveAll(root);
    state.SetIterationTime(fetch_best);
  }
  const double mib = static_cast<double>(g_item.size) / (1 << 20);
  state.counters["item_MiB"] = mib;
  state.counters["curl_s"] = curl_best;
  state.counters["fetch_s"] = fetch_best;
  state.counters["curl_MiBps"] = mib / curl_best;
  state.counters["fetch_MiBps"] = mib / fetch_best;
  // Fetch throughput as a share of curl's: the goal is 0.8 or more.
  state.counters["ratio"] = curl_best / fetch_best;
  // The same against curl followed by a flush of its file, as the store flushes.
  state.counters["curl_synced_s"] = curl_synced_best;
  state.counters["ratio_vs_synced"] = curl_synced_best / fetch_best;
  state.counters["fetch_rss_growth_MiB"] = static_cast<double>(grew_kib) / 1024;
  state.counters["filing_s"] = filing;
  state.counters["filing_rss_growth_MiB"] = static_cast<double>(filing_grew_kib) / 1024;
  state.counters["pass_s"] = road;
  state.counters["pass_rss_growth_MiB"] = static_cast<double>(road_grew_kib) / 1024;
}
BENCHMARK(BM_FetchIntoStoreVsCurl)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (!testutil::Which("curl") || !testutil::Which("openssl")) {
    std::fprintf(stderr, "fetcher_bench: curl and openssl are needed\n");
    return 1;
  }
  base::TempDir dir("qb-bench-fetch-");
  g_dir = &dir;
  auto keys = crypto::GenerateAgentKeys();
  if (!keys) return 1;
  g_keys = *keys;
  g_item = SealItem(dir, *g_keys, ContentBytes());

  // Forked before any thread starts; the child only serves.
  int ctl[2], info[2];
  if (::pipe(ctl) != 0 || ::pipe(info) != 0) return 1;
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(ctl[1]);
    ::close(info[0]);
    ServeRelay(ctl[0], info[1]);
  }
  ::close(ctl[0]);
  ::close(info[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(info[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  ::close(info[0]);
  auto lines = base::Split(text, "\n");
  int rc = 1;
  if (lines.size() >= 3) {
    g_relay = {lines[0], lines[1], lines[2]};
    (void)base::Remove(g_item.path);  // the child holds it now
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rc = 0;
  } else {
    std::fprintf(stderr, "fetcher_bench: the relay did not start\n");
  }
  ::close(ctl[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return rc;
}
