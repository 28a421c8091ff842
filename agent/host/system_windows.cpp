// The Windows service manager, the Application event log, the service dispatcher and
// folder access lists, each a thin layer over the Win32 calls: every rule about what
// to call when lives in the portable code above these interfaces.
#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/host/system.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/win.h"
#include "platform/winerror.h"
#include "platform/winsid.h"

namespace agent {

namespace {

// Reads the calling thread's last Win32 error, so it has to run right after the failing call,
// before any other call can overwrite that value; every failure path below calls it straight away.
base::Error lastError() {
  return platform::WinError(static_cast<uint32_t>(GetLastError()));
}

// For calls that return their error code, such as the registry and security-information functions,
// rather than setting the thread's last error.
base::Error codeError(DWORD code) {
  return platform::WinError(static_cast<uint32_t>(code));
}

// ---- the service manager -----------------------------------------------------------

class scHandle {
 public:
  // Takes ownership of one service manager handle; a null handle is accepted and never closed.
  explicit scHandle(SC_HANDLE h) : h_(h) {}
  // Copying is deleted because two owners would close the same handle twice.
  scHandle(const scHandle&) = delete;
  scHandle& operator=(const scHandle&) = delete;
  ~scHandle() {
    if (h_) CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

// nullptr for an empty text: the service manager's "unchanged" or "none".
const wchar_t* optional(const std::wstring& w) {
  // The returned pointer points into w, so callers keep their wide strings in named locals until
  // the Win32 call returns.
  return w.empty() ? nullptr : w.c_str();
}

// An empty text still reaches the service manager as an empty string, not nullptr, which clears
// the description; Create skips this call for an empty description, while UpdateConfig always
// makes it.
base::Result<void> setDescription(SC_HANDLE h, std::string_view text) {
  std::wstring w = base::Widen(text);
  SERVICE_DESCRIPTIONW d{w.data()};
  if (!ChangeServiceConfig2W(h, SERVICE_CONFIG_DESCRIPTION, &d)) return base::Fail(lastError());
  return {};
}

// A setting this service manager does not know (ERROR_INVALID_LEVEL): every Windows
// since Vista knows the ones the agent sets, other service managers (Wine's) lack some.
// What the setting refines then simply does not happen; the rest of the installation
// stands.
bool unknownSetting() {
  // Reads the same last error that lastError reads next, so both must follow the failed
  // ChangeServiceConfig2W with no other Win32 call between them.
  return GetLastError() == ERROR_INVALID_LEVEL;
}

base::Result<void> setDelayedStart(SC_HANDLE h, bool on) {
  // TRUE turns delayed automatic start on, FALSE turns it off; the setting only matters for a
  // service whose start type is automatic.
  SERVICE_DELAYED_AUTO_START_INFO d{on ? TRUE : FALSE};
  // Without delayed start the automatic start happens earlier at boot, that is all.
  if (!ChangeServiceConfig2W(h, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &d) && !unknownSetting())
    return base::Fail(lastError());
  return {};
}

// A variable-size answer of QueryServiceConfig2W.
base::Result<std::vector<unsigned char>> queryConfig2(SC_HANDLE h, DWORD level) {
  // The first call, with no buffer, only asks for the size; any error other than
  // ERROR_INSUFFICIENT_BUFFER is a real failure and stops here.
  DWORD need = 0;
  if (!QueryServiceConfig2W(h, level, nullptr, 0, &need) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return base::Fail(lastError());
  }
  // At least one byte, so data() is a valid pointer even when the reported size is zero. The
  // string pointers in the returned structure point into this same buffer, so it must outlive
  // every read of them.
  std::vector<unsigned char> buf(need ? need : 1);
  if (!QueryServiceConfig2W(h, level, buf.data(), static_cast<DWORD>(buf.size()), &need))
    return base::Fail(lastError());
  return buf;
}

class winService final : public scmService {
 public:
  // Owns the handle from OpenServiceW or CreateServiceW and closes it when the object is
  // destroyed.
  explicit winService(SC_HANDLE h) : h_(h) {}

  // Only the raw SERVICE_* state number and the process id are passed on; the process id is zero
  // while no process runs the service.
  base::Result<scmQuery> Query() override {
    SERVICE_STATUS_PROCESS s{};
    DWORD need = 0;
    if (!QueryServiceStatusEx(h_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s),
                              sizeof s, &need)) {
      return base::Fail(lastError());
    }
    return scmQuery{static_cast<int>(s.dwCurrentState), s.dwProcessId};
  }

  // Starts the service with no arguments. The error for a service that is already running comes
  // back as a WinError like any other, and callers decide what it means.
  base::Result<void> Start() override {
    if (!StartServiceW(h_.get(), 0, nullptr)) return base::Fail(lastError());
    return {};
  }

  // Only sends the stop control. The SERVICE_STATUS it fills is thrown away, and nothing here
  // waits for the stopped state.
  base::Result<void> Stop() override {
    SERVICE_STATUS s{};
    if (!ControlService(h_.get(), SERVICE_CONTROL_STOP, &s)) return base::Fail(lastError());
    return {};
  }

  // Same two-step size query as queryConfig2. The string fields of the result point into buf, so
  // everything is copied into scmConfig before buf goes away.
  base::Result<scmConfig> Config() override {
    DWORD need = 0;
    if (!QueryServiceConfigW(h_.get(), nullptr, 0, &need) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      return base::Fail(lastError());
    }
    // If the size query reported zero, the buffer is made large enough for the fixed structure.
    std::vector<unsigned char> buf(need ? need : sizeof(QUERY_SERVICE_CONFIGW));
    auto* q = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!QueryServiceConfigW(h_.get(), q, static_cast<DWORD>(buf.size()), &need))
      return base::Fail(lastError());
    scmConfig c;
    c.service_type = static_cast<int>(q->dwServiceType);
    c.start_type = static_cast<int>(q->dwStartType);
    c.error_control = static_cast<int>(q->dwErrorControl);
    // Any string pointer can be null; the matching scmConfig field then keeps its default.
    if (q->lpBinaryPathName) c.binary_path = base::Narrow(q->lpBinaryPathName);
    if (q->lpServiceStartName) {
      c.account = base::Narrow(q->lpServiceStartName);
      // Creating a service with an empty account passes nullptr, which the service manager stores
      // as LocalSystem; turning that name back into empty text (any letter case) makes a read-back
      // compare equal to what was created.
      if (base::AsciiEqualFold(c.account, "LocalSystem")) c.account.clear();
    }
    if (q->lpDisplayName) c.display_name = base::Narrow(q->lpDisplayName);
    // A failed description read fails Config as a whole, while a failed delayed-start read below
    // is ignored.
    if (auto d = queryConfig2(h_.get(), SERVICE_CONFIG_DESCRIPTION)) {
      auto* desc = reinterpret_cast<SERVICE_DESCRIPTIONW*>(d->data());
      if (desc->lpDescription) c.description = base::Narrow(desc->lpDescription);
    } else {
      return base::Fail(d.error());
    }
    // Older systems, and some service managers, keep no delayed-start setting: it then
    // reads as off.
    if (auto d = queryConfig2(h_.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO)) {
      c.delayed_auto_start =
          reinterpret_cast<SERVICE_DELAYED_AUTO_START_INFO*>(d->data())->fDelayedAutostart != 0;
    }
    return c;
  }

