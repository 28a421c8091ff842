// runAgent in this process on loopback, with tasks of the test's own: which tasks run,
// why the run ends (restart requests, an installed update, the precedence between
// them), warnings of failed tasks, the idle probe and the current fetcher.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "agent/logrecorder_test.h"
#include "agent/routing.h"
#include "agent/runagent.h"
#include "base/file.h"
#include "base/path.h"
#include "i18n/i18n.h"
#include "ingest/destination.h"
#include "relay/fetcher.h"
#include "testutil/testutil.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::recorder;

struct runFixture {
  base::TempDir dir;
  platform::Paths paths = *platform::Resolve(dir.Join("etat"));
  recorder rec;
  int port = testutil::FreePort();

  runFixture() {
    EXPECT_TRUE(paths.MkdirAll());
    auto cfg = config::LoadOrCreate(paths.config);
    EXPECT_TRUE(cfg);
    std::string photos = dir.Join("photos");
    EXPECT_TRUE(ingest::InitDestination(photos, cfg->agent_id, false));
    cfg->dest_dir = photos;
    cfg->listen_host = "127.0.0.1";
    cfg->port = port;
    EXPECT_TRUE(config::Save(paths.config, *cfg));
  }

  // Runs the agent until `stop` ends it (or it ends by itself); its result.
  base::Error run(const agentTasks& tasks, bool inService,
                  const std::function<void(const base::CancelFunc&)>& whenReady = nullptr) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::atomic<bool> ready{false}, done{false};
    base::Error result;
    std::thread t([&, ctx = ctx] {
      result = runAgent(
          ctx, paths, rec.logger(),
          [&](std::string_view addr, const config::Config&) {
            EXPECT_EQ(addr, "127.0.0.1:" + std::to_string(port));
            ready = true;
          },
          inService, tasks);
      done = true;
    });
    if (testutil::WaitFor([&] { return ready || done; }, 60s) && ready && whenReady) {
      whenReady(cancel);
    }
    t.join();
    cancel();
    return result;
  }
};

TEST(RunAgentTest, AStopRequestEndsANormalRun) {
  runFixture f;
  base::Error r = f.run({}, false, [](const base::CancelFunc& stop) { stop(); });
  EXPECT_FALSE(r) << r.text();
  auto started = f.rec.with("agent démarré");
  ASSERT_EQ(started.size(), 1u) << f.rec.text();
  const char* keys[] = {"agent_id", "nom", "adresse", "destination", "profils", "clés"};
  ASSERT_EQ(started[0].attrs.size(), std::size(keys));
  for (size_t i = 0; i < std::size(keys); ++i)
    EXPECT_EQ(started[0].attrs[i].key, keys[i]);
  EXPECT_EQ(recorder::attr(started[0], "destination"), f.dir.Join("photos"));
  EXPECT_EQ(recorder::attr(started[0], "profils"), "1");
  EXPECT_EQ(f.rec.count("agent arrêté"), 1u);
  EXPECT_EQ(currentFetcher().load(), nullptr);
}

TEST(RunAgentTest, WithoutADestinationTheAgentStillStarts) {
  runFixture f;
  auto cfg = *config::Load(f.paths.config);
  cfg.dest_dir.clear();
  ASSERT_TRUE(config::Save(f.paths.config, cfg));
  base::Error r = f.run({}, false, [](const base::CancelFunc& stop) { stop(); });
  EXPECT_FALSE(r) << r.text();
  auto started = f.rec.with("agent démarré");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(recorder::attr(started[0], "destination"), "(aucune)");
}

// A task asks for a restart (then sets asked) and goes on until the run ends.
agentTasks restartingUser(
    std::shared_ptr<std::atomic<bool>> asked = std::make_shared<std::atomic<bool>>()) {
  agentTasks t;
  t.serveUser = [asked](const base::Context& ctx, const platform::Paths&, const logging::Logger&,
                        const restartFunc& restart) -> base::Result<void> {
    restart();
    restart();  // a second request changes nothing
    *asked = true;
    ctx.SleepFor(std::chrono::hours(1));
    return {};
  };
  return t;
}

TEST(RunAgentTest, ARestartRequestEndsTheRunASecondLater) {
  runFixture f;
  auto start = std::chrono::steady_clock::now();
  base::Error r = f.run(restartingUser(), false);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r, errRestartRequested()) << r.text();
  EXPECT_GE(took, kRestartDelay);
  EXPECT_EQ(f.rec.count("relance demandée (nouveau dossier des photos)"), 1u) << f.rec.text();
  EXPECT_EQ(f.rec.count("agent arrêté"), 0u);
}

TEST(RunAgentTest, AnInstalledUpdateWinsOverARestartRequest) {
  runFixture f;
  auto asked = std::make_shared<std::atomic<bool>>(false);
  agentTasks t = restartingUser(asked);
  std::atomic<int> updates{0};
  base::Duration idleSeen{-1};
  t.runUpdates = [&](const base::Context&, const logging::Logger&, const idleProbe& idle,
                     const config::Config& cfg) {
    ++updates;
    EXPECT_EQ(cfg.port, f.port);
    EXPECT_TRUE(testutil::WaitFor([&] { return asked->load(); }));
    // Nothing filed and no phone ever called.
    idleSeen = idle();
    return true;
  };
  base::Error r = f.run(t, true);
  EXPECT_EQ(r, errUpdateInstalled()) << r.text();
  EXPECT_EQ(updates, 1);
  EXPECT_GE(idleSeen, std::chrono::hours(24 * 365));
  EXPECT_EQ(f.rec.count("relance demandée (nouveau dossier des photos)"), 0u);
}

