// Test program (Windows): the two ends of the per-user channel as the tray test under
// Wine drives them. Under Wine no process runs as the system account, so the shipped
// tray (which talks only to a server of that account) never trusts a test's server;
// this program runs the real tray on the real shell against a pipe of the test's
// choosing without that one check, and a real per-user server for it.
//   traypipe_probe serve STATE_DIR PIPE STOP_FILE
//     Serves the per-user channel on PIPE for the agent in STATE_DIR, whose main profile
//     this account owns (made when missing), until STOP_FILE exists.
//   traypipe_probe tray PIPE
//     The tray against PIPE, refreshing every second.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/adminchan.h"
#include "agent/host/accounts.h"
#include "agent/tray.h"
#include "agent/userpipe.h"
#include "base/file.h"
#include "base/io.h"
#include "config/config.h"
#include "platform/paths.h"

namespace {

int usage() {
  base::Stderr().Write(
      "usage: traypipe_probe serve STATE_DIR PIPE STOP_FILE | traypipe_probe tray PIPE\n");
  return 2;
}

int failed(std::string_view what, const base::Error& e) {
  base::Stderr().Write("traypipe_probe: " + std::string(what) + ": " + e.text() + "\n");
  return 1;
}

int serve(const std::string& dir, const std::string& pipe, const std::string& stopFile) {
  auto p = platform::Resolve(dir);
  if (!p) return failed("dossier", p.error());
  if (auto made = p->MkdirAll(); !made) return failed("dossier", made.error());
  auto sid = agent::SystemAccounts().CurrentUserSID();
  if (!sid) return failed("compte", sid.error());
  auto cfg = config::LoadOrCreate(p->config);
  if (!cfg) return failed("configuration", cfg.error());
  cfg->target_user_sid = *sid;
  if (auto saved = config::Save(p->config, *cfg); !saved) {
    return failed("configuration", saved.error());
  }
  auto transport = agent::namedPipeTransport(pipe, std::string(agent::kUserPipeSDDL));
  agent::trayLog tl = agent::trayLogger(base::Stderr(), "");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread watch([&, c = ctx, cancel = cancel] {
    while (!base::Exists(stopFile) && c.SleepFor(std::chrono::milliseconds(100))) {
    }
    cancel();
  });
  base::Stdout().Write("serving\n");
  auto served = agent::serveUserOn(ctx, *transport, *p, tl.log, {});
  cancel();
  watch.join();
  if (!served) return failed("canal", served.error());
  return 0;
}

int tray(const std::string& pipe) {
  agent::trayHost host = agent::systemTrayHost();
  host.transport = agent::namedPipeTransport(pipe, std::string(agent::kUserPipeSDDL));
  host.tick = std::chrono::seconds(1);
  return agent::cmdTrayWith(std::move(host), {}, base::Stdout(), base::Stderr());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.size() == 4 && args[0] == "serve") return serve(args[1], args[2], args[3]);
  if (args.size() == 2 && args[0] == "tray") return tray(args[1]);
  return usage();
}