  base::Result<void> UpdateConfig(const scmConfig& c) override {
    // Start type, service type and error control are always written. An empty binary path or
    // display name becomes nullptr and leaves that setting as it was.
    std::wstring bin = base::Widen(c.binary_path), display = base::Widen(c.display_name);
    // The account is never changed here (nullptr keeps it, and needs no password).
    if (!ChangeServiceConfigW(h_.get(), static_cast<DWORD>(c.service_type),
                              static_cast<DWORD>(c.start_type), static_cast<DWORD>(c.error_control),
                              optional(bin), nullptr, nullptr, nullptr, nullptr, nullptr,
                              optional(display))) {
      return base::Fail(lastError());
    }
    // The steps run in order: base configuration, then description, then delayed start. A failure
    // part way leaves the earlier steps applied.
    QB_RETURN_IF_ERROR(setDescription(h_.get(), c.description));
    return setDelayedStart(h_.get(), c.delayed_auto_start);
  }

  // Example: restarts {10 s, 10 s, 10 s} and reset 1 day give three SC_ACTION_RESTART entries of
  // 10000 ms each and a dwResetPeriod of 86400. Each duration is cut to whole milliseconds or
  // seconds, and an empty list sets no actions. The reboot message and command stay null, so the
  // service manager leaves them unchanged.
  base::Result<void> SetRecoveryActions(const std::vector<base::Duration>& restarts,
                                        base::Duration reset) override {
    std::vector<SC_ACTION> actions;
    for (const auto& d : restarts) {
      actions.push_back(
          {SC_ACTION_RESTART,
           static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count())});
    }
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod =
        static_cast<DWORD>(std::chrono::duration_cast<std::chrono::seconds>(reset).count());
    fa.cActions = static_cast<DWORD>(actions.size());
    // fa only points at actions, so the vector must stay alive until ChangeServiceConfig2W
    // returns.
    fa.lpsaActions = actions.data();
    if (!ChangeServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa))
      return base::Fail(lastError());
    return {};
  }

