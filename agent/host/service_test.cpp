// The service control loop under a fake dispatcher.
#include "agent/host/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/host/fakes_test.h"
#include "testutil/testutil.h"

namespace agent {
namespace {

using testing::fakeSCM;

// Log records kept for inspection.
class recordingHandler final : public logging::Handler {
 public:
  // Every handler made through WithAttrs or WithGroup shares this one store, so records logged
  // through any derived logger land in the same list; the mutex guards pushes from whichever
  // thread logs.
  struct shared {
    std::mutex mu;
    std::vector<logging::Record> records;
  };
  explicit recordingHandler(std::shared_ptr<shared> s) : s_(std::move(s)) {}
  // Every level is accepted, so the warnings Execute logs reach the records the tests inspect.
  bool Enabled(logging::Level) const override { return true; }
  base::Result<void> Handle(const logging::Record& r) const override {
    std::lock_guard lock(s_->mu);
    s_->records.push_back(r);
    return {};
  }
  // The given attributes are not kept; the returned handler writes into the same shared store as
  // this one.
  logging::HandlerPtr WithAttrs(std::vector<logging::Attr>) const override {
    return std::make_shared<recordingHandler>(s_);
  }
  logging::HandlerPtr WithGroup(std::string) const override {
    return std::make_shared<recordingHandler>(s_);
  }

 private:
  std::shared_ptr<shared> s_;
};

// One service run: the control loop on its own thread, as the dispatcher runs it.
struct serviceRun {
  // Marked installed and running in the constructor; h.deps.scm points here, so the recovery-flag
  // call Execute makes at start is recorded as non_crash.
  fakeSCM scm;
  std::shared_ptr<recordingHandler::shared> logs = std::make_shared<recordingHandler::shared>();
  svcQueue<svcRequest> requests;
  svcQueue<svcReport> changes;
  std::vector<std::string> uninstall_versions;
  std::vector<std::string> tray_paths;
  base::Error tray_err;
  // The lambdas set in the constructor capture this, so the start steps write into this object's
  // uninstall_versions and tray_paths.
  winHandler h;
  // Written by the loop thread when Execute returns; read only after join.
  winHandler::exitStatus status;
  std::thread loop;

