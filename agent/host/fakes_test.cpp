// The recording fakes.
#include "agent/host/fakes_test.h"

#include "base/strings.h"
#include "platform/winerror.h"

namespace agent::testing {

namespace {

// Each handle reads and writes the shared fakeSCM state through m_, so handles opened separately
// see the same service.
class fakeService final : public scmService {
 public:
  explicit fakeService(fakeSCM* m) : m_(m) {}
  // The destructor logs "close service", so tests can check that each handle was released.
  ~fakeService() override { m_->calls.push_back("close service"); }

  // op records the call and returns any configured failure before the state moves.
  base::Result<scmQuery> Query() override {
    QB_RETURN_IF_ERROR(m_->op("query"));
    // Counts down the pending answers: with pending 2 after Start, the first two queries answer
    // kScmStartPending and the third settles on kScmRunning; stuck keeps the current state
    // forever.
    if (m_->left > 0 && !m_->stuck) {
      --m_->left;
    } else if (!m_->stuck) {
      m_->state = m_->target;
    }
    // The pid is reported only while the service is not stopped.
    return scmQuery{m_->state, m_->state == kScmStopped ? 0u : m_->pid};
  }
  base::Result<void> Start() override {
    QB_RETURN_IF_ERROR(m_->op("start"));
    m_->state = kScmStartPending;
    m_->target = kScmRunning;
    // Start restarts the countdown from pending and aims at running; Stop below does the same
    // toward stopped.
    m_->left = m_->pending;
    return {};
  }
  base::Result<void> Stop() override {
    QB_RETURN_IF_ERROR(m_->op("stop"));
    // As Windows: a service starting or stopping accepts no stop control.
    if (m_->state == kScmStartPending || m_->state == kScmStopPending) {
      return base::Fail(base::New("the service cannot accept the control now"));
    }
    m_->state = kScmStopPending;
    m_->target = kScmStopped;
    m_->left = m_->pending;
    return {};
  }
  base::Result<scmConfig> Config() override {
    QB_RETURN_IF_ERROR(m_->op("config"));
    return m_->config;
  }
  base::Result<void> UpdateConfig(const scmConfig& c) override {
    QB_RETURN_IF_ERROR(m_->op("update config"));
    m_->config = c;
    return {};
  }
  base::Result<void> SetRecoveryActions(const std::vector<base::Duration>& restarts,
                                        base::Duration reset) override {
    QB_RETURN_IF_ERROR(m_->op("recovery"));
    m_->restarts = restarts;
    m_->reset = reset;
    return {};
  }
  base::Result<void> SetRecoveryActionsOnNonCrashFailures(bool on) override {
    QB_RETURN_IF_ERROR(m_->op("non-crash flag"));
    m_->non_crash = on;
    return {};
  }
  base::Result<void> Delete() override {
    QB_RETURN_IF_ERROR(m_->op("delete"));
    m_->deleted = true;
    return {};
  }

 private:
  fakeSCM* m_;
};

class fakeConn final : public scmManager {
 public:
  explicit fakeConn(fakeSCM* m) : m_(m) {}
  // Logs "disconnect" when the manager connection is released.
  ~fakeConn() override { m_->calls.push_back("disconnect"); }
  base::Result<std::unique_ptr<scmService>> Open(std::string_view name) override {
    QB_RETURN_IF_ERROR(m_->op("open " + std::string(name)));
    // Open fails while exists is false or after Delete.
    if (!m_->exists || m_->deleted) return base::Fail(base::New("service does not exist"));
    return std::unique_ptr<scmService>(std::make_unique<fakeService>(m_));
  }
  base::Result<std::unique_ptr<scmService>> Create(std::string_view name,
                                                   const scmConfig& c) override {
    // Unless failed by name, Create leaves the service installed and stopped with the given
    // config.
    QB_RETURN_IF_ERROR(m_->op("create " + std::string(name)));
    m_->exists = true;
    m_->config = c;
    m_->state = kScmStopped;
    m_->target = kScmStopped;
    return std::unique_ptr<scmService>(std::make_unique<fakeService>(m_));
  }