  base::Result<void> SetRecoveryActionsOnNonCrashFailures(bool on) override {
    // With TRUE, the recovery actions also run when the service stops with a nonzero exit code,
    // not only when its process ends without reporting a stop.
    SERVICE_FAILURE_ACTIONS_FLAG f{on ? TRUE : FALSE};
    // A service manager without the flag applies the recovery actions to crashes only.
    if (!ChangeServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &f) &&
        !unknownSetting()) {
      return base::Fail(lastError());
    }
    return {};
  }

  // Only marks the service for deletion. The service manager removes it once every open handle to
  // it is closed, including the one this object holds.
  base::Result<void> Delete() override {
    if (!DeleteService(h_.get())) return base::Fail(lastError());
    return {};
  }

 private:
  scHandle h_;
};

class winSCMConnection final : public scmManager {
 public:
  // Owns one connection to the local service manager; each service it opens or creates has a
  // handle of its own.
  explicit winSCMConnection(SC_HANDLE h) : h_(h) {}

  base::Result<std::unique_ptr<scmService>> Open(std::string_view name) override {
    // Every service is opened with SERVICE_ALL_ACCESS, so the process needs administrator rights.
    // A missing service fails with the service manager's own error code.
    SC_HANDLE s = OpenServiceW(h_.get(), base::Widen(name).c_str(), SERVICE_ALL_ACCESS);
    if (!s) return base::Fail(lastError());
    return std::unique_ptr<scmService>(std::make_unique<winService>(s));
  }

  // Example: an empty account becomes nullptr, so the service runs as LocalSystem and no password
  // is needed; an empty display name also becomes nullptr. The binary path is always passed, even
  // when empty.
  base::Result<std::unique_ptr<scmService>> Create(std::string_view name,
                                                   const scmConfig& c) override {
    std::wstring n = base::Widen(name), bin = base::Widen(c.binary_path),
                 display = base::Widen(c.display_name), account = base::Widen(c.account);
    SC_HANDLE s =
        CreateServiceW(h_.get(), n.c_str(), optional(display), SERVICE_ALL_ACCESS,
                       static_cast<DWORD>(c.service_type), static_cast<DWORD>(c.start_type),
                       static_cast<DWORD>(c.error_control), bin.c_str(), nullptr, nullptr, nullptr,
                       optional(account), nullptr);
    if (!s) return base::Fail(lastError());
    // The handle is wrapped before the follow-up settings so that every return path closes it. If
    // a follow-up setting fails, the service stays created and only the error is returned.
    auto svc = std::make_unique<winService>(s);
    if (!c.description.empty()) QB_RETURN_IF_ERROR(setDescription(s, c.description));
    if (c.delayed_auto_start) QB_RETURN_IF_ERROR(setDelayedStart(s, true));
    return std::unique_ptr<scmService>(std::move(svc));
  }

