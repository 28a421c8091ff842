// Every change of "agent.json" loads the whole record, edits it and saves it whole.
// Two of those at once (the tray and the console in the agent, a command beside it)
// would each save their own copy and lose the other's change, so each one holds this
// lock from its load to its save: a mutex within the process and flock on
// "agent.json.lock" beside the file between processes.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace config {

inline constexpr std::string_view kLockFileName = "agent.json.lock";

// Held until destroyed. A thread that already holds the lock of a folder may take it
// again (a change that calls another changing helper); only the outermost hold locks
// and unlocks the file. The kernel drops the file lock when the process dies, so a
// killed writer never leaves the file locked.
class ChangeLock {
 public:
  ChangeLock(ChangeLock&&) noexcept = default;
  ChangeLock& operator=(ChangeLock&&) noexcept = default;
  ~ChangeLock();

  struct Entry;

 private:
  friend base::Result<ChangeLock> LockChanges(std::string_view folder);
  explicit ChangeLock(std::shared_ptr<Entry> e) : e_(std::move(e)) {}
  std::shared_ptr<Entry> e_;
};

// Takes the change lock of the configuration folder (created 0700 when missing).
base::Result<ChangeLock> LockChanges(std::string_view folder);

// Under the lock: loads "agent.json", lets edit change the record and saves it when
// edit asks for it (true). edit's error is returned and nothing is saved.
base::Result<Config> Change(std::string_view folder,
                            const std::function<base::Result<bool>(Config&)>& edit);

}  // namespace config
