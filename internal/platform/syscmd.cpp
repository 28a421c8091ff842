// System command runner: one process per call, outputs collected separately.
#include "platform/syscmd.h"
#include "base/spawn.h"

#include <cstring>

#include "base/format.h"
#include "base/strings.h"
#include "base/sys.h"
#include "base/unicode.h"
#include "platform/cmdline.h"

#if defined(_WIN32)
#include <windows.h>

#include <thread>

#include "base/win.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;
#endif

namespace platform {

std::string cmdError::text() const {
  // The printed text wins over the cause. Only when the command printed nothing does the cause's
  // own text (an exit status, a signal, or why it could not start) follow the command.
  if (!msg.empty()) return base::Sprintf("%s : %s", cmd, msg);
  return base::Sprintf("%s : %v", cmd, err);
}

std::string ExitError::text() const {
  std::string s;
  if (signal == 0) {
    // A zero signal means the process exited normally, so code holds its exit status, as in "exit
    // status 3".
    s = "exit status " + std::to_string(code);
  } else {
#if defined(_WIN32)
    s = "signal: " + std::to_string(signal);
#else
    // Go names signals as the C library does, with a lower-case first letter.
    std::string name = ::strsignal(signal);
    // Only an ASCII upper-case first letter is lowered. Adding 32 maps 'A'..'Z' onto 'a'..'z', so
    // "Killed" becomes "killed".
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z')
      name[0] = static_cast<char>(name[0] + 32);
    s = "signal: " + name;
#endif
  }
  if (core) s += " (core dumped)";
  return s;
}

std::string systemCommandPath(std::string_view system_dir, std::string_view name) {
  std::string dir(system_dir);
  // Trailing separators are stripped, so "C:\Windows\System32\" and "C:\Windows\System32" give the
  // same path with a single backslash.
  while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/'))
    dir.pop_back();
  std::string lower = base::AsciiLower(name);
  // The name is lowered and a trailing ".exe" dropped before it is added back, so "NETSH.EXE" and
  // "netsh" both give "<folder>\netsh.exe".
  if (lower.ends_with(".exe")) lower.resize(lower.size() - 4);
  if (lower == "powershell") return dir + "\\WindowsPowerShell\\v1.0\\powershell.exe";
  return dir + "\\" + lower + ".exe";
}

namespace {

// What one run produced: both outputs as read, and a cause that stays empty when the process
// exited with status 0.
struct Ran {
  std::string out, err;
  base::Error cause;  // could not start, or an ExitError
};

#if defined(_WIN32)

std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  // The first call, made with no buffer, returns the length in UTF-16 units; the second fills a
  // string of exactly that size.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// A Windows environment block from "K=V" entries. A later entry replaces an earlier one
// of the same name (names compare ignoring case, as Windows compares them): a process
// reads only the first of two.
std::wstring EnvBlock(const std::vector<std::string>& env) {
  std::vector<std::string> kept;
  for (const auto& e : env) {
    // Searching from index 1 keeps a leading '=' as part of the name. An entry with no '=' takes
    // the whole entry as its name, since npos clips substr to the end.
    size_t eq = e.find('=', 1);
    std::string_view name = std::string_view(e).substr(0, eq);
    // Earlier same-named entries are dropped before appending, so the later value is kept at the
    // later position: {"Path=a","PATH=b"} keeps only "PATH=b".
    std::erase_if(kept, [&](const std::string& k) {
      return base::AsciiEqualFold(std::string_view(k).substr(0, k.find('=', 1)), name);
    });
    kept.push_back(e);
  }
  std::wstring block;
  for (const auto& e : kept) {
    block += Wide(e);
    block += L'\0';
  }
  // Each entry ends in a NUL and the block ends in one more. With no entries the block is still
  // two NULs.
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

Ran Run(std::string_view name, const std::vector<std::string>& args,
        const std::vector<std::string>* env) {
  Ran r;
  wchar_t sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  // A zero result is a failure, and a result of MAX_PATH or more is the size the path would need;
  // either way sys holds no usable path.
  if (n == 0 || n >= MAX_PATH) {
    r.cause = base::Errorf("exec: %q: system folder not found", std::string(name));
    return r;
  }
  // Each UTF-16 unit gives at most 3 UTF-8 bytes, so n*3 bytes always fit. The string is then cut
  // to the count actually written.
  std::string sysdir(static_cast<size_t>(n) * 3, '\0');
  sysdir.resize(
      static_cast<size_t>(WideCharToMultiByte(CP_UTF8, 0, sys, static_cast<int>(n), sysdir.data(),
                                              static_cast<int>(sysdir.size()), nullptr, nullptr)));
  std::string exe8 = systemCommandPath(sysdir, name);
  std::wstring exe = Wide(exe8);
  // The full path is the first word of the command line, which JoinArgs builds from it and the
  // arguments.
  std::vector<std::string> all{exe8};
  all.insert(all.end(), args.begin(), args.end());
  std::wstring line = Wide(JoinArgs(all));

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out_r, out_w, err_r, err_w;
  if (!CreatePipe(&out_r, &out_w, &sa, 0) || !CreatePipe(&err_r, &err_w, &sa, 0)) {
    r.cause = base::Errorf("exec: pipe: error %d", static_cast<int>(GetLastError()));
    return r;
  }
  // The read ends are made non-inheritable, so the child inherits only the two write ends it
  // writes to.
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // Hidden: no console window (CREATE_NO_WINDOW below) and no window shown by default.
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = nullptr;
  si.hStdOutput = out_w;
  si.hStdError = err_w;
  PROCESS_INFORMATION pi{};
  std::wstring block;
  DWORD creation = CREATE_NO_WINDOW;
  if (env) {
    block = EnvBlock(*env);
    creation |= CREATE_UNICODE_ENVIRONMENT;
  }
  BOOL ok = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, creation,
                           env ? block.data() : nullptr, nullptr, &si, &pi);
  // GetLastError is read at once, before CloseHandle can overwrite it.
  DWORD start_err = GetLastError();
  // The parent's copies of the write ends are closed so that ReadFile reports the end once the
  // child, the only remaining writer, exits.
  CloseHandle(out_w);
  CloseHandle(err_w);
  auto drain = [](HANDLE h, std::string* dst) {
    char buf[4096];
    DWORD got;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0)
      dst->append(buf, got);
  };
  if (ok) {
    // Standard error is read on a second thread while this one reads standard output, so a child
    // filling one pipe is never left blocked while the other goes unread.
    std::thread t([&] { drain(err_r, &r.err); });
    drain(out_r, &r.out);
    t.join();
    // Both pipes have ended, but the exit code is only final once the process itself has ended.
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    // Any nonzero exit code becomes an ExitError with signal 0.
    if (code != 0)
      r.cause = base::Error(std::make_shared<ExitError>(static_cast<int>(code), 0, false));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  } else {
    // The error names the path that was tried, for example "fork/exec C:\Windows\System32\x.exe:
    // error 2".
    r.cause = base::Errorf("fork/exec %s: error %d", systemCommandPath(sysdir, name),
                           static_cast<int>(start_err));
  }
  CloseHandle(out_r);
  CloseHandle(err_r);
  return r;
}

#else

// exec.LookPath, without the relative PATH entries (never the current folder).
base::Result<std::string> LookPath(std::string_view name) {
  auto executable = [](const std::string& p) {
    struct stat st;
    // Anything that is not a directory and has any execute bit (owner, group or other) counts; the
    // bits are not checked against this process's user.
    return base::sys::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
  };
  // A name containing a slash is used as given, relative or absolute, with no PATH search.
  if (name.find('/') != std::string_view::npos) {
    if (executable(std::string(name))) return std::string(name);
    return base::Fail(base::Errorf("exec: %q: no such executable file", std::string(name)));
  }
  const char* path = std::getenv("PATH");
  for (const auto& dir : base::Split(path ? path : "", ":")) {
    // Empty and relative entries are skipped, so with PATH ".:bin:/usr/bin" only /usr/bin is
    // searched.
    if (dir.empty() || dir[0] != '/') continue;
    std::string full = dir + "/" + std::string(name);
    if (executable(full)) return full;
  }
  return base::Fail(
      base::Errorf("exec: %q: executable file not found in $PATH", std::string(name)));
}

Ran Run(std::string_view name, const std::vector<std::string>& args,
        const std::vector<std::string>* env) {
  Ran r;
  auto path = LookPath(name);
  if (!path) {
    r.cause = path.error();
    return r;
  }
  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of the child image. The dup2 file actions give the child
  // copies on fds 1 and 2 without that flag.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    r.cause = base::Errorf("exec: pipe: %w", base::Errno(errno));
    return r;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    r.cause = base::Errorf("exec: pipe: %w", base::Errno(errno));
    // The first pipe is closed here, since no later step will release it.
    base::sys::close(out[0]);
    base::sys::close(out[1]);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input reads /dev/null, so a command that reads input sees its end at once.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  base::SpawnAttr attr;
  std::vector<std::string> argv;
  // argv[0] is the name as the caller gave it, not the resolved path.
  argv.emplace_back(name);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv)
    cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env_copy;
  std::vector<char*> cenv;
  if (env) {
    // The entries are copied because posix_spawn takes non-const char pointers; the copies live
    // until Run returns.
    env_copy = *env;
    for (auto& e : env_copy)
      cenv.push_back(e.data());
    cenv.push_back(nullptr);
  }
  pid_t pid = -1;
  int rc =
      posix_spawn(&pid, path->c_str(), &fa, attr.get(), cargv.data(), env ? cenv.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  // Closing the parent's write ends lets DrainPipes see end of file once the child exits. They are
  // closed on a failed spawn too.
  base::sys::close(out[1]);
  base::sys::close(err[1]);
  if (rc != 0) {
    base::sys::close(out[0]);
    base::sys::close(err[0]);
    // posix_spawn returns the error number itself instead of setting errno.
    r.cause = base::Errorf("fork/exec %s: %w", *path, base::Errno(rc));
    return r;
  }
  base::DrainPipes(out[0], err[0], r.out, r.err);
  int status = 0;
  // waitpid is retried when a signal interrupts it. Any other failure returns with both outputs
  // already collected.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      r.cause = base::Errorf("wait: %w", base::Errno(errno));
      return r;
    }
  }
  // Status 0 leaves cause empty. A nonzero exit gives its status; a signal gives code -1 with the
  // signal number and core flag.
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    r.cause = base::Error(std::make_shared<ExitError>(WEXITSTATUS(status), 0, false));
  else if (WIFSIGNALED(status))
    r.cause =
        base::Error(std::make_shared<ExitError>(-1, WTERMSIG(status), WCOREDUMP(status) != 0));
  return r;
}

