// Child-process start settings shared by every place that runs a program. A child
// starts with no blocked signal and every signal at its default action, whatever the
// parent blocked or ignored for itself (the agent blocks SIGINT/SIGTERM for its watcher).
#pragma once

#include <string>

#ifndef _WIN32
#include <spawn.h>
#endif

namespace base {

#ifndef _WIN32
class SpawnAttr {
 public:
  SpawnAttr();
  ~SpawnAttr();
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// posix_spawn file actions, destroyed with the object.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&fa_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&fa_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};
#endif

// Reads a child's standard output and error to their ends at once, so neither pipe
// fills while the other is waited on. Closes both descriptors.
void DrainPipes(int out_fd, int err_fd, std::string& out, std::string& err);

}  // namespace base
