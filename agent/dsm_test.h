// Tests only: an agent's state folder, the DSM front running in the test's process, and
// small scripts standing in for DSM's own programs.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "agent/dsmctl.h"
#include "agent/dsmfront.h"
#include "agent/host/manager.h"
#include "base/context.h"
#include "base/file.h"
#include "base/path.h"
#include "config/config.h"
#include "config/keys.h"
#include "httpserver/server.h"
#include "platform/paths.h"
#include "secrets/store.h"
#include "testutil/testutil.h"

namespace agent::testing {

// The nss_wrapper library that lets a test give accounts and groups of its own to the
// programs it starts (empty when it is not installed).
inline std::string nssWrapper() {
  for (const char* p :
       {"/usr/lib/x86_64-linux-gnu/libnss_wrapper.so",
        "/usr/lib/aarch64-linux-gnu/libnss_wrapper.so", "/usr/lib/libnss_wrapper.so"})
    if (base::Exists(p)) return p;
  return {};
}

// A state folder with its configuration and keys, the agent port free for the front
// (port + 1) and no service installed.
struct dsmAgent {
  base::TempDir dir{"qb-dsm-"};
  platform::Paths p = *platform::Resolve(dir.Join("etat"));
  std::function<base::Result<managerPtr>()> savedFactory = managerFactory;
  int64_t port = 0;

  dsmAgent() {
    managerFactory = newManager;
    EXPECT_TRUE(p.MkdirAll());
    auto cfg = config::LoadOrCreate(p.config);
    // The front takes port + 1 and the console port + 2: both must be free.
    for (int tries = 0; tries < 50; ++tries) {
      int f = testutil::FreePort();
      auto next = httpserver::ListenTCP("127.0.0.1", f + 1);
      if (!next) continue;
      port = f - 1;
      break;
    }
    cfg->port = port;
    cfg->listen_host = "127.0.0.1";
    EXPECT_TRUE(config::LoadOrCreateKeys(*secrets::Default(p), *cfg));
    EXPECT_TRUE(config::Save(p.config, *cfg));
  }
  ~dsmAgent() { managerFactory = savedFactory; }

  config::Config cfg() const { return *config::Load(p.config); }
  void save(const config::Config& c) const { EXPECT_TRUE(config::Save(p.config, c)); }
  std::string folder(std::string_view name) const { return dir.Join(name); }
};

// serveDSM on a thread of the test until the object ends.
class frontRunner {
 public:
  frontRunner(const dsmAgent& a, logging::Logger log = {}) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    const std::string file = base::JoinPath(a.p.state, kDSMFrontFile);
    std::string before;
    if (auto old = base::ReadFile(file)) before = *old;
    thread_ = std::thread([this, ctx = ctx, &a, log] {
      result_ = serveDSM(ctx, a.p, a.cfg(), log, nullptr);
      done_ = true;
    });
    EXPECT_TRUE(testutil::WaitFor([&] {
      auto now = base::ReadFile(file);
      return done_ || (now && *now != before);
    }));
    if (auto info = readDSMFrontInfo(a.p.state)) info_ = *info;
  }
  ~frontRunner() { stop(); }
  base::Result<void> stop() {
    if (thread_.joinable()) {
      cancel_();
      thread_.join();
    }
    return result_;
  }
  const dsmFrontInfo& info() const { return info_; }
  bool done() const { return done_; }

 private:
  base::CancelFunc cancel_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  base::Result<void> result_;
  dsmFrontInfo info_;
};

// DSM's folders and programs, and the home lookup, replaced for one test: volumes are
// <dir>/volume*, homes <dir>/homes/, the account file <dir>/passwd.
struct dsmSysFor {
  dsmSystem saved = dsmSys();
  std::function<std::string(std::string_view)> savedHome = dsmHomeFunc;
  explicit dsmSysFor(const base::TempDir& dir) {
    dsmSys().volumes = dir.Join("volume");
    dsmSys().homes = dir.Join("homes") + "/";
    dsmSys().passwd = dir.Join("passwd");
    dsmSys().acltool = dir.Join("synoacltool");
  }
  ~dsmSysFor() {
    dsmSys() = saved;
    dsmHomeFunc = savedHome;
  }
};

// Where DSM serves the CGI program to the browser.
inline constexpr std::string_view kBase = "/webman/3rdparty/QuillBrook/index.cgi/";

// An executable shell script.
inline void writeScript(const std::string& path, const std::string& body) {
  ASSERT_TRUE(base::WriteFile(path, "#!/bin/sh\n" + body, 0755));
}

}  // namespace agent::testing