#endif

}  // namespace

namespace {

CmdResult RunCollect(std::string_view name, const std::vector<std::string>& args,
                     const std::vector<std::string>* env) {
  Ran ran = Run(name, args, env);
  CmdResult res{std::move(ran.out), {}};
  // On success err stays empty while out still holds standard output.
  if (!ran.cause) return res;
  std::string msg(base::TrimSpace(ran.err));
  // Standard output stands in only when trimmed standard error is empty.
  if (msg.empty()) msg = std::string(base::TrimSpace(res.out));
  // With no arguments the joined text is empty and cmd ends in a space, so text() reads
  // "qb-planted  : ...".
  std::string cmd = std::string(name) + " " + base::JoinStrings(args, " ");
  res.err = base::Error(std::make_shared<cmdError>(std::move(cmd), std::move(msg), ran.cause));
  return res;
}

}  // namespace

CmdResult execRunner(std::string_view name, const std::vector<std::string>& args) {
  return RunCollect(name, args, nullptr);
}

CmdResult execRunnerEnv(std::string_view name, const std::vector<std::string>& args,
                        const std::vector<std::string>& env) {
  return RunCollect(name, args, &env);
}

std::vector<std::string> Environment() {
  std::vector<std::string> out;
#if defined(_WIN32)
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return out;
  // The block is a run of NUL-terminated strings ended by an empty one. p steps past each string's
  // NUL until it lands on that empty string, and the block is freed afterwards.
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1)
    out.push_back(base::Narrow(p));
  FreeEnvironmentStringsW(block);
#else
  // environ ends in a null pointer, and a null environ itself yields an empty list.
  for (char** e = environ; e && *e; ++e)
    out.emplace_back(*e);
#endif
  return out;
}

}  // namespace platform
