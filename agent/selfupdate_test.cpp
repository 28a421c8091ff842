// The self-update task against a python3 file server on 127.0.0.1 publishing manifests
// signed by openssl with an Ed25519 key made for the test; waits run on a fake clock.
#include "agent/selfupdate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "agent/host/autostart.h"
#include "agent/logrecorder_test.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "httpclient/testpeers.h"
#include "testutil/testutil.h"
#include "version/version.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::recorder;

constexpr base::Duration kNever = base::Duration::max();

// A clock whose sleeps pass at once: each moves its time forward by the whole wait
// (with a breath of real time, so that a loop on it leaves the server some room).
class steppingClock final : public base::Clock {
 public:
  explicit steppingClock(bool breathe = true) : breathe_(breathe) {}
  base::Time Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool Sleep(const base::Context& ctx, base::Duration d) override {
    if (ctx.Done()) return false;
    {
      std::lock_guard lock(mu_);
      now_ = now_.Add(d);
      ++sleeps_;
    }
    if (breathe_) std::this_thread::sleep_for(1ms);
    return !ctx.Done();
  }
  int sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  const bool breathe_;
  std::mutex mu_;
  base::Time now_ = base::Time::Unix(1700000000);
  int sleeps_ = 0;
};

// Puts the process-wide hooks back after a test.
struct hooks {
  decltype(updateSchedule) schedule = updateSchedule;
  decltype(executablePath) exe = executablePath;
  decltype(trayPathFor) tray = trayPathFor;
  decltype(trayAutostartHook) autostart = trayAutostartHook;
  ~hooks() {
    updateSchedule = schedule;
    executablePath = exe;
    trayPathFor = tray;
    trayAutostartHook = autostart;
  }
};

std::string readOrMissing(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : "<missing>";
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QB_REQUIRE_PROGRAM("openssl");
    QB_REQUIRE_PROGRAM("python3");
    release_ = makeKey("release");
    build_.emplace(version::Settings{"abcdef1", "170", "", verifyKey_, "2m"});
    server_ = httpclient::testpeers::StartFileServer(www_.path());
    ASSERT_TRUE(server_);
    cfg_.update_url = "http://127.0.0.1:" + std::to_string(server_->port);
    exe_ = bin_.Join("quillbrook");
    tray_ = bin_.Join("quillbrook-tray.exe");
    ASSERT_TRUE(base::WriteFile(exe_, "old agent", 0755));
    updateSchedule = [] { return updateTimes{2min, 1h}; };
    executablePath = [this]() -> base::Result<std::string> { return exe_; };
    trayAutostartHook = [this](std::string_view exe) -> base::Result<void> {
      autostarted_ = std::string(exe);
      return {};
    };
  }

  std::string makeKey(const std::string& name) {
    std::string pem = keys_.Join(name + ".pem");
    EXPECT_EQ(testutil::Run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", pem}).exit_code,
              0);
    auto der = testutil::Run({"openssl", "pkey", "-in", pem, "-pubout", "-outform", "DER"});
    if (name == "release" && der.out.size() >= 32) {
      verifyKey_ = base::Base64Encode(der.out.substr(der.out.size() - 32));
    }
    return pem;
  }

  // Publishes a release: each file under its manifest key, a manifest of the serial
  // (sizes and hashes of the files, or of `claimed` for a file listed in it) signed by
  // `pem` (the release key by default).
  void publish(int64_t serial, const std::map<std::string, std::string>& files,
               const std::map<std::string, std::string>& claimed = {}, std::string pem = "") {
    base::Json j = {{"serial", serial}, {"version", "1.2." + std::to_string(serial)}};
    j["files"] = base::Json::object();
    for (const auto& [name, data] : files) {
      std::string key = update::Key(name);
      std::string path = www_.Join(key);
      ASSERT_TRUE(base::MkdirAll(base::DirName(path)));
      ASSERT_TRUE(base::WriteFile(path, data));
      const std::string& listed = claimed.contains(name) ? claimed.at(name) : data;
      j["files"][key] = {{"sha256", base::Sha256Hex(listed)},
                         {"size", static_cast<int64_t>(listed.size())}};
    }
    std::string m = www_.Join("manifest.json");
    ASSERT_TRUE(base::WriteFile(m, base::DumpJSON(j)));
    auto r = testutil::Run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey",
                            pem.empty() ? release_ : pem, "-in", m, "-out",
                            www_.Join("manifest.json.sig")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Runs the task on the fake clock until it returns or `until` holds (then its
  // context is ended).
  bool runTask(const idleProbe& idle, const std::function<bool()>& until = nullptr) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::atomic<bool> done{false};
    bool result = false;
    std::thread t([&, ctx = ctx] {
      result = runUpdates(ctx, rec_.logger(), idle, cfg_, &clock_);
      done = true;
    });
    EXPECT_TRUE(testutil::WaitFor([&] { return done || (until && until()); }, 60s)) << rec_.text();
    cancel();
    t.join();
    return result;
  }

  hooks saved_;
  base::TempDir keys_, www_, bin_;
  std::string release_, verifyKey_;
  std::optional<version::ScopedOverride> build_;
  std::unique_ptr<httpclient::testpeers::Process> server_;
  config::Config cfg_;
  std::string exe_, tray_, autostarted_;
  steppingClock clock_;
  recorder rec_;
};

