// A stand-in for the agent under the Windows service manager, for the host tests: it
// runs the service control loop with an agent function that writes what happened into
// a folder named on its command line.
//   svc_probe <folder> [fail]   ("fail": the agent function ends by itself with an error)
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "agent/host/eventlog.h"
#include "agent/host/service.h"
#include "base/file.h"
#include "base/path.h"
#include "base/win.h"
#include "logging/logging.h"

namespace {

void note(const std::string& dir, std::string_view name, std::string_view text) {
  (void)base::WriteFileAtomic(base::JoinPath(dir, name), text);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const std::string dir = base::Narrow(argv[1]);
  const bool fail = argc > 2 && std::wstring_view(argv[2]) == L"fail";
  agent::osLog ev = agent::osLogHandler();
  note(dir, "eventlog", ev.handler ? "open" : "none");
  logging::Logger log = ev.handler ? logging::Logger(ev.handler) : logging::Logger();
  auto r = agent::runAsOSService(
      [&](const base::Context& ctx) -> base::Result<void> {
        note(dir, "running", std::to_string(GetCurrentProcessId()));
        if (ev.handler) {
          logging::Record rec;
          rec.level = logging::Level::kWarn;
          rec.message = "sonde du journal";
          note(dir, "reported", ev.handler->Handle(rec) ? "ok" : "failed");
        }
        if (fail) {
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          return base::Fail(base::New("the probe gave up"));
        }
        while (!ctx.Err())
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A slow clean-up: the stop stays pending meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return base::Fail(base::New("cancelled"));
      },
      log);
  note(dir, "ended", std::string(r.handled ? "handled " : "direct ") + (r.err ? r.err.text() : ""));
  if (ev.close) ev.close();
  return r.handled ? 0 : 3;
}
