// Running inside the Windows service manager: the control loop that reports the
// service's states, runs the agent function in one task, stops it on request and ends
// with an exit code that makes the service manager restart the agent after a failure.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/host/scm.h"
#include "base/context.h"
#include "base/error.h"
#include "logging/logging.h"

namespace agent {

// Control requests, in the service manager's numbering.
enum svcCmd : uint32_t {
  kCmdStop = 1,
  kCmdPause = 2,
  kCmdContinue = 3,
  kCmdInterrogate = 4,
  kCmdShutdown = 5,
};
// Controls a running service accepts.
enum svcAccept : uint32_t { kAcceptStop = 1, kAcceptShutdown = 4 };

// A status report to the service manager.
struct svcReport {
  int state = 0;  // scmState
  uint32_t accepts = 0;
  friend bool operator==(const svcReport&, const svcReport&) = default;
};

struct svcRequest {
  uint32_t cmd = 0;
  svcReport current;  // the status the service manager last got
};

// A first-in first-out queue between the dispatcher's thread and the control loop.
template <class T>
class svcQueue {
 public:
  void Push(T v) {
    {
      std::lock_guard lock(mu_);
      q_.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  // The next value; nullopt when ctx ends first (values already queued come first).
  std::optional<T> Pop(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    if (!ctx.Wait(cv_, lock, [&] { return !q_.empty(); })) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> q_;
};

// The agent function: runs the agent until the context ends, gives its final result.
using agentFunc = std::function<base::Result<void>(const base::Context&)>;

// What the control loop does at each service start besides running the agent.
struct handlerDeps {
  scmSystem* scm = nullptr;  // for the failure-actions flag
  std::function<void(std::string_view)> updateUninstallVersion;
  std::function<base::Result<void>(std::string_view)> setTrayAutostart;
  std::string exe;     // the program's own path; empty when unknown
  std::string commit;  // the build's commit, shown as the installed version
};

struct winHandler {
  agentFunc run;
  logging::Logger log;
  base::Error err;  // the agent function's result once it has ended
  handlerDeps deps;

  struct exitStatus {
    bool service_specific = false;
    uint32_t code = 0;
  };
  // The control loop, called on the dispatcher's thread. Never returns before the
  // agent function has ended.
  exitStatus Execute(const std::vector<std::string>& args, svcQueue<svcRequest>& requests,
                     svcQueue<svcReport>& changes);
};

// The service dispatcher: whether the service manager started this process, and
// running a handler under it until the service is reported stopped.
class serviceDispatcher {
 public:
  virtual ~serviceDispatcher() = default;
  virtual base::Result<bool> IsWindowsService() = 0;
  virtual base::Result<void> Run(std::string_view name, winHandler& h) = 0;
};

struct osServiceResult {
  bool handled = false;  // false: not started by the service manager, run directly
  base::Error err;       // the dispatcher's error, else the agent function's result
};

osServiceResult runAsOSService(const agentFunc& fn, const logging::Logger& log,
                               serviceDispatcher& dispatcher, handlerDeps deps);
// On this system: under the Windows service manager, the control loop; elsewhere
// false at once.
osServiceResult runAsOSService(const agentFunc& fn, const logging::Logger& log);

}  // namespace agent
