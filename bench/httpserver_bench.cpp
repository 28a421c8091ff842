// Upload throughput of the server core over TLS 1.3 on loopback: curl sends a large
// file into a handler that writes it to disk, measured in the same run against a raw
// reference (openssl s_client piping the file into an openssl s_server writing it to
// the same disk). Also reports how much the server's resident memory grew meanwhile.
//
//   build/bench/httpserver_bench            (2 GiB; QB_BENCH_UPLOAD_MIB=256 for less)
#include <fcntl.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "httpserver/server.h"
#include "httpserver/testing/server_testing.h"
#include "httpserver/testing/tls_testing.h"
#include "testutil/testutil.h"
#include "upload_reference.h"

namespace {

using namespace bench;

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
  // The handler streams the body to a file, as the store does with an upload (in
  // writes of 16 KiB: the cost of the page cache's memory depends on the writes' size).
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
          for (size_t at = 0; at < *n; at += 16 << 10) {
            std::string_view piece(buf.data() + at, std::min<size_t>(16 << 10, *n - at));
            if (!base::WriteAll(fd->get(), piece)) return httpserver::Error(w, "write", 500);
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
    std::vector<std::string> upload = {"curl", "-sS", "--http1.1", "--tlsv1.3",
                                       "-k",   "-T",  src,         srv.URL("/v1/items/x/data")};
    bool ok =
        MeasureUpload(state, dir, src, size, upload, "server", [&](const testutil::RunResult& res) {
          base::Remove(dst);
          return res.exit_code == 0 && res.out == std::to_string(size) ? "" : res.err + res.out;
        });
    if (!ok) return;
  }
}
BENCHMARK(BM_UploadTLS13)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
