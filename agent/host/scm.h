// The Windows service control manager and event-log registration as the agent drives
// them: small interfaces so that the ordering, waits and idempotence of installing and
// controlling the service are the agent's own code, tested with recording fakes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace agent {

// Service states in the service manager's numbering.
enum scmState : int {
  kScmStopped = 1,
  kScmStartPending = 2,
  kScmStopPending = 3,
  kScmRunning = 4,
  kScmContinuePending = 5,
  kScmPausePending = 6,
  kScmPaused = 7,
};

struct scmQuery {
  int state = kScmStopped;
  uint32_t pid = 0;
};

enum scmStartType : int { kStartAutomatic = 2, kStartManual = 3, kStartDisabled = 4 };
enum scmErrorControl : int { kErrorIgnore = 0, kErrorNormal = 1 };
inline constexpr int kServiceOwnProcess = 0x10;

// A service's configuration; an empty account is LocalSystem.
struct scmConfig {
  int service_type = kServiceOwnProcess;
  int start_type = kStartAutomatic;
  int error_control = kErrorIgnore;
  std::string binary_path;
  std::string account;
  std::string display_name;
  std::string description;
  bool delayed_auto_start = false;
  friend bool operator==(const scmConfig&, const scmConfig&) = default;
};

// An open service; closed when destroyed.
class scmService {
 public:
  virtual ~scmService() = default;
  virtual base::Result<scmQuery> Query() = 0;
  // Starts the service without arguments.
  virtual base::Result<void> Start() = 0;
  // Sends the stop control.
  virtual base::Result<void> Stop() = 0;
  virtual base::Result<scmConfig> Config() = 0;
  virtual base::Result<void> UpdateConfig(const scmConfig& c) = 0;
  // Restart actions with their delays, and the period after which the failure count
  // goes back to zero.
  virtual base::Result<void> SetRecoveryActions(const std::vector<base::Duration>& restarts,
                                                base::Duration reset) = 0;
  // Whether the recovery actions also apply to a stop with a non-zero exit code.
  virtual base::Result<void> SetRecoveryActionsOnNonCrashFailures(bool on) = 0;
  // Marks the service for deletion.
  virtual base::Result<void> Delete() = 0;
};

// A connection to the service manager with full access; closed when destroyed.
class scmManager {
 public:
  virtual ~scmManager() = default;
  virtual base::Result<std::unique_ptr<scmService>> Open(std::string_view name) = 0;
  virtual base::Result<std::unique_ptr<scmService>> Create(std::string_view name,
                                                           const scmConfig& c) = 0;
};

class scmSystem {
 public:
  virtual ~scmSystem() = default;
  virtual base::Result<std::unique_ptr<scmManager>> Connect() = 0;
};

// Event types of the Application log.
enum eventType : uint32_t { kEventError = 1, kEventWarning = 2, kEventInfo = 4 };

// An open event source.
class eventSink {
 public:
  virtual ~eventSink() = default;
  virtual base::Result<void> Report(eventType type, uint32_t id, std::string_view text) = 0;
  virtual void Close() = 0;
};

// Event sources of the Application log.
class eventSources {
 public:
  virtual ~eventSources() = default;
  // Registers a source with its message file (stored as an expandable text) and the
  // event types it writes; an already registered source fails with a text containing
  // "exists".
  virtual base::Result<void> Install(std::string_view source, std::string_view message_file,
                                     uint32_t types) = 0;
  virtual base::Result<void> Remove(std::string_view source) = 0;
  virtual base::Result<std::shared_ptr<eventSink>> Open(std::string_view source) = 0;
};

}  // namespace agent