 private:
  fakeSCM* m_;
};

class fakeKey final : public platform::RegistryKey {
 public:
  // open_keys counts live keys: raised here, lowered and logged as "close" in the destructor.
  fakeKey(fakeRegistry* r, std::string path) : r_(r), path_(std::move(path)) { ++r_->open_keys; }
  ~fakeKey() override {
    --r_->open_keys;
    r_->calls.push_back("close");
  }
  base::Result<std::string> GetString(std::string_view name) override {
    r_->calls.push_back("get " + std::string(name));
    // A "get" failure configured in fail is returned before the stored values are consulted.
    if (auto it = r_->fail.find("get"); it != r_->fail.end()) return base::Fail(it->second);
    auto& vals = r_->keys[path_];
    auto it = vals.find(std::string(name));
    // An absent value returns the Windows file-not-found error, the code removeTrayAutostart
    // treats as already absent.
    if (it == vals.end()) return base::Fail(platform::WinError(platform::kErrorFileNotFound));
    return it->second;
  }
  base::Result<void> SetString(std::string_view name, std::string_view value) override {
    r_->calls.push_back("set " + std::string(name) + "=" + std::string(value));
    if (auto it = r_->fail.find("set"); it != r_->fail.end()) return base::Fail(it->second);
    r_->keys[path_][std::string(name)] = std::string(value);
    return {};
  }
  base::Result<void> DeleteValue(std::string_view name) override {
    r_->calls.push_back("delete " + std::string(name));
    if (auto it = r_->fail.find("delete"); it != r_->fail.end()) return base::Fail(it->second);
    // Deleting an absent value gives the same file-not-found error.
    if (r_->keys[path_].erase(std::string(name)) == 0)
      return base::Fail(platform::WinError(platform::kErrorFileNotFound));
    return {};
  }

 private:
  fakeRegistry* r_;
  std::string path_;
};

}  // namespace

base::Result<void> fakeSCM::op(const std::string& name) {
  calls.push_back(name);
  // The call is recorded before the failure check, so failed operations appear in calls too.
  if (auto it = fail.find(name); it != fail.end()) return base::Fail(it->second);
  return {};
}

base::Result<std::unique_ptr<scmManager>> fakeSCM::Connect() {
  QB_RETURN_IF_ERROR(op("connect"));
  // Each connection wraps this same fakeSCM, so the state survives across connections.
  return std::unique_ptr<scmManager>(std::make_unique<fakeConn>(this));
}

base::Result<std::unique_ptr<platform::RegistryKey>> fakeRegistry::Open(std::string_view path,
                                                                        platform::RegAccess) {
  calls.push_back("open " + std::string(path));
  if (auto it = fail.find("open"); it != fail.end()) return base::Fail(it->second);
  // Open never creates a path: a path missing from keys fails with file-not-found.
  if (!keys.contains(std::string(path)))
    return base::Fail(platform::WinError(platform::kErrorFileNotFound));
  return std::unique_ptr<platform::RegistryKey>(std::make_unique<fakeKey>(this, std::string(path)));
}

base::Result<std::unique_ptr<platform::RegistryKey>> fakeRegistry::Create(std::string_view path,
                                                                          platform::RegAccess) {
  calls.push_back("create " + std::string(path));
  if (auto it = fail.find("create"); it != fail.end()) return base::Fail(it->second);
  // operator[] inserts an empty key for a new path and leaves the values of an existing one alone.
  keys[std::string(path)];
  return std::unique_ptr<platform::RegistryKey>(std::make_unique<fakeKey>(this, std::string(path)));
}

base::Result<void> fakeEventSink::Report(eventType type, uint32_t id, std::string_view text) {
  std::lock_guard lock(mu);
  // Events are kept in arrival order, appended under mu.
  events.push_back({type, id, std::string(text)});
  return {};
}

base::Result<void> fakeEventSources::Install(std::string_view source, std::string_view message_file,
                                             uint32_t types) {
  calls.push_back("install " + std::string(source) + " " + std::string(message_file) + " " +
                  std::to_string(types));
  if (install_err) return base::Fail(install_err);
  // A second install of the same source fails, because set::insert reports it already present.
  if (!sources.insert(std::string(source)).second)
    return base::Fail(base::New("registry key already exists"));
  return {};
}

base::Result<void> fakeEventSources::Remove(std::string_view source) {
  calls.push_back("remove " + std::string(source));
  // Removing an unknown source is an error.
  if (sources.erase(std::string(source)) == 0) return base::Fail(base::New("no such source"));
  return {};
}

base::Result<std::shared_ptr<eventSink>> fakeEventSources::Open(std::string_view source) {
  calls.push_back("open " + std::string(source));
  if (open_err) return base::Fail(open_err);
  // Every open returns the same shared sink, so a test can read the events written through a
  // handler built on it.
  return std::shared_ptr<eventSink>(sink);
}

platform::Runner fakeRunner::runner() {
  // The lambda captures this, so the fakeRunner must outlive the returned runner.
  return [this](std::string_view name, const std::vector<std::string>& args) {
    std::string line(name);
    for (const auto& a : args)
      line += " | " + a;
    calls.push_back(line);
    // With no answer set, every command gets a default-constructed CmdResult.
    if (answer) return answer(line);
    return platform::CmdResult{};
  };
}

}  // namespace agent::testing