 private:
  scHandle h_;
};

class winSCM final : public scmSystem {
 public:
  // Each call opens a new connection with full access; the returned object closes it.
  base::Result<std::unique_ptr<scmManager>> Connect() override {
    SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!h) return base::Fail(lastError());
    return std::unique_ptr<scmManager>(std::make_unique<winSCMConnection>(h));
  }
};

// ---- the Application event log -----------------------------------------------------

constexpr std::wstring_view kEventLogKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\";

// Example: source "X" gives SYSTEM\CurrentControlSet\Services\EventLog\Application\X, which the
// callers open under HKEY_LOCAL_MACHINE.
std::wstring sourceKey(std::string_view source) {
  return std::wstring(kEventLogKey) + L"Application\\" + base::Widen(source);
}

class winEventSink final : public eventSink {
 public:
  // Owns the handle from RegisterEventSourceW until Close or destruction.
  explicit winEventSink(HANDLE h) : h_(h) {}
  ~winEventSink() override { Close(); }

  // The mutex is held across ReportEventW, so a Close on another thread cannot deregister the
  // handle mid-call. Each event gets category 0, one insertion string and no raw data. After
  // Close, every report fails with ERROR_INVALID_HANDLE.
  base::Result<void> Report(eventType type, uint32_t id, std::string_view text) override {
    std::lock_guard lock(mu_);
    if (!h_) return base::Fail(codeError(ERROR_INVALID_HANDLE));
    std::wstring w = base::Widen(text);
    LPCWSTR strings[] = {w.c_str()};
    if (!ReportEventW(h_, static_cast<WORD>(type), 0, id, nullptr, 1, 0, strings, nullptr))
      return base::Fail(lastError());
    return {};
  }

  // Can be called more than once: h_ becomes null, so a second call, including the one in the
  // destructor, does nothing.
  void Close() override {
    std::lock_guard lock(mu_);
    if (h_) DeregisterEventSource(h_);
    h_ = nullptr;
  }

 private:
  std::mutex mu_;
  HANDLE h_;
};

