// The channels' transport on Windows: a named pipe whose access list decides who may
// connect, overlapped I/O so that every read and write of a connection ends at its
// deadline, and the caller's account read from the client process's token.
#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agent/adminchan.h"
#include "base/context.h"
#include "base/win.h"
#include "i18n/i18n.h"
#include "platform/winerror.h"
#include "platform/winsid.h"

namespace agent {

namespace {

using steadyTime = std::chrono::steady_clock::time_point;

base::Error lastError() {
  return platform::WinError(static_cast<uint32_t>(GetLastError()));
}

// Milliseconds left before the deadline for a wait; INFINITE without one.
DWORD msLeft(std::optional<steadyTime> deadline) {
  if (!deadline) return INFINITE;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<DWORD>(std::min<int64_t>(left.count(), INFINITE - 1));
}

base::Result<base::WinHandle> newEvent() {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!e) return base::Fail(lastError());
  return base::WinHandle(e);
}

// Waits for an overlapped operation started on h until the deadline; past it the
// operation is cancelled and the result is the deadline error.
base::Result<DWORD> finish(HANDLE h, OVERLAPPED& ov, std::optional<steadyTime> deadline) {
  DWORD n = 0;
  if (WaitForSingleObject(ov.hEvent, msLeft(deadline)) != WAIT_OBJECT_0) {
    CancelIoEx(h, &ov);
    // The cancelled operation must be over before ov and its buffer go away.
    if (GetOverlappedResult(h, &ov, &n, TRUE)) return n;  // it completed meanwhile
    return base::Fail(base::ErrDeadlineExceeded());
  }
  if (!GetOverlappedResult(h, &ov, &n, FALSE)) return base::Fail(lastError());
  return n;
}

// The user SID of a process's token.
base::Result<std::string> processUserSID(DWORD pid) {
  base::WinHandle proc(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!proc.valid()) return base::Fail(lastError());
  HANDLE token = nullptr;
  if (!OpenProcessToken(proc.get(), TOKEN_QUERY, &token)) return base::Fail(lastError());
  base::WinHandle t(token);
  return platform::TokenUserSidText(token);
}

class pipeConn final : public adminConn {
 public:
  pipeConn(base::WinHandle h, base::WinHandle ev, bool server)
      : h_(std::move(h)), ev_(std::move(ev)), server_(server) {}
  ~pipeConn() override {
    // The answer was written in full (each write waits for it), so closing the
    // server's end leaves nothing unread behind.
    if (server_) DisconnectNamedPipe(h_.get());
  }

  base::Result<size_t> Read(std::span<char> buf) override {
    OVERLAPPED ov{};
    ov.hEvent = ev_.get();
    ResetEvent(ov.hEvent);
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1 << 20));
    if (!ReadFile(h_.get(), buf.data(), want, &n, &ov)) {
      const DWORD e = GetLastError();
      if (e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED) return 0;
      if (e != ERROR_IO_PENDING) return base::Fail(platform::WinError(e));
      auto done = finish(h_.get(), ov, deadline_);
      if (!done) {
        const uint32_t code = platform::WinErrorCode(done.error());
        if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) return 0;
        return base::Fail(done.error());
      }
      n = *done;
    }
    return static_cast<size_t>(n);
  }

  base::Result<void> Write(std::string_view data) override {
    while (!data.empty()) {
      OVERLAPPED ov{};
      ov.hEvent = ev_.get();
      ResetEvent(ov.hEvent);
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 20));
      if (!WriteFile(h_.get(), data.data(), chunk, &n, &ov)) {
        if (GetLastError() != ERROR_IO_PENDING) return base::Fail(lastError());
        QB_ASSIGN_OR_RETURN(n, finish(h_.get(), ov, deadline_));
      }
      data.remove_prefix(n);
    }
    return {};
  }

  void SetDeadline(steadyTime t) override { deadline_ = t; }

  // The account of the process at the other end: its token's user.
  base::Result<std::string> CallerSID() override {
    if (!h_.valid()) return base::Fail(i18n::New("canal sans descripteur"));
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(h_.get(), &pid)) return base::Fail(lastError());
    return processUserSID(pid);
  }

 private:
  base::WinHandle h_;
  base::WinHandle ev_;
  bool server_;
  std::optional<steadyTime> deadline_;
};

