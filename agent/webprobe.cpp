// The settings server as the browser tests drive it: a server over a recording
// controller on a loopback port, and beside it a fixture server with the same headers
// and static files that serves fixed pages (a styled page, the hostile-values page).
// Prints "settings <entry link>", "fixture <base address>" and, when a photos folder
// is given, "photos <entry link to the photo pages>", then serves until its standard
// input closes.
// "webprobe console <state folder>" runs the remote console on that state folder over
// its real port (HTTPS and plain HTTP on a free loopback port), with a one-form page in
// place of the settings page and a clock that a line "advance <seconds>" on standard
// input moves on (answered "ok"); prints "console <https address>".
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>

#include "agent/consolefront.h"
#include "agent/consolelisten.h"
#include "agent/fakectl_test.h"
#include "agent/pages.h"
#include "agent/settings.h"
#include "base/file.h"
#include "crypto/keys.h"
#include "httpserver/server.h"
#include "httpserver/testing/raw_client.h"
#include "testutil/testutil.h"

namespace {

constexpr std::string_view kSignedInPage =
    "<!DOCTYPE html><html lang=\"fr\"><head><meta charset=\"utf-8\"><title>Réglages</title>"
    "<link rel=\"stylesheet\" href=\"static/charte.css\"></head><body>"
    "<p id=\"page\">Réglages {{.Page}}</p><form method=\"post\" action=\"logout\">"
    "<input type=\"hidden\" name=\"csrf\" value=\"{{.CSRF}}\">"
    "<button id=\"logout\" type=\"submit\">Se déconnecter</button></form></body></html>";

int console(const std::string& state) {
  auto p = platform::Resolve(state);
  if (!p || !p->MkdirAll()) return 1;
  auto cfg = config::LoadOrCreate(p->config);
  auto keys = crypto::GenerateAgentKeys();
  auto page = agent::parsePage(agent::kSettingsPage, kSignedInPage);
  if (!cfg || !keys || !page) return 1;
  int port = testutil::FreePort();
  cfg->listen_host = "127.0.0.1";
  cfg->port = port - 2;
  std::atomic<int64_t> offset{0};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([&, ctx = ctx] {
    auto r = agent::serveConsoleWith(ctx, *cfg, **keys, logging::Logger(), [&] {
      auto srv = agent::newConsoleServer(*p, logging::Logger(), [] {});
      auto* front = static_cast<agent::remoteConsole*>(srv->console.get());
      front->now = [&offset] { return base::Time::Now().Add(std::chrono::seconds(offset.load())); };
      srv->settingsPage = *page;
      return srv;
    });
    if (!r) std::cerr << "webprobe: " << r.error().text() << "\n";
  });
  if (!testutil::WaitFor(
          [&] { return httpserver::testing::RawConn::Dial("127.0.0.1", port).has_value(); }))
    return 1;
  std::cout << "console https://127.0.0.1:" << port << "\n" << std::flush;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.starts_with("advance ")) {
      offset += std::stoll(line.substr(8));
      std::cout << "ok\n" << std::flush;
    }
  }
  cancel();
  t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "console") return console(argv[2]);
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: webprobe <styled page> <hostile page> [photos folder]\n";
    return 2;
  }
  auto page = base::ReadFile(argv[1]);
  auto hostile = base::ReadFile(argv[2]);
  if (!page || !hostile) {
    std::cerr << "webprobe: cannot read the fixture pages\n";
    return 1;
  }
  auto state = std::make_shared<agent::fakeState>();
  state->profiles = {{"main-id", "Principal", "/photos"}};
  if (argc == 4) {
    agent::ctlStatus st;
    st.Dest = argv[3];
    st.DestOK = true;
    st.ProfileID = "main-id";
    st.ProfileName = "Principal";
    state->status = st;
  }
  auto srv =
      agent::newSettingsServer(std::make_shared<agent::fakeController>(state), logging::Logger());
  auto ln = srv->listen();
  if (!ln) {
    std::cerr << "webprobe: " << ln.error().text() << "\n";
    return 1;
  }

  auto fl = httpserver::ListenTCP("127.0.0.1", 0);
  if (!fl) return 1;
  httpserver::Server fixture([&](httpserver::ResponseWriter& w, httpserver::Request& r) {
    agent::setSecurityHeaders(w.header(), false);
    if (agent::serveStatic(w, r)) return;
    const std::string* body = r.path == "/page"      ? &*page
                              : r.path == "/hostile" ? &*hostile
                                                     : nullptr;
    if (!body) return httpserver::NotFound(w);
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(*body);
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([&, fd = std::move(fl->fd)]() mutable { (void)fixture.Serve(ctx, std::move(fd)); });

  std::cout << "settings " << srv->EntryURLFor("", "") << "\n"
            << "fixture http://127.0.0.1:" << fl->port << "\n";
  if (argc == 4) std::cout << "photos " << srv->EntryURLFor("photos", "") << "\n";
  std::cout << std::flush;
  char buf[256];
  while (read(0, buf, sizeof buf) > 0) {
  }
  cancel();
  t.join();
  (*ln)->Close();
  return 0;
}