class winEventSources final : public eventSources {
 public:
  // Creates the key and writes three values. Because an existing key fails before any value is
  // written, a source that is already registered keeps its message file and types.
  base::Result<void> Install(std::string_view source, std::string_view message_file,
                             uint32_t types) override {
    const std::wstring path = sourceKey(source);
    HKEY k = nullptr;
    DWORD disposition = 0;
    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                 nullptr, &k, &disposition);
    if (rc != ERROR_SUCCESS) return base::Fail(codeError(rc));
    // Closes the key on every return after RegCreateKeyExW succeeds, including the early "already
    // exists" return.
    struct closer {
      HKEY k;
      ~closer() { RegCloseKey(k); }
    } close{k};
    // A registered source is left as it is.
    if (disposition == REG_OPENED_EXISTING_KEY) {
      return base::Fail(base::Errorf("%s registry key already exists", base::Narrow(path)));
    }
    // Copied into locals because RegSetValueExW takes a pointer to the bytes it stores.
    const DWORD custom = 1, supported = types;
    std::wstring file = base::Widen(message_file);
    rc = RegSetValueExW(k, L"CustomSource", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&custom),
                        sizeof custom);
    if (rc == ERROR_SUCCESS) {
      // The size counts the final null character: a 3-character path gives (3 + 1) * 2 = 8 bytes.
      // REG_EXPAND_SZ lets environment variables such as %SystemRoot% expand when the value is
      // read.
      rc = RegSetValueExW(k, L"EventMessageFile", 0, REG_EXPAND_SZ,
                          reinterpret_cast<const BYTE*>(file.c_str()),
                          static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
    }
    // The writes stop at the first failure; values already written stay in the key.
    if (rc == ERROR_SUCCESS) {
      rc = RegSetValueExW(k, L"TypesSupported", 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&supported), sizeof supported);
    }
    if (rc != ERROR_SUCCESS) return base::Fail(codeError(rc));
    return {};
  }

  base::Result<void> Remove(std::string_view source) override {
    // Deletes only the key for this source. A source that is missing comes back as an error, which
    // callers that only want the key gone can ignore.
    LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, sourceKey(source).c_str());
    if (rc != ERROR_SUCCESS) return base::Fail(codeError(rc));
    return {};
  }

  base::Result<std::shared_ptr<eventSink>> Open(std::string_view source) override {
    // Registers the source on the local machine. The sink is shared so that several holders can
    // report through one handle.
    HANDLE h = RegisterEventSourceW(nullptr, base::Widen(source).c_str());
    if (!h) return base::Fail(lastError());
    return std::shared_ptr<eventSink>(std::make_shared<winEventSink>(h));
  }
};

// ---- the service dispatcher ----------------------------------------------------------

// How long the service manager is told a pending state may last between two
// checkpoints, and how often the checkpoint moves while the agent starts or stops.
constexpr DWORD kPendingWaitHintMs = 10000;
// Two seconds is well inside the 10-second wait hint, so a pending state's checkpoint moves about
// five times within each hint.
constexpr auto kPendingPulse = std::chrono::seconds(2);

// The one service this process runs: the dispatcher's callbacks have no context
// argument of their own before the control handler is registered.
struct serviceRun {
  // Must stay alive while the dispatcher runs, because the dispatch table points into this string.
  std::wstring name;
  // Borrowed from Run's caller; it must outlive the whole dispatcher call.
  winHandler* handler = nullptr;
  base::Error err;  // why the service could not run
  // Set by serviceMain once the control handler is registered; report uses it for every status
  // update.
  SERVICE_STATUS_HANDLE status = nullptr;
  // Carries controls from controlHandler to the handler's loop, while changes carries the loop's
  // reports to the reporter thread.
  svcQueue<svcRequest> requests;
  svcQueue<svcReport> changes;

  std::mutex mu;  // guards current and checkpoint
  svcReport current;
  DWORD checkpoint = 0;

  // Reports one state; a pending state carries a moving checkpoint and a wait hint.
  void report(const svcReport& r, DWORD win32_exit = NO_ERROR, DWORD specific_exit = 0) {
    // The lock is held across SetServiceStatus, so reports from the reporter thread and the final
    // reports are sent one at a time. Example: two START_PENDING reports carry checkpoints 1 and
    // 2; RUNNING resets the count to 0, so the next STOP_PENDING carries 1 again.
    std::lock_guard lock(mu);
    current = r;
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = static_cast<DWORD>(r.state);
    s.dwControlsAccepted = r.accepts;
    s.dwWin32ExitCode = win32_exit;
    s.dwServiceSpecificExitCode = specific_exit;
    const bool pending = r.state == kScmStartPending || r.state == kScmStopPending ||
                         r.state == kScmContinuePending || r.state == kScmPausePending;
    if (pending) {
      s.dwCheckPoint = ++checkpoint;
      s.dwWaitHint = kPendingWaitHintMs;
    } else {
      checkpoint = 0;
    }
    SetServiceStatus(status, &s);
  }

