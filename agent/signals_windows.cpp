// The stop requests of a Windows console program: Ctrl+C becomes SIGINT; Ctrl+Break,
// closing the console, logging off and shutting down become SIGTERM. The system calls
// the handler on a thread of its own, which is the watcher thread here.
#include <windows.h>

#include <csignal>
#include <mutex>

#include "agent/signals.h"

namespace agent {

namespace {

std::mutex watchMu;
std::function<void(int)>* current = nullptr;  // the running watch's callback

BOOL WINAPI onConsoleEvent(DWORD type) {
  int sig = type == CTRL_C_EVENT ? SIGINT : SIGTERM;
  std::lock_guard lock(watchMu);
  if (!current) return FALSE;
  if (*current) (*current)(sig);
  // Handled: the program ends by itself once its tasks have stopped.
  return TRUE;
}

}  // namespace

base::Result<void> blockSignals(std::initializer_list<int>) {
  // No thread of a Windows process is ever interrupted by a signal.
  return {};
}

struct signalWatch::state {
  std::function<void(int)> onSignal;
  bool stopped = false;
};

signalWatch::signalWatch(std::unique_ptr<state> s) : s_(std::move(s)) {}

signalWatch::~signalWatch() {
  Stop();
}

base::Result<std::unique_ptr<signalWatch>> signalWatch::Start(std::function<void(int)> onSignal) {
  auto s = std::make_unique<state>();
  s->onSignal = std::move(onSignal);
  {
    std::lock_guard lock(watchMu);
    current = &s->onSignal;
  }
  if (!SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
    DWORD e = GetLastError();
    std::lock_guard lock(watchMu);
    current = nullptr;
    return base::Fail(base::New("SetConsoleCtrlHandler: Windows error " + std::to_string(e)));
  }
  return std::unique_ptr<signalWatch>(new signalWatch(std::move(s)));
}

void signalWatch::Stop() {
  if (!s_ || s_->stopped) return;
  s_->stopped = true;
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  std::lock_guard lock(watchMu);
  if (current == &s_->onSignal) current = nullptr;
}

}  // namespace agent