idleProbe quiet() {
  return [] { return kNever; };
}

TEST_F(SelfUpdateTest, InstallsANewerReleaseAndTheMissingTray) {
  publish(171, {{"quillbrook", "new agent"}, {"quillbrook-tray.exe", "tray"}});
  EXPECT_TRUE(runTask(quiet()));
  EXPECT_EQ(readOrMissing(exe_), "new agent");
  EXPECT_EQ(readOrMissing(tray_), "tray");
  EXPECT_EQ(autostarted_, exe_);
  auto installed = rec_.with("icône installée");
  ASSERT_EQ(installed.size(), 1u) << rec_.text();
  EXPECT_EQ(recorder::attr(installed[0], "binaire"), tray_);
  auto done = rec_.with("mise à jour installée");
  ASSERT_EQ(done.size(), 1u) << rec_.text();
  EXPECT_EQ(recorder::attr(done[0], "version"), "1.2.171");
  EXPECT_EQ(recorder::attr(done[0], "série"), "171");
  EXPECT_EQ(rec_.count("relance reportée : envoi en cours"), 0u);
  EXPECT_EQ(rec_.count("icône non mise à jour"), 0u) << rec_.text();
}

TEST_F(SelfUpdateTest, UpToDateStillInstallsTheMissingTrayAndCleansUp) {
  ASSERT_TRUE(base::WriteFile(exe_ + ".old", "older"));
  ASSERT_TRUE(base::WriteFile(exe_ + ".new", "half"));
  publish(170, {{"quillbrook", "same agent"}, {"quillbrook-tray.exe", "tray"}});
  EXPECT_FALSE(runTask(quiet(), [&] { return rec_.count("icône installée") == 1; }));
  EXPECT_EQ(readOrMissing(exe_), "old agent");
  EXPECT_EQ(readOrMissing(tray_), "tray");
  EXPECT_FALSE(base::Lstat(exe_ + ".old"));
  EXPECT_FALSE(base::Lstat(exe_ + ".new"));
  EXPECT_EQ(rec_.count("mise à jour installée"), 0u) << rec_.text();
}

TEST_F(SelfUpdateTest, RefreshesAnOutdatedTrayWithTheAgent) {
  ASSERT_TRUE(base::WriteFile(tray_, "old tray"));
  publish(172, {{"quillbrook", "new agent"}, {"quillbrook-tray.exe", "new tray"}});
  EXPECT_TRUE(runTask(quiet()));
  EXPECT_EQ(readOrMissing(exe_), "new agent");
  EXPECT_EQ(readOrMissing(tray_), "new tray");
  // Present already: refreshed, not installed, so the logon start is left as it was.
  EXPECT_EQ(rec_.count("icône installée"), 0u);
  EXPECT_TRUE(autostarted_.empty());
}

TEST_F(SelfUpdateTest, OffStartsNoChecksAndLogsNothing) {
  for (bool noKey : {false, true}) {
    std::optional<version::ScopedOverride> o;
    if (noKey) {
      o.emplace(version::Settings{"abcdef1", "170", "", "", "2m"});
    } else {
      cfg_.update_url = "off";
    }
    EXPECT_FALSE(runUpdates(base::Context::Background(), rec_.logger(), quiet(), cfg_, &clock_));
    EXPECT_EQ(rec_.records().size(), 0u) << rec_.text();
    EXPECT_EQ(clock_.sleeps(), 0);
  }
}

