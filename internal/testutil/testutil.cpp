/*
 * Implements the shell, polling, file-time and environment helpers; ScopedEnv saves the variable's
 * value at construction and writes it back in its destructor, which removes the variable when it
 * was unset before.
 */
#include "testutil/testutil.h"

#include "base/file.h"

#include <cstdlib>
#include <thread>

namespace testutil {

RunResult Shell(const std::string& script, const std::string& input) {
  return Run({"sh", "-c", script}, input);
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline, so a condition that comes true during the final sleep still
  // counts.
  return cond();
}

int64_t MtimeNs(const std::string& path) {
  auto t = base::GetFileTimes(path);
  return t ? t->mtime_ns : 0;
}

int64_t AtimeNs(const std::string& path) {
  auto t = base::GetFileTimes(path);
  return t ? t->atime_ns : 0;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  SetEnv(name_, value);
}

ScopedEnv::~ScopedEnv() {
  SetEnv(name_, old_);
}

}  // namespace testutil