  // Repeats the last report only while a start or stop is pending, which moves the checkpoint on.
  // The state is copied under the lock, and the lock is released before report takes it again,
  // since std::mutex cannot be locked twice by the same thread.
  void pulse() {
    svcReport r;
    {
      std::lock_guard lock(mu);
      r = current;
    }
    if (r.state == kScmStartPending || r.state == kScmStopPending) report(r);
  }
};

// Points at Run's local serviceRun only while StartServiceCtrlDispatcherW runs; serviceMain reads
// it because its arguments cannot carry the serviceRun.
serviceRun* g_run = nullptr;

// Never waits for the loop: every control, including ones the service does not accept, is queued
// with a snapshot of the current state, and NO_ERROR is returned at once.
DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID ctx) {
  auto* run = static_cast<serviceRun*>(ctx);
  svcRequest req;
  req.cmd = control;
  {
    std::lock_guard lock(run->mu);
    req.current = run->current;
  }
  run->requests.Push(req);
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  // Runs on a thread the dispatcher creates, while Run is still inside
  // StartServiceCtrlDispatcherW.
  serviceRun* run = g_run;
  run->status = RegisterServiceCtrlHandlerExW(run->name.c_str(), controlHandler, run);
  // Without a status handle no state can be reported; the error is kept for Run to return after
  // the dispatcher comes back.
  if (!run->status) {
    run->err = lastError();
    return;
  }
  // The service manager puts the service name first in argv, so args starts with it.
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i)
    args.push_back(base::Narrow(argv[i]));

  // The control loop's reports reach the service manager in order from this thread;
  // between them a pending state's checkpoint keeps moving, so a slow start or stop
  // is not taken for a hung service.
  auto [done, finish] = base::WithCancel(base::Context::Background());
  // Each turn waits at most kPendingPulse for a report: a report is sent on, a timeout pulses the
  // checkpoint, and cancellation of done ends the thread.
  std::thread reporter([run, done = done] {
    for (;;) {
      auto [tick, cancel_tick] = base::WithTimeout(done, kPendingPulse);
      // An empty result means either the tick ran out or done was cancelled; the check on
      // done.Err() below tells the two apart.
      auto r = run->changes.Pop(tick);
      cancel_tick();
      if (r) {
        run->report(*r);
        continue;
      }
      if (done.Err()) return;
      run->pulse();
    }
  });
  // Blocks for the agent's whole run. Only the reporter thread talks to the service manager during
  // it.
  winHandler::exitStatus out = run->handler->Execute(args, run->requests, run->changes);
  // Cancel first, then join. The reporter can return with reports still queued, and the loop after
  // the join drains them.
  finish();
  reporter.join();
  // Reports the loop queued just before it returned still go out, in order.
  while (auto r = run->changes.Pop(done))
    run->report(*r);
  // Sent after the drain, so the stopped state is always the last status the service manager sees.
  // It accepts no controls. A service-specific code is reported as ERROR_SERVICE_SPECIFIC_ERROR
  // with the code beside it; otherwise the code is the Win32 exit code.
  svcReport stopped{kScmStopped, 0};
  if (out.service_specific) {
    run->report(stopped, ERROR_SERVICE_SPECIFIC_ERROR, out.code);
  } else {
    run->report(stopped, out.code, 0);
  }
}

class winDispatcher final : public serviceDispatcher {
 public:
  // Started by the service manager: the parent process is its services.exe. The
  // process list is the one place Windows tells a process who started it.
  base::Result<bool> IsWindowsService() override {
    // Takes one snapshot of every process, finds this process's parent id, then that parent's
    // executable name.
    const DWORD self = GetCurrentProcessId();
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return base::Fail(lastError());
    base::WinHandle held(snap);
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    // All entries are copied first because finding the parent needs a second pass over the list.
    std::vector<PROCESSENTRY32W> all;
    for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
      all.push_back(e);
    DWORD parent = 0;
    bool found = false;
    for (const auto& p : all) {
      if (p.th32ProcessID == self) {
        parent = p.th32ParentProcessID;
        found = true;
      }
    }
    // This process missing from its own snapshot is reported as an error, not as false.
    if (!found) return base::Fail(codeError(ERROR_NOT_FOUND));
    for (const auto& p : all) {
      if (p.th32ProcessID != parent) continue;
      // Compares only the executable's file name, ignoring letter case.
      return base::AsciiEqualFold(base::Narrow(p.szExeFile), "services.exe");
    }
    // A parent that is no longer in the snapshot, because it has exited, counts as not started by
    // the service manager.
    return false;
  }