TEST_F(SelfUpdateTest, FailedChecksAreRetriedWithoutShowingTheAddressPassword) {
  cfg_.update_url = "http://quill:s3cr3t-word@127.0.0.1:" + std::to_string(server_->port);
  publish(171, {{"quillbrook", "new agent"}}, {}, makeKey("intruder"));
  const std::string warning = "vérification des mises à jour impossible (nouvel essai plus tard)";
  EXPECT_FALSE(runTask(quiet(), [&] { return rec_.count(warning) >= 2; }));
  EXPECT_EQ(readOrMissing(exe_), "old agent");
  auto warned = rec_.with(warning);
  ASSERT_GE(warned.size(), 2u);
  EXPECT_EQ(warned[0].level, logging::Level::kWarn);
  EXPECT_NE(recorder::attr(warned[0], "adresse").find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(rec_.text().find("s3cr3t-word"), std::string::npos) << rec_.text();
}

TEST_F(SelfUpdateTest, AFailedReplacementKeepsTheOldProgramAndIsRetried) {
  // The manifest lists other bytes than the server sends.
  publish(171, {{"quillbrook", "tampered"}}, {{"quillbrook", "new agent"}});
  const std::string warning = "mise à jour non installée";
  std::atomic<bool> fixed{false};
  // Once two attempts have failed, the server gets the right release.
  bool r = runTask(quiet(), [&] {
    if (!fixed && rec_.count(warning) >= 2) {
      EXPECT_EQ(readOrMissing(exe_), "old agent");
      publish(171, {{"quillbrook", "new agent"}});
      fixed = true;
    }
    return false;
  });
  EXPECT_TRUE(r) << rec_.text();
  EXPECT_TRUE(fixed);
  EXPECT_EQ(readOrMissing(exe_), "new agent");
  auto warned = rec_.with(warning);
  ASSERT_GE(warned.size(), 2u);
  EXPECT_EQ(recorder::attr(warned[0], "version"), "1.2.171");
}

// ---- waitQuiet ---------------------------------------------------------------

struct QuietRun {
  steppingClock clock{false};
  recorder rec;
  int polls = 0;

  bool run(const std::function<base::Duration(int)>& idleAt, const base::Context& ctx) {
    idleProbe idle = [&] { return idleAt(polls++); };
    return waitQuiet(ctx, rec.logger(), idle, &clock);
  }
};

TEST(WaitQuietTest, StopsAfterThirtyQuietSecondsOrSixHours) {
  const struct {
    const char* name;
    std::function<base::Duration(int)> idle;
    bool told;
    int polls;  // calls of the probe
  } cases[] = {
      {"quiet at once", [](int) { return kQuietFor; }, false, 1},
      {"never ran", [](int) { return kNever; }, false, 1},
      {"busy three polls", [](int n) { return n < 3 ? 0s : 31s; }, true, 4},
      {"quiet too short", [](int n) { return n < 5 ? 29s : 30s; }, true, 6},
      // Every 5 seconds for 6 hours, then the deadline stops the wait.
      {"always busy", [](int) { return 0s; }, true, 6 * 3600 / 5 + 1},
  };
  for (const auto& c : cases) {
    QuietRun q;
    base::Time start = q.clock.Now();
    EXPECT_TRUE(q.run(c.idle, base::Context::Background())) << c.name;
    EXPECT_EQ(q.rec.count("relance reportée : envoi en cours"), c.told ? 1u : 0u)
        << c.name << q.rec.text();
    EXPECT_EQ(q.polls, c.polls) << c.name;
    EXPECT_EQ(q.clock.Now().Sub(start), kQuietPoll * (c.polls - 1)) << c.name;
  }
}

TEST(WaitQuietTest, AnEndedContextComesFirst) {
  QuietRun q;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  idleProbe idle = [&, cancel = cancel] {
    if (++q.polls == 3) cancel();
    return base::Duration::zero();
  };
  EXPECT_FALSE(waitQuiet(ctx, q.rec.logger(), idle, &q.clock));
}

}  // namespace
}  // namespace agent
