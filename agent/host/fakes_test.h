// Recording fakes of the Windows facilities the host layer drives.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/host/scm.h"
#include "base/clock.h"
#include "platform/registry.h"
#include "platform/syscmd.h"

namespace agent::testing {

// A service manager holding at most the one service. Start and Stop go through
// `pending` queries in the pending state before the service settles.
class fakeSCM final : public scmSystem {
 public:
  base::Result<std::unique_ptr<scmManager>> Connect() override;
  // An installed service settled in state s.
  void installed(int s) {
    exists = true;
    state = target = s;
    left = 0;
  }

  std::vector<std::string> calls;           // every operation, in order
  std::map<std::string, base::Error> fail;  // operation name -> its error
  bool exists = false;
  bool deleted = false;
  scmConfig config;
  int state = kScmStopped;
  uint32_t pid = 0;
  int pending = 2;     // queries answered with the pending state after Start/Stop
  bool stuck = false;  // never leaves a pending state
  std::vector<base::Duration> restarts;
  base::Duration reset{};
  bool non_crash = false;

  // Internals for the fake's handles.
  base::Result<void> op(const std::string& name);
  int target = kScmStopped;
  int left = 0;
};

// Now moves only when a wait sleeps.
class steppingClock final : public base::Clock {
 public:
  base::Time Now() override { return now_; }
  bool Sleep(const base::Context&, base::Duration d) override {
    now_ = now_.Add(d);
    ++sleeps;
    return true;
  }
  int sleeps = 0;

 private:
  base::Time now_ = base::Time::Unix(1700000000);
};

class fakeRegistry final : public platform::Registry {
 public:
  base::Result<std::unique_ptr<platform::RegistryKey>> Open(std::string_view path,
                                                            platform::RegAccess a) override;
  base::Result<std::unique_ptr<platform::RegistryKey>> Create(std::string_view path,
                                                              platform::RegAccess a) override;

  std::map<std::string, std::map<std::string, std::string>> keys;  // path -> values
  std::vector<std::string> calls;
  std::map<std::string, base::Error> fail;  // "open", "create", "get", "set", "delete"
  int open_keys = 0;                        // keys not closed yet
};

class fakeEventSink final : public eventSink {
 public:
  base::Result<void> Report(eventType type, uint32_t id, std::string_view text) override;
  void Close() override { closed = true; }
  struct event {
    eventType type;
    uint32_t id;
    std::string text;
  };
  std::mutex mu;
  std::vector<event> events;
  bool closed = false;
};

class fakeEventSources final : public eventSources {
 public:
  base::Result<void> Install(std::string_view source, std::string_view message_file,
                             uint32_t types) override;
  base::Result<void> Remove(std::string_view source) override;
  base::Result<std::shared_ptr<eventSink>> Open(std::string_view source) override;

  std::set<std::string> sources;
  std::vector<std::string> calls;
  base::Error install_err, open_err;
  std::shared_ptr<fakeEventSink> sink = std::make_shared<fakeEventSink>();
};

// Records each command line; answers from `answer` (success by default).
struct fakeRunner {
  std::vector<std::string> calls;  // name and arguments joined by " | "
  std::function<platform::CmdResult(const std::string& line)> answer;
  platform::Runner runner();
};

}  // namespace agent::testing
