// The Windows form of the test helpers. Windows programs run with CreateProcessW and
// pipes. Under Wine the tests' peers (age, openssl, sqlite3, sh...) are the Linux
// programs: Wine starts a Linux program but hands back no process to wait for and
// does not connect it to pipes, so such a program runs from a small shell script
// whose standard streams are files and which writes the program's exit status to a
// file once it has ended.
#include <windows.h>
#include <winsock2.h>
// windows.h first
#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/path.h"
#include "base/spawn.h"
#include "base/sys.h"
#include "base/unicode.h"
#include "base/win.h"
#include "platform/cmdline.h"
#include "testutil/testutil.h"

namespace testutil {

namespace {

using UnixNameFn = char*(CDECL*)(LPCWSTR);
using DosNameFn = WCHAR*(CDECL*)(const char*);

HMODULE Kernel32() {
  return GetModuleHandleW(L"kernel32.dll");
}

// Wine's own path conversions: present only under Wine.
UnixNameFn UnixName() {
  static auto fn = reinterpret_cast<UnixNameFn>(
      reinterpret_cast<void*>(GetProcAddress(Kernel32(), "wine_get_unix_file_name")));
  return fn;
}
DosNameFn DosName() {
  static auto fn = reinterpret_cast<DosNameFn>(
      reinterpret_cast<void*>(GetProcAddress(Kernel32(), "wine_get_dos_file_name")));
  return fn;
}

}  // namespace

std::string FolderSDDL(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc =
      GetNamedSecurityInfoW(base::WidePath(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return "error " + std::to_string(rc);
  LPWSTR text = nullptr;
  std::string out;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out = base::Narrow(text);
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

bool UnderWine() {
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

namespace {

// The Linux path of a path of this program ("" when Wine cannot say).
std::string ToUnix(const std::string& path) {
  std::wstring w = base::WidePath(path);
  wchar_t full[32768];
  DWORD n = GetFullPathNameW(w.c_str(), 32768, full, nullptr);
  if (n == 0 || n >= 32768) return "";
  char* u = UnixName()(full);
  if (!u) return "";
  std::string out(u);
  HeapFree(GetProcessHeap(), 0, u);
  return out;
}

// The Windows path Wine gives a Linux path.
std::wstring ToDos(const std::string& unix_path) {
  WCHAR* d = DosName()(unix_path.c_str());
  if (!d) return L"";
  std::wstring out(d);
  HeapFree(GetProcessHeap(), 0, d);
  return out;
}

// A word the shell reads back unchanged.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

bool IsFile(const std::string& path) {
  struct stat st;
  return base::sys::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// A Windows program (it starts with "MZ"), not a Linux one that Wine reaches.
bool IsWindowsProgram(const std::string& path) {
  int fd = base::sys::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  char mz[2] = {};
  ssize_t n = base::sys::read(fd, mz, 2);
  base::sys::close(fd);
  return n == 2 && mz[0] == 'M' && mz[1] == 'Z';
}

RunResult RunLinux(const std::vector<std::string>& argv, const std::string& input,
                   const std::vector<std::string>& env);

// A program of the Windows PATH (with its PATHEXT suffixes).
std::optional<std::string> WhichWindows(const std::string& name) {
  wchar_t buf[32768];
  for (const wchar_t* ext : {L".exe", L".com", L".bat", L".cmd", L""}) {
    DWORD n = SearchPathW(nullptr, base::Widen(name).c_str(), ext, 32768, buf, nullptr);
    if (n > 0 && n < 32768) return base::PathFromWide(std::wstring_view(buf, n));
  }
  return std::nullopt;
}

// A program of the Linux PATH, as the Linux side's shell finds it.
std::optional<std::string> WhichLinux(const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, std::optional<std::string>> cache;
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(name); it != cache.end()) return it->second;
  }
  RunResult r = RunLinux({"/bin/sh", "-c", "command -v -- \"$1\"", "sh", name}, "", {});
  std::optional<std::string> found;
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r'))
    r.out.pop_back();
  if (r.exit_code == 0 && r.out.starts_with('/')) found = r.out;
  std::lock_guard lock(mu);
  cache[name] = found;
  return found;
}

RunResult RunLinux(const std::vector<std::string>& argv, const std::string& input,
                   const std::vector<std::string>& env) {
  RunResult res;
  base::TempDir dir("qb-run-");
  std::string udir = ToUnix(dir.path());
  std::wstring sh = ToDos("/bin/sh");
  if (udir.empty() || sh.empty()) {
    res.err = "spawn failed: Wine cannot name the paths";
    return res;
  }
  if (!base::WriteFile(dir.Join("in"), input)) {
    res.err = "spawn failed: cannot write the input";
    return res;
  }
  std::string cmd = "exec <" + ShellQuote(udir + "/in") + " >" + ShellQuote(udir + "/out") + " 2>" +
                    ShellQuote(udir + "/err") + "\n";
  if (!env.empty()) cmd += "env";
  for (const auto& e : env)
    cmd += " " + ShellQuote(e);
  for (const auto& a : argv)
    cmd += " " + ShellQuote(a);
  // The status appears whole, by a rename, once the program has ended.
  cmd += "\necho $? >" + ShellQuote(udir + "/status.tmp") + " && mv " +
         ShellQuote(udir + "/status.tmp") + " " + ShellQuote(udir + "/status") + "\n";
  if (!base::WriteFile(dir.Join("run.sh"), cmd)) {
    res.err = "spawn failed: cannot write the script";
    return res;
  }
  std::wstring line = L"sh " + base::Widen(platform::EscapeArg(udir + "/run.sh"));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(sh.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi)) {
    res.err = "spawn failed: error " + std::to_string(GetLastError());
    return res;
  }
  // Wine hands back no handle for a Linux program (and closes none here if it does).
  base::WinHandle process(pi.hProcess), thread(pi.hThread);
  const std::string status = dir.Join("status");
  auto wait = std::chrono::milliseconds(1);
  while (!IsFile(status)) {
    std::this_thread::sleep_for(wait);
    wait = std::min(wait * 2, std::chrono::milliseconds(20));
  }
  auto code = base::ReadFile(status);
  res.out = base::ReadFile(dir.Join("out")).value_or("");
  res.err = base::ReadFile(dir.Join("err")).value_or("");
  if (code) res.exit_code = std::atoi(code->c_str());
  // The shell says 127 when it found no such program, as a failed start here.
  if (res.exit_code == 127 && res.err.find("not found") != std::string::npos) res.exit_code = -1;
  return res;
}

// The environment block of a child: this one's, with `env` replacing same-named entries
// (names compare without case on Windows); an entry without '=' removes that name.
std::wstring EnvBlock(const std::vector<std::string>& env) {
  std::map<std::wstring, std::wstring, decltype([](const std::wstring& a, const std::wstring& b) {
             return _wcsicmp(a.c_str(), b.c_str()) < 0;
           })>
      vars;
  auto add = [&](std::wstring e) {
    size_t eq = e.find(L'=', 1);  // "=C:=C:\..." entries start with '='
    if (eq == std::wstring::npos) return;
    vars[e.substr(0, eq)] = e;
  };
  if (wchar_t* all = GetEnvironmentStringsW()) {
    for (wchar_t* e = all; *e; e += wcslen(e) + 1)
      add(e);
    FreeEnvironmentStringsW(all);
  }
  for (const auto& e : env) {
    if (e.find('=') == std::string::npos)
      vars.erase(base::Widen(e));
    else
      add(base::Widen(e));
  }
  std::wstring block;
  for (const auto& [k, v] : vars) {
    block += v;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

RunResult RunWindows(const std::string& exe, const std::vector<std::string>& argv,
                     const std::string& input, const std::vector<std::string>& env) {
  RunResult res;
  // Programs started from several threads at once: the pipes are inheritable from
  // their making until the child has its ends, so one child would also inherit
  // another's ends and hold that one's output open. One start at a time (Wine, too,
  // fails some concurrent starts with error 1359).
  static std::mutex starting;
  std::unique_lock start_lock(starting);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h[6] = {};  // in_r, in_w, out_r, out_w, err_r, err_w
  if (!CreatePipe(&h[0], &h[1], &sa, 0) || !CreatePipe(&h[2], &h[3], &sa, 0) ||
      !CreatePipe(&h[4], &h[5], &sa, 0)) {
    for (HANDLE x : h)
      if (x) CloseHandle(x);
    res.err = "spawn failed: pipe";
    return res;
  }
  base::WinHandle in_r(h[0]), in_w(h[1]), out_r(h[2]), out_w(h[3]), err_r(h[4]), err_w(h[5]);
  SetHandleInformation(in_w.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_r.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r.get(), HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_r.get();
  si.hStdOutput = out_w.get();
  si.hStdError = err_w.get();
  std::wstring line = base::Widen(platform::JoinArgs(argv));
  std::wstring block = EnvBlock(env);
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(base::WidePath(exe).c_str(), line.data(), nullptr, nullptr, TRUE,
                           CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(), nullptr,
                           &si, &pi);
  DWORD error = GetLastError();
  in_r.reset();
  out_w.reset();
  err_w.reset();
  start_lock.unlock();
  if (!ok) {
    res.err = "spawn failed: error " + std::to_string(error);
    return res;
  }
  base::WinHandle process(pi.hProcess), thread(pi.hThread);
  // Feed stdin from a thread while the outputs are drained here, so large inputs and
  // outputs never deadlock.
  std::thread feeder([w = std::move(in_w), &input]() mutable {
    size_t off = 0;
    while (off < input.size()) {
      DWORD n = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(input.size() - off, 1 << 20));
      if (!WriteFile(w.get(), input.data() + off, chunk, &n, nullptr)) break;
      off += n;
    }
  });
  auto drain = [](HANDLE pipe, std::string& dst) {
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0)
      dst.append(buf, n);
  };
  std::thread err_reader(drain, err_r.get(), std::ref(res.err));
  drain(out_r.get(), res.out);
  err_reader.join();
  feeder.join();
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (GetExitCodeProcess(process.get(), &code)) res.exit_code = static_cast<int>(code);
  return res;
}

}  // namespace

std::optional<std::string> Which(const std::string& name) {
  if (name.find_first_of("/\\") != std::string::npos) {
    if (IsFile(name)) return name;
    return std::nullopt;
  }
  // Under Wine the tests' peers are the Linux programs (Wine's own stand-ins for a few
  // Windows commands share their names).
  if (UnderWine()) {
    if (auto p = WhichLinux(name)) return p;
  }
  return WhichWindows(name);
}

RunResult Run(const std::vector<std::string>& argv, const std::string& input,
              const std::vector<std::string>& env) {
  RunResult res;
  if (argv.empty()) {
    res.err = "spawn failed: no program";
    return res;
  }
  auto exe = Which(argv[0]);
  if (!exe) {
    res.err = "spawn failed: " + argv[0] + " not found";
    return res;
  }
  if (IsWindowsProgram(*exe)) return RunWindows(*exe, argv, input, env);
  if (!UnderWine()) {
    res.err = "spawn failed: not a Windows program: " + *exe;
    return res;
  }
  std::vector<std::string> args = argv;
  // A path of this program is made a Linux one; Which gave a Linux path already.
  if (argv[0].find_first_of("/\\") != std::string::npos)
    args[0] = ToUnix(*exe);
  else
    args[0] = *exe;
  return RunLinux(args, input, env);
}

int FreePort() {
  static const bool started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  if (!started) return 0;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  int len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  closesocket(s);
  return port;
}

std::string SelfExe() {
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  return n > 0 && n < 32768 ? base::PathFromWide(std::wstring_view(buf, n)) : "";
}

int64_t FileTimeNs(int64_t ns) {
  return ns - ns % 100;
}

bool MakeFifo(const std::string&) {
  return false;
}

bool Symlink(const std::string& target, const std::string& link) {
  struct stat st;
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (base::sys::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!CreateSymbolicLinkW(base::WidePath(link).c_str(), base::WidePath(target).c_str(), flags))
    return false;
  // Wine answers yes and makes nothing.
  DWORD attrs = GetFileAttributesW(base::WidePath(link).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The C library's copy (getenv) and the system's (GetEnvironmentVariableW, children)
// are two: both change. The C library cannot hold an empty value; removed, it reads
// the same through getenv.
void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  _putenv_s(name.c_str(), value ? value->c_str() : "");
  std::wstring w = base::Widen(value.value_or(""));
  SetEnvironmentVariableW(base::Widen(name).c_str(), value ? w.c_str() : nullptr);
}

// Each Linux program started from Wine is slow to start: the script that runs it also
// ends it when a "stop" file appears, so stopping starts nothing more.
int StartLinux(const std::vector<std::string>& argv, const std::string& dir,
               const std::string& cwd) {
  std::string udir = ToUnix(dir);
  std::wstring sh = ToDos("/bin/sh");
  if (argv.empty() || udir.empty() || sh.empty()) return 0;
  std::string cmd;
  if (!cwd.empty()) cmd += "cd " + ShellQuote(ToUnix(cwd)) + " || exit 1\n";
  cmd += "d=" + ShellQuote(udir) + "\n";
  cmd += "exec </dev/null >\"$d/output.log\" 2>&1\n";
  for (const auto& a : argv)
    cmd += ShellQuote(a) + " ";
  // Its id and then its status appear whole, by a rename.
  cmd += R"(&
p=$!
echo $p >"$d/pid.tmp" && mv "$d/pid.tmp" "$d/pid"
while kill -0 $p 2>/dev/null && [ ! -e "$d/stop" ]; do sleep 0.05; done
if [ -e "$d/stop" ]; then
  kill -TERM $p 2>/dev/null
  i=0
  while kill -0 $p 2>/dev/null && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
  kill -KILL $p 2>/dev/null
fi
wait $p
echo $? >"$d/status.tmp" && mv "$d/status.tmp" "$d/status"
)";
  if (!base::WriteFile(base::JoinPath(dir, "run.sh"), cmd)) return 0;
  std::wstring line = L"sh " + base::Widen(platform::EscapeArg(udir + "/run.sh"));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(sh.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi))
    return 0;
  base::WinHandle process(pi.hProcess), thread(pi.hThread);
  const std::string pid = base::JoinPath(dir, "pid");
  if (!WaitFor([&] { return IsFile(pid) || LinuxEnded(dir); })) return 0;
  auto text = base::ReadFile(pid);
  return text ? std::atoi(text->c_str()) : 0;
}

bool LinuxEnded(const std::string& dir) {
  return IsFile(base::JoinPath(dir, "status"));
}

void StopLinux(int pid, const std::string& dir) {
  if (pid <= 0 || LinuxEnded(dir)) return;
  base::WriteFile(base::JoinPath(dir, "stop"), "");
  WaitFor([&] { return LinuxEnded(dir); }, std::chrono::seconds(30));
}

bool UseParisZone() {
  // Paris's rules, whatever the zone's name (Wine names it after another zone with the
  // same rules): UTC+1, summer time +1 h from the last Sunday of March at 02:00 to the
  // last Sunday of October at 03:00.
  TIME_ZONE_INFORMATION tz{};
  if (GetTimeZoneInformation(&tz) == TIME_ZONE_ID_INVALID) return false;
  auto is = [](const SYSTEMTIME& t, WORD month, WORD hour) {
    return t.wYear == 0 && t.wMonth == month && t.wDay == 5 && t.wDayOfWeek == 0 &&
           t.wHour == hour && t.wMinute == 0;
  };
  return tz.Bias == -60 && tz.StandardBias == 0 && tz.DaylightBias == -60 &&
         is(tz.StandardDate, 10, 3) && is(tz.DaylightDate, 3, 2);
}

std::wstring EnvironmentBlock(const std::vector<std::string>& env) {
  return EnvBlock(env);
}

}  // namespace testutil