  explicit serviceRun(agentFunc fn) {
    scm.installed(kScmRunning);
    h.run = std::move(fn);
    h.log = logging::Logger(std::make_shared<recordingHandler>(logs));
    h.deps.scm = &scm;
    h.deps.updateUninstallVersion = [this](std::string_view v) {
      uninstall_versions.emplace_back(v);
    };
    h.deps.setTrayAutostart = [this](std::string_view p) -> base::Result<void> {
      tray_paths.emplace_back(p);
      // Setting tray_err before start makes the tray step fail after recording its path, which
      // sends Execute into its warning branch.
      if (tray_err) return base::Fail(tray_err);
      return {};
    };
    // A non-empty path, because Execute skips the tray step entirely when exe is empty.
    h.deps.exe = "C:\\QB\\quillbrook.exe";
    h.deps.commit = "abc1234";
  }
  // Execute blocks until the agent function ends, so it needs its own thread while the test feeds
  // requests and reads reports.
  void start() {
    loop = std::thread([this] { status = h.Execute({"QuillBrook"}, requests, changes); });
  }
  svcReport next() {
    // The 30-second limit turns a missing report into a test failure instead of a hang: Pop gives
    // nullopt, and the empty svcReport from value_or fails the comparison.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto r = changes.Pop(ctx);
    EXPECT_TRUE(r.has_value()) << "no status report";
    return r.value_or(svcReport{});
  }
  // The joinable check lets a test join explicitly and the destructor join again without harm.
  void join() {
    if (loop.joinable()) loop.join();
  }
  // Joining here keeps a still-joinable std::thread from being destroyed, which would terminate
  // the process.
  ~serviceRun() { join(); }
};

// The reports in the order Execute pushes them: start pending, running, then stop pending on a
// requested stop.
const svcReport kStartPending{kScmStartPending, 0};
const svcReport kRunningReport{kScmRunning, kAcceptStop | kAcceptShutdown};
const svcReport kStopPending{kScmStopPending, 0};

// Runs until cancelled, then gives `on_cancel`.
agentFunc untilCancelled(base::Error on_cancel, std::atomic<bool>* ended = nullptr) {
  return [on_cancel, ended](const base::Context& ctx) -> base::Result<void> {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true and nothing notifies this local cv, so Wait returns only once
    // ctx ends.
    ctx.Wait(cv, lock, [] { return false; });
    // Set after the cancellation wait, so a true value after join shows the agent's clean-up
    // finished before Execute returned.
    if (ended) *ended = true;
    if (on_cancel) return base::Fail(on_cancel);
    return {};
  };
}

TEST(ServiceLoopTest, StopAndShutdownEndCleanly) {
  for (uint32_t cmd : {kCmdStop, kCmdShutdown}) {
    SCOPED_TRACE(cmd);
    // Even an agent that gives an error on cancellation ends a requested stop with 0.
    std::atomic<bool> ended = false;
    const base::Error cancelled = base::New("agent: arrêté");
    serviceRun run(untilCancelled(cancelled, &ended));
    run.start();
    EXPECT_EQ(run.next(), kStartPending);
    EXPECT_EQ(run.next(), kRunningReport);
    // Stop and Shutdown ignore the carried report; only Interrogate echoes it.
    run.requests.Push({cmd, kRunningReport});
    EXPECT_EQ(run.next(), kStopPending);
    run.join();
    EXPECT_TRUE(ended);  // the agent's clean-up ran before the loop returned
    EXPECT_FALSE(run.status.service_specific);
    EXPECT_EQ(run.status.code, 0u);
    // The loop's exit code is 0, yet h.err still holds the agent's error for the caller.
    EXPECT_EQ(run.h.err, cancelled);
    EXPECT_TRUE(run.scm.non_crash);
    EXPECT_EQ(run.uninstall_versions, std::vector<std::string>{"abc1234"});
    EXPECT_EQ(run.tray_paths, std::vector<std::string>{"C:\\QB\\quillbrook.exe"});
    EXPECT_TRUE(run.logs->records.empty());
  }
}

TEST(ServiceLoopTest, AgentEndingByItself) {
  struct Case {
    std::string name;
    base::Error err;
    bool want_specific;
    uint32_t want_code;
  } cases[] = {
      {"error", base::New("mise à jour installée"), true, 1},
      {"success", nullptr, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This agent returns at once, so `finished` ends and Pop gives nullopt without any request
    // being sent.
    serviceRun run([&](const base::Context&) -> base::Result<void> {
      if (c.err) return base::Fail(c.err);
      return {};
    });
    run.start();
    // Reports can be read after join because the changes queue keeps every value pushed into it.
    run.join();
    EXPECT_EQ(run.status.service_specific, c.want_specific);
    EXPECT_EQ(run.status.code, c.want_code);
    EXPECT_EQ(run.h.err, c.err);
    // Running straight to stopped: no stop-pending report.
    EXPECT_EQ(run.next(), kStartPending);
    EXPECT_EQ(run.next(), kRunningReport);
    // Pop returns queued values before checking its context, so nullopt from an already-cancelled
    // context proves no third report was queued.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    EXPECT_FALSE(run.changes.Pop(ctx).has_value());
  }
}

TEST(ServiceLoopTest, InterrogateAndOtherControlsKeepRunning) {
  serviceRun run(untilCancelled(nullptr));
  run.start();
  EXPECT_EQ(run.next(), kStartPending);
  EXPECT_EQ(run.next(), kRunningReport);
  // 5 is kAcceptStop | kAcceptShutdown (1 | 4); the test checks that Interrogate pushes
  // req->current exactly as it was given.
  const svcReport carried{kScmRunning, 5};
  // Pause pushes nothing, so the next report must be the one from Interrogate.
  run.requests.Push({kCmdPause, kRunningReport});
  run.requests.Push({kCmdInterrogate, carried});
  EXPECT_EQ(run.next(), carried);
  run.requests.Push({kCmdStop, kRunningReport});
  EXPECT_EQ(run.next(), kStopPending);
  run.join();
  EXPECT_EQ(run.status.code, 0u);
  // untilCancelled(nullptr) returns success, so err stays empty.
  EXPECT_FALSE(run.h.err);
}

TEST(ServiceLoopTest, StartStepFailuresAreWarnings) {
  serviceRun run([](const base::Context&) -> base::Result<void> { return {}; });
  run.scm.fail["non-crash flag"] = base::New("access denied");
  run.tray_err = base::New("registry denied");
  run.start();
  run.join();
  // Exactly two warnings, in the order Execute runs its start steps: the recovery flag first, then
  // the tray entry.
  ASSERT_EQ(run.logs->records.size(), 2u);
  EXPECT_EQ(run.logs->records[0].level, logging::Level::kWarn);
  EXPECT_EQ(run.logs->records[0].message, "reprise sur échec non configurée");
  ASSERT_EQ(run.logs->records[0].attrs.size(), 1u);
  EXPECT_EQ(run.logs->records[0].attrs[0].key, "erreur");
  // The attribute carries the error itself, not its text.
  EXPECT_EQ(run.logs->records[0].attrs[0].value.error().text(), "access denied");
  EXPECT_EQ(run.logs->records[1].message,
            "lancement de l'icône à l'ouverture de session non inscrit");
  EXPECT_EQ(run.status.code, 0u);

  // Without a known program path the logon value is left alone.
  serviceRun nopath([](const base::Context&) -> base::Result<void> { return {}; });
  // With exe empty, Execute never calls setTrayAutostart, so no path is recorded.
  nopath.h.deps.exe.clear();
  nopath.start();
  nopath.join();
  EXPECT_TRUE(nopath.tray_paths.empty());
}

// Records each call, can fail either step, and runs Execute on the caller's thread with fresh
// queues, as the real dispatcher does under the service manager.
class fakeDispatcher final : public serviceDispatcher {
 public:
  base::Result<bool> IsWindowsService() override {
    calls.push_back("is service");
    if (is_err) return base::Fail(is_err);
    return is_service;
  }
  base::Result<void> Run(std::string_view name, winHandler& h) override {
    calls.push_back("run " + std::string(name));
    if (run_err) return base::Fail(run_err);
    svcQueue<svcRequest> requests;
    svcQueue<svcReport> changes;
    // No request is ever pushed, so Execute returns only when the agent function ends by itself.
    last = h.Execute({std::string(name)}, requests, changes);
    return {};
  }
  bool is_service = true;
  base::Error is_err, run_err;
  std::vector<std::string> calls;
  winHandler::exitStatus last;
};

TEST(ServiceLoopTest, RunAsOSService) {
  int ran = 0;
  const base::Error agent_err = base::New("agent: redémarrage demandé");
  agentFunc fn = [&](const base::Context&) -> base::Result<void> {
    ++ran;
    return base::Fail(agent_err);
  };
  {
    fakeDispatcher d;  // a console process: nothing is called
    d.is_service = false;
    auto r = runAsOSService(fn, logging::Logger(), d, {});
    EXPECT_FALSE(r.handled);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(d.calls, std::vector<std::string>{"is service"});
    // A failing check is treated like "not a service": handled stays false and the agent is not
    // run.
    d.is_err = base::New("no token");
    EXPECT_FALSE(runAsOSService(fn, logging::Logger(), d, {}).handled);
    EXPECT_EQ(ran, 0);
  }
  {
    fakeDispatcher d;
    auto r = runAsOSService(fn, logging::Logger(), d, {});
    EXPECT_TRUE(r.handled);
    EXPECT_EQ(r.err, agent_err);
    // The agent's error makes Execute end with service-specific code 1.
    EXPECT_EQ(d.last.code, 1u);
    EXPECT_TRUE(d.last.service_specific);
    EXPECT_EQ(d.calls, (std::vector<std::string>{"is service", "run QuillBrook"}));
  }
  {
    fakeDispatcher d;
    // Run fails before Execute, so the dispatcher's error is returned with handled still true.
    d.run_err = base::New("dispatcher failed");
    auto r = runAsOSService(fn, logging::Logger(), d, {});
    EXPECT_TRUE(r.handled);
    EXPECT_EQ(r.err, d.run_err);
  }
  // This process was not started by a service manager.
  ran = 0;
  // The real entry point: this test process was not started by a service manager, so the agent
  // function must not run.
  auto r = runAsOSService(fn, logging::Logger());
  EXPECT_FALSE(r.handled);
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace agent