// The pipe's security attributes, made once from the SDDL text.
class securityAttrs {
 public:
  static base::Result<std::shared_ptr<securityAttrs>> Make(std::string_view sddl) {
    auto s = std::make_shared<securityAttrs>();
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(base::Widen(sddl).c_str(),
                                                              SDDL_REVISION_1, &s->sd_, nullptr)) {
      return base::Fail(lastError());
    }
    s->sa_.nLength = sizeof(s->sa_);
    s->sa_.lpSecurityDescriptor = s->sd_;
    s->sa_.bInheritHandle = FALSE;
    return s;
  }
  ~securityAttrs() {
    if (sd_) LocalFree(sd_);
  }
  SECURITY_ATTRIBUTES* get() { return &sa_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
};

base::Result<base::WinHandle> newInstance(const std::wstring& name, securityAttrs& sa, bool first) {
  // The first instance must be ours: if another process already holds the name, the
  // service fails rather than share it with a stranger's server.
  const DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                     (first ? static_cast<DWORD>(FILE_FLAG_FIRST_PIPE_INSTANCE) : 0);
  HANDLE h =
      CreateNamedPipeW(name.c_str(), open,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                       PIPE_UNLIMITED_INSTANCES, 0, 0, 0, sa.get());
  if (h == INVALID_HANDLE_VALUE) return base::Fail(lastError());
  return base::WinHandle(h);
}

class pipeListener final : public adminListener {
 public:
  pipeListener(std::wstring name, std::shared_ptr<securityAttrs> sa, base::WinHandle first,
               base::WinHandle closed)
      : name_(std::move(name)),
        sa_(std::move(sa)),
        pending_(std::move(first)),
        closed_(std::move(closed)) {}

  base::Result<std::unique_ptr<adminConn>> Accept() override {
    std::lock_guard lock(mu_);
    for (;;) {
      if (isClosed()) return base::Fail(base::New("canal fermé"));
      if (!pending_.valid()) {
        QB_ASSIGN_OR_RETURN(pending_, newInstance(name_, *sa_, false));
      }
      QB_ASSIGN_OR_RETURN(base::WinHandle ev, newEvent());
      OVERLAPPED ov{};
      ov.hEvent = ev.get();
      bool connected = ConnectNamedPipe(pending_.get(), &ov) != 0;
      if (!connected) {
        const DWORD e = GetLastError();
        if (e == ERROR_PIPE_CONNECTED) {
          connected = true;
        } else if (e == ERROR_NO_DATA) {
          // A caller that came and went before we saw it: this instance is spent.
          DisconnectNamedPipe(pending_.get());
          continue;
        } else if (e != ERROR_IO_PENDING) {
          return base::Fail(platform::WinError(e));
        }
      }
      if (!connected) {
        HANDLE waits[2] = {ov.hEvent, closed_.get()};
        const DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (w != WAIT_OBJECT_0) {
          CancelIoEx(pending_.get(), &ov);
          DWORD n = 0;
          GetOverlappedResult(pending_.get(), &ov, &n, TRUE);
          return base::Fail(base::New("canal fermé"));
        }
        DWORD n = 0;
        if (!GetOverlappedResult(pending_.get(), &ov, &n, FALSE)) {
          const DWORD e = GetLastError();
          if (e == ERROR_NO_DATA || e == ERROR_BROKEN_PIPE) {
            DisconnectNamedPipe(pending_.get());
            continue;
          }
          return base::Fail(platform::WinError(e));
        }
      }
      base::WinHandle conn = std::move(pending_);
      // The next instance exists before this one is handed out, so that a caller
      // arriving meanwhile finds the pipe busy for a moment rather than missing.
      if (auto next = newInstance(name_, *sa_, false)) pending_ = std::move(*next);
      return std::unique_ptr<adminConn>(
          std::make_unique<pipeConn>(std::move(conn), std::move(ev), true));
    }
  }