  // Blocks until the service has stopped. run lives on this stack, and g_run points at it only for
  // the length of the dispatcher call.
  base::Result<void> Run(std::string_view name, winHandler& h) override {
    serviceRun run;
    run.name = base::Widen(name);
    run.handler = &h;
    g_run = &run;
    // The dispatcher's table ends with a null entry.
    SERVICE_TABLE_ENTRYW table[] = {{run.name.data(), serviceMain}, {nullptr, nullptr}};
    BOOL ok = StartServiceCtrlDispatcherW(table);
    // Read before anything else can overwrite the thread's last error.
    DWORD code = GetLastError();
    g_run = nullptr;
    // The dispatcher itself failed, for example because the service manager did not start this
    // process; serviceMain then never ran.
    if (!ok) return base::Fail(codeError(code));
    if (run.err) return base::Fail(run.err);
    return {};
  }
};

// ---- folder access lists ---------------------------------------------------------------

struct localFree {
  // Frees memory that Win32 calls allocated with LocalAlloc; null is skipped.
  void operator()(void* p) const {
    if (p) LocalFree(p);
  }
};

// Converts SID text to a binary SID. The caller owns the result, which is freed with LocalFree.
base::Result<std::unique_ptr<void, localFree>> sidOf(std::string_view text) {
  PSID p = nullptr;
  if (!ConvertStringSidToSidW(base::Widen(text).c_str(), &p)) return base::Fail(lastError());
  return std::unique_ptr<void, localFree>(p);
}

// The readable view of a system access list.
base::Result<folderAcl> viewOf(const ACL* acl) {
  // raw keeps the whole list, header and every entry, since AclSize counts them all; Merge and
  // Write pass these bytes back to Win32.
  folderAcl out;
  out.raw.assign(reinterpret_cast<const char*>(acl), acl->AclSize);
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(const_cast<ACL*>(acl), i, &ace)) return base::Fail(lastError());
    auto* header = static_cast<ACE_HEADER*>(ace);
    // Only allowed and denied entries are listed; audit and object entries survive only in raw.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE)
      continue;  // kept in raw; not an entry the agent reads
    // Allowed and denied entries share one layout, so a single cast reads both.
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    aclEntry e;
    QB_ASSIGN_OR_RETURN(e.sid, platform::SidText(&allowed->SidStart));
    e.rights = allowed->Mask;
    // Only the four inheritance flags are kept; INHERITED_ACE is reported separately in inherited.
    e.inheritance = header->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE |
                                        NO_PROPAGATE_INHERIT_ACE | INHERIT_ONLY_ACE);
    e.inherited = (header->AceFlags & INHERITED_ACE) != 0;
    e.mode = header->AceType == ACCESS_ALLOWED_ACE_TYPE ? GRANT_ACCESS : DENY_ACCESS;
    SID_NAME_USE use;
    wchar_t name[256], dom[256];
    DWORD n = 256, d = 256;
    // A failed lookup, such as an unknown SID or a name longer than 256 characters, gives
    // TRUSTEE_IS_UNKNOWN instead of failing the read. A successful lookup gives the SID_NAME_USE
    // number.
    e.trustee_type = LookupAccountSidW(nullptr, &allowed->SidStart, name, &n, dom, &d, &use)
                         ? static_cast<int>(use)
                         : TRUSTEE_IS_UNKNOWN;
    out.entries.push_back(std::move(e));
  }
  return out;
}

