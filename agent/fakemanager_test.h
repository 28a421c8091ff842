// A service manager that records what the commands ask of it, for the command tests.
#pragma once

#include <string>
#include <vector>

#include "agent/host/manager.h"

namespace agent::testing {

class fakeManager final : public manager {
 public:
  // With no change by the test, Status reports that the service is not installed.
  base::Result<svcStatus> status = svcStatus{platform::kSvcNotInstalled};
  // A default Error counts as none, so Start, Stop and Uninstall succeed unless the test sets one.
  base::Error stopErr, startErr, uninstallErr;
  installResult installed;
  // Operation names in call order, so tests can check a sequence such as stop before uninstall.
  std::vector<std::string> calls;
  std::vector<installSpec> specs;

  installResult Install(const installSpec& spec) override {
    calls.push_back("install");
    specs.push_back(spec);
    return installed;
  }
  base::Result<void> Start() override {
    calls.push_back("start");
    if (startErr) return base::Fail(startErr);
    return {};
  }
  base::Result<svcStatus> Status() override {
    calls.push_back("status");
    return status;
  }
  base::Result<void> Stop() override {
    calls.push_back("stop");
    if (stopErr) return base::Fail(stopErr);
    return {};
  }
  base::Result<void> Uninstall() override {
    calls.push_back("uninstall");
    if (uninstallErr) return base::Fail(uninstallErr);
    return {};
  }
};

// Puts a manager in managerFactory for the scope.
class scopedManager {
 public:
  // The current factory is saved before it is replaced, so that the destructor can put it back.
  explicit scopedManager(managerPtr m) : saved_(managerFactory) {
    // The lambda holds its own copy of the shared pointer, so the manager lives as long as the
    // factory does, and every call returns that same manager.
    managerFactory = [m]() -> base::Result<managerPtr> { return m; };
  }
  ~scopedManager() { managerFactory = saved_; }
  // With copying deleted, the saved factory is restored exactly once, by the one owner.
  scopedManager(const scopedManager&) = delete;
  scopedManager& operator=(const scopedManager&) = delete;

 private:
  std::function<base::Result<managerPtr>()> saved_;
};

}  // namespace agent::testing