TEST(RunAgentTest, TheForegroundAgentNeverChecksForUpdates) {
  runFixture f;
  agentTasks t;
  std::atomic<int> updates{0};
  t.runUpdates = [&](const base::Context&, const logging::Logger&, const idleProbe&,
                     const config::Config&) {
    ++updates;
    return true;
  };
  base::Error r = f.run(t, false, [](const base::CancelFunc& stop) { stop(); });
  EXPECT_FALSE(r) << r.text();
  EXPECT_EQ(updates, 0);
}

TEST(RunAgentTest, FailedTasksAreWarningsAndTheAgentGoesOn) {
  runFixture f;
  testutil::SetEnv("QUILLBROOK_DSM", "1");
  agentTasks t;
  auto failing = [](const char* what) { return base::Fail(base::New(what)); };
  std::atomic<int> dsmAfterUser{0};
  std::atomic<bool> userDone{false}, console{false}, firewall{false};
  t.serveAdmin = [&](const base::Context&, const platform::Paths&,
                     const logging::Logger&) -> base::Result<void> { return failing("admin"); };
  t.serveUser = [&](const base::Context&, const platform::Paths&, const logging::Logger&,
                    const restartFunc&) -> base::Result<void> {
    userDone = true;
    return failing("user");
  };
  t.serveDSM = [&](const base::Context&, const platform::Paths&, const config::Config&,
                   const logging::Logger&, const restartFunc&) -> base::Result<void> {
    if (userDone) ++dsmAfterUser;
    return failing("dsm");
  };
  // Never for an agent that listens on loopback only.
  t.serveConsole = [&](const base::Context&, const platform::Paths&, const config::Config&,
                       const crypto::AgentKeys&, const logging::Logger&,
                       const restartFunc&) -> base::Result<void> {
    console = true;
    return {};
  };
  t.consoleFirewall = [&](int) -> base::Result<void> {
    firewall = true;
    return {};
  };
  base::Error r = f.run(t, false, [&](const base::CancelFunc& stop) {
    EXPECT_TRUE(testutil::WaitFor(
        [&] { return f.rec.count("page Fernhollow de DSM indisponible") == 1; }, 30s));
    stop();
  });
  testutil::SetEnv("QUILLBROOK_DSM", std::nullopt);
  EXPECT_FALSE(r) << r.text();
  const std::pair<const char*, const char*> warnings[] = {
      {"canal d'administration indisponible (export-key / import-key)", "admin"},
      {"canal de l'icône indisponible", "user"},
      {"page Fernhollow de DSM indisponible", "dsm"},
  };
  for (const auto& [msg, err] : warnings) {
    auto w = f.rec.with(msg);
    ASSERT_EQ(w.size(), 1u) << msg << "\n" << f.rec.text();
    EXPECT_EQ(w[0].level, logging::Level::kWarn);
    EXPECT_EQ(recorder::attr(w[0], "erreur"), err);
  }
  EXPECT_EQ(dsmAfterUser, 1);
  EXPECT_FALSE(console);
  EXPECT_FALSE(firewall);
  EXPECT_EQ(f.rec.count("agent arrêté"), 1u);
}

TEST(RunAgentTest, PendingMovesRunAsTasksWithTheRestartFunction) {
  runFixture f;
  std::string mainID = config::Load(f.paths.config)->agent_id;
  agentTasks t;
  std::atomic<int> ran{0};
  t.pendingMoves = [&](const platform::Paths&, const config::Config&,
                       const logging::Logger&) -> base::Result<std::vector<pendingMove>> {
    return std::vector<pendingMove>{{mainID, [&](const base::Context&, const restartFunc& restart) {
                                       ++ran;
                                       restart();
                                     }}};
  };
  base::Error r = f.run(t, false);
  EXPECT_EQ(r, errRestartRequested()) << r.text();
  EXPECT_EQ(ran, 1);
  // The moved profile's store stayed closed: its database was never made.
  EXPECT_FALSE(base::Stat(itemsDBPath(f.paths, mainID, *config::Load(f.paths.config))));
}

TEST(RunAgentTest, TheRelayFetcherRunsAndIsPublishedForTheRun) {
  runFixture f;
  agentTasks t;
  std::shared_ptr<relay::Fetcher> made;
  t.relaySetup = [&](const platform::Paths& p, const crypto::AgentKeys&, lan::Devices&,
                     const profileStores&, const logging::Logger&) {
    made = std::make_shared<relay::Fetcher>();
    made->Links = relay::OpenLinks(base::JoinPath(p.state, "relay-links.json"));
    made->Route = [](std::string_view, std::string_view) -> base::Result<relay::Target> {
      return base::Fail(base::New("no route"));
    };
    return relayParts{made, nullptr, nullptr, nullptr, nullptr};
  };
  std::shared_ptr<relay::Fetcher> seen;
  base::Error r = f.run(t, false, [&](const base::CancelFunc& stop) {
    seen = currentFetcher().load();
    // Its first pass, over no link at all.
    EXPECT_TRUE(testutil::WaitFor([&] { return !made->Status().LastRun.IsZero(); }));
    stop();
  });
  EXPECT_FALSE(r) << r.text();
  ASSERT_TRUE(made);
  EXPECT_EQ(seen, made);
  EXPECT_EQ(currentFetcher().load(), nullptr);
}

TEST(RunAgentTest, StartUpFailuresEndTheRunAtOnce) {
  runFixture f;
  agentTasks t;
  t.pendingMoves = [](const platform::Paths&, const config::Config&,
                      const logging::Logger&) -> base::Result<std::vector<pendingMove>> {
    return base::Fail(base::New("moves"));
  };
  base::Error r = f.run(t, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.text(), "moves");
  EXPECT_EQ(f.rec.count("agent démarré"), 0u);
}

}  // namespace
}  // namespace agent