class winAcl final : public aclSystem {
 public:
  // Only checks that the text converts; the converted SID is freed on return.
  base::Result<void> ParseSID(std::string_view sid) override {
    QB_ASSIGN_OR_RETURN(auto p, sidOf(sid));
    return {};
  }

  // Reads only the discretionary list. dacl points into sd, so sd is held until viewOf has copied
  // the bytes. A folder with no list at all fails with ERROR_OBJECT_NOT_FOUND.
  base::Result<folderAcl> Read(std::string_view path) override {
    std::wstring w = base::WidePath(path);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return base::Fail(codeError(rc));
    std::unique_ptr<void, localFree> held(sd);
    if (!dacl) return base::Fail(codeError(ERROR_OBJECT_NOT_FOUND));
    return viewOf(dacl);
  }

  // Works in memory only and returns the merged view; callers pass it to Write to apply it to a
  // folder.
  base::Result<folderAcl> Merge(const folderAcl& acl, std::span<const aclEntry> add) override {
    if (acl.raw.empty()) return base::Fail(codeError(ERROR_INVALID_ACL));
    // Each SID stays alive until SetEntriesInAclW returns, because its trustee holds only a raw
    // pointer to it.
    std::vector<std::unique_ptr<void, localFree>> sids;
    std::vector<EXPLICIT_ACCESSW> ea;
    for (const aclEntry& e : add) {
      QB_ASSIGN_OR_RETURN(auto sid, sidOf(e.sid));
      EXPLICIT_ACCESSW x{};
      x.grfAccessPermissions = e.rights;
      x.grfAccessMode = static_cast<ACCESS_MODE>(e.mode);
      x.grfInheritance = static_cast<DWORD>(e.inheritance);
      x.Trustee.TrusteeForm = TRUSTEE_IS_SID;
      x.Trustee.TrusteeType = static_cast<TRUSTEE_TYPE>(e.trustee_type);
      x.Trustee.ptstrName = static_cast<LPWSTR>(sid.get());
      sids.push_back(std::move(sid));
      ea.push_back(x);
    }
    // Copied so the call gets a writable buffer while the input stays const.
    std::string old = acl.raw;
    PACL merged = nullptr;
    DWORD rc = SetEntriesInAclW(static_cast<ULONG>(ea.size()), ea.data(),
                                reinterpret_cast<PACL>(old.data()), &merged);
    if (rc != ERROR_SUCCESS) return base::Fail(codeError(rc));
    // The merged list is freed once viewOf has copied it into the returned raw.
    std::unique_ptr<void, localFree> held(merged);
    return viewOf(merged);
  }

  // Sends raw back as the folder's list; a copy is made because SetNamedSecurityInfoW takes a
  // non-const pointer.
  base::Result<void> Write(std::string_view path, const folderAcl& acl) override {
    if (acl.raw.empty()) return base::Fail(codeError(ERROR_INVALID_ACL));
    std::wstring w = base::WidePath(path);
    std::string copy = acl.raw;
    // The access list only: neither protected nor unprotected is named, so the folder
    // keeps inheriting from its parent as it did.
    DWORD rc = SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, reinterpret_cast<PACL>(copy.data()), nullptr);
    if (rc != ERROR_SUCCESS) return base::Fail(codeError(rc));
    return {};
  }
};

}  // namespace

// Each function returns one object, built on the first call and the same on every later call; C++
// makes that first construction safe across threads.
scmSystem* systemSCM() {
  static winSCM s;
  return &s;
}
eventSources* systemEventSources() {
  static winEventSources s;
  return &s;
}
serviceDispatcher* systemDispatcher() {
  static winDispatcher d;
  return &d;
}
aclSystem* systemAcl() {
  static winAcl a;
  return &a;
}

}  // namespace agent
