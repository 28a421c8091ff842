// Photo pages: the first timeline page of a 100,000-photo library once the gallery's
// index is warm (goal: under 50 ms), and the memory growth of the server while 20
// clients page through the timeline at the same time (goal: under 64 MiB). The
// requests go through the settings server's handler as the HTTP server calls it.
#include <benchmark/benchmark.h>
#include <utime.h>

#include <atomic>
#include <thread>

#include "agent/fakectl_test.h"
#include "agent/settings.h"
#include "base/file.h"
#include "base/format.h"
#include "memory.h"

namespace {

// 100 days of 1000 photos each make the 100,000-photo library.
constexpr int kDays = 100, kPerDay = 1000;

struct Fixture {
  base::TempDir dest{"qb-photos-bench-"};
  base::TempDir cache{"qb-photos-cache-"};
  std::shared_ptr<agent::settingsServer> srv;
  std::string cookie;

  Fixture() {
    // The cache home points into a temporary folder before the server is made.
    setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    std::string root = dest.path() + "/QuillBrook";
    for (int d = 0; d < kDays; ++d) {
      std::string day = base::Sprintf("%s/2024/day-%03d", root, d);
      (void)base::MkdirAll(day, 0755);
      for (int i = 0; i < kPerDay; ++i) {
        std::string f = base::Sprintf("%s/IMG_%05d.jpg", day, i);
        (void)base::WriteFile(f, "");
        // Days are 86,400 s apart and photos 30 s apart, so a day's 1000 photos span 30,000 s and
        // never reach the next day.
        time_t t = 1704067200 + d * 86400 + i * 30;
        struct utimbuf u{t, t};
        ::utime(f.c_str(), &u);
      }
    }
    auto state = std::make_shared<agent::fakeState>();
    agent::ctlStatus st;
    st.Dest = root;
    st.DestOK = true;
    st.ProfileID = "bench";
    state->status = st;
    srv = agent::newSettingsServer(std::make_shared<agent::fakeController>(state), logging::Logger());
    srv->addr = "127.0.0.1:1";
    std::string url = srv->EntryURLFor("photos", "");
    // The entry URL's scheme and host are stripped, leaving only the path and query as the request
    // target.
    auto r = httpserver::Request::Make("GET", url.substr(std::string("http://127.0.0.1:1").size()));
    r->host = srv->addr;
    httpserver::ResponseRecorder w;
    srv->ServeHTTP(w, *r);
    // Keeps the 48 characters that follow the cookie's name and its "=" in Set-Cookie; the session
    // value must start right there.
    cookie = w.headers().Get("Set-Cookie").substr(std::string(agent::kSessionCookie).size() + 1, 48);
  }

  // Each call sends a fresh GET with the session cookie and returns only the body's size.
  size_t get(const std::string& target) {
    auto r = httpserver::Request::Make("GET", target);
    r->host = srv->addr;
    r->header.Set("Cookie", std::string(agent::kSessionCookie) + "=" + cookie);
    httpserver::ResponseRecorder w;
    srv->ServeHTTP(w, *r);
    return w.body().size();
  }
};

Fixture& fixture() {
  // Shared by both benchmarks, so the 100,000 files are written once per process.
  static Fixture f;
  return f;
}

void BM_TimelineFirstPage(benchmark::State& st) {
  Fixture& f = fixture();
  f.get("/photos/timeline");  // builds the index
  size_t bytes = 0;
  for (auto _ : st) bytes = f.get("/photos/timeline");
  st.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TimelineFirstPage)->Unit(benchmark::kMillisecond);

void BM_TwentyClientsPaging(benchmark::State& st) {
  Fixture& f = fixture();
  // Warms the index first, so the measured growth is the paging's, not the index build's.
  f.get("/photos/timeline");
  for (auto _ : st) {
    // Made before any thread starts: it resets the peak and takes the baseline.
    qbbench::PeakGrowth growth;
    std::vector<std::thread> clients;
    for (int c = 0; c < 20; ++c) {
      clients.emplace_back([&f, c] {
        // Client c asks pages c*20+1 to c*20+20, e.g. client 0 pages 1–20 and client 19 pages
        // 381–400: 400 distinct pages, none asked twice.
        for (int p = 1; p <= 20; ++p) f.get(base::Sprintf("/photos/timeline?page=%d", c * 20 + p));
      });
    }
    for (auto& t : clients) t.join();
    st.counters["peak_growth_MiB"] = static_cast<double>(growth.KiB()) / 1024.0;
  }
}
BENCHMARK(BM_TwentyClientsPaging)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