  void Close() override { SetEvent(closed_.get()); }

 private:
  bool isClosed() const { return WaitForSingleObject(closed_.get(), 0) == WAIT_OBJECT_0; }

  std::wstring name_;
  std::shared_ptr<securityAttrs> sa_;
  std::mutex mu_;
  base::WinHandle pending_;
  base::WinHandle closed_;  // set by Close
};

class pipeTransport final : public adminTransport {
 public:
  pipeTransport(std::string name, std::string sddl, std::string serverSID)
      : name_(std::move(name)), sddl_(std::move(sddl)), serverSID_(std::move(serverSID)) {}

  base::Result<std::unique_ptr<adminListener>> Listen() override {
    QB_ASSIGN_OR_RETURN(std::shared_ptr<securityAttrs> sa, securityAttrs::Make(sddl_));
    const std::wstring wname = base::Widen(name_);
    QB_ASSIGN_OR_RETURN(base::WinHandle first, newInstance(wname, *sa, true));
    QB_ASSIGN_OR_RETURN(base::WinHandle closed, newEvent());
    return std::unique_ptr<adminListener>(
        std::make_unique<pipeListener>(wname, std::move(sa), std::move(first), std::move(closed)));
  }

  base::Result<std::unique_ptr<adminConn>> Dial(base::Duration timeout) override {
    const std::wstring wname = base::Widen(name_);
    const steadyTime deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    for (;;) {
      // Identification only: the service may learn who calls, never act as the caller.
      HANDLE h = CreateFileW(wname.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                             nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        base::WinHandle conn(h);
        if (!serverSID_.empty()) QB_RETURN_IF_ERROR(checkServer(conn.get()));
        QB_ASSIGN_OR_RETURN(base::WinHandle ev, newEvent());
        return std::unique_ptr<adminConn>(
            std::make_unique<pipeConn>(std::move(conn), std::move(ev), false));
      }
      const DWORD e = GetLastError();
      // Every instance is taken: wait for one until the time-out.
      if (e == ERROR_PIPE_BUSY) {
        const DWORD left = msLeft(deadline);
        if (left == 0) return base::Fail(base::ErrDeadlineExceeded());
        if (!WaitNamedPipeW(wname.c_str(), left)) {
          const DWORD we = GetLastError();
          if (we == ERROR_SEM_TIMEOUT) return base::Fail(base::ErrDeadlineExceeded());
          // The pipe went away meanwhile, or any other failure: try again while time is
          // left, so that the answer is the last error seen.
          if (msLeft(deadline) == 0) return base::Fail(platform::WinError(we));
          Sleep(20);
        }
        continue;
      }
      return base::Fail(platform::WinError(e));
    }
  }

 private:
  // Nothing is sent before the process at the other end is known to run as the
  // expected account; any doubt reads as the service not answering.
  base::Result<void> checkServer(HANDLE h) const {
    ULONG pid = 0;
    if (GetNamedPipeServerProcessId(h, &pid)) {
      if (auto sid = processUserSID(pid); sid && *sid == serverSID_) return {};
    }
    return base::Fail(i18n::New("le service Fernhollow ne répond pas"));
  }

  std::string name_;
  std::string sddl_;
  std::string serverSID_;
};

}  // namespace

std::shared_ptr<adminTransport> namedPipeTransport(std::string name, std::string sddl,
                                                   std::string serverSID) {
  return std::make_shared<pipeTransport>(std::move(name), std::move(sddl), std::move(serverSID));
}

std::shared_ptr<adminTransport> systemAdminTransport() {
  return namedPipeTransport(std::string(kAdminPipeName), std::string(kAdminPipeSDDL),
                            std::string(kLocalSystemSID));
}

}  // namespace agent
