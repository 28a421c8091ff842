// The Windows bindings of the host layer against the real system (run under Wine in
// this project's tests): event sources, access lists, accounts, the logon value, the
// uninstall entry's version and the service manager's view of a missing service.
// Where Wine does not implement a call the test says so and skips.
#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "agent/host/autostart.h"
#include "agent/host/eventlog.h"
#include "agent/host/manager.h"
#include "agent/host/rights.h"
#include "agent/host/service.h"
#include "agent/host/system.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/win.h"
#include "ingest/destination.h"
#include "platform/syscmd.h"
#include "platform/winerror.h"
#include "testutil/testutil.h"
#include "winui/winui.h"

namespace agent {
namespace {

// What a system command prints, trimmed; fails the test when it cannot run.
std::string output(std::string_view name, const std::vector<std::string>& args) {
  // On a failed command the EXPECT records the failure and the returned text may be empty; the
  // test goes on.
  auto r = platform::execRunner(name, args);
  EXPECT_FALSE(r.err) << r.err.text();
  return std::string(base::TrimSpace(r.out));
}

// Whether the file system under path keeps access lists (Wine keeps them only where
// it can store extended attributes).
bool keepsAccessLists(const std::string& dir) {
  // Sets a protected list on a probe folder and reads it back; only an exact match counts as
  // keeping access lists.
  std::string probe = base::JoinPath(dir, "acl-probe");
  if (!base::MkdirAll(probe, 0700)) return false;
  auto sd = platform::SystemHost().AccessListOf("D:P(A;OICI;FA;;;WD)");
  // Either the conversion failed or it returned an empty pointer; neither can be written.
  if (!sd || !*sd || !platform::SystemHost().SetProtectedAccessList(probe, **sd)) return false;
  return testutil::FolderSDDL(probe) == "D:P(A;OICI;FA;;;WD)";
}

// The first Remove clears a key left by an earlier run, which would otherwise make Install fail
// with "already exists"; its error is ignored.
TEST(WindowsHostTest, EventSourceRegistersOnceAndRemoves) {
  eventSources* ev = systemEventSources();
  ASSERT_NE(ev, nullptr);
  const std::string src = "QuillBrook-test-source";
  (void)ev->Remove(src);
  ASSERT_TRUE(ev->Install(src, kEventMessageFile, kEventError | kEventWarning | kEventInfo));
  const std::string key =
      "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + src;
  // reg prints each value with its type, so one query checks the value name, the expandable type
  // and the unexpanded message-file path.
  std::string values = output("reg", {"query", key});
  EXPECT_NE(values.find("EventMessageFile"), std::string::npos) << values;
  EXPECT_NE(values.find("REG_EXPAND_SZ"), std::string::npos) << values;
  EXPECT_NE(values.find("%SystemRoot%\\System32\\EventCreate.exe"), std::string::npos) << values;
  EXPECT_NE(values.find("TypesSupported"), std::string::npos) << values;

  // A second registration says it exists, which the installation takes as done.
  auto again = ev->Install(src, kEventMessageFile, kEventError);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text().find("exists"), std::string::npos) << again.error().text();

  auto sink = ev->Open(src);
  ASSERT_TRUE(sink) << sink.error().text();
  // The handler's records reach the log: warnings as events with ID 2, errors with ID 1.
  eventLogHandler h(*sink);
  logging::Record warn;
  warn.level = logging::Level::kWarn;
  warn.message = "reprise sur échec non configurée";
  EXPECT_TRUE(h.Handle(warn));
  (*sink)->Close();
  (*sink)->Close();  // a second close is harmless
  // A closed sink refuses reports rather than using a released handle.
  EXPECT_FALSE((*sink)->Report(kEventWarning, 2, "after close"));

  ASSERT_TRUE(ev->Remove(src));
  // reg fails to query a key that no longer exists.
  auto gone = platform::execRunner("reg", {"query", key});
  EXPECT_TRUE(gone.err);
}

// Run from a console, the process is not a service, so runAsOSService must neither run the
// function nor claim the run, and no OS log handler is set up.
TEST(WindowsHostTest, ConsoleProcessIsNotAService) {
  serviceDispatcher* d = systemDispatcher();
  ASSERT_NE(d, nullptr);
  auto is = d->IsWindowsService();
  ASSERT_TRUE(is) << is.error().text();
  EXPECT_FALSE(*is);
  bool called = false;
  auto r = runAsOSService(
      [&](const base::Context&) -> base::Result<void> {
        called = true;
        return {};
      },
      logging::Logger());
  EXPECT_FALSE(r.handled);
  EXPECT_FALSE(called);
  EXPECT_FALSE(osLogHandler().handler);
}

TEST(WindowsHostTest, MissingServiceReadsAsNotInstalled) {
  // Expects no installed service on the test machine; Status reads that as not installed, and
  // Start and Stop both return errServiceNotInstalled.
  auto m = newManager();
  ASSERT_TRUE(m);
  auto st = (*m)->Status();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->State, platform::kSvcNotInstalled);
  EXPECT_EQ((*m)->Stop().error(), errServiceNotInstalled());
  EXPECT_EQ((*m)->Start().error(), errServiceNotInstalled());
}

TEST(WindowsHostTest, AccountsMatchTheEnvironment) {
  Accounts& acc = SystemAccounts();
  auto sid = acc.CurrentUserSID();
  ASSERT_TRUE(sid) << sid.error().text();
  // Only the prefix of the current user's SID is checked, since the rest differs between machines.
  EXPECT_TRUE(sid->starts_with("S-1-5-")) << *sid;

  // cmd expands the environment variables, giving the user and machine names the lookups must
  // match.
  const std::string user = output("cmd", {"/c", "echo", "%USERNAME%"});
  const std::string machine = output("cmd", {"/c", "echo", "%COMPUTERNAME%"});
  auto a = lookupUserSID(acc, user);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->sid, *sid);
  // The full name is the machine name, a backslash and the user name, compared ignoring letter
  // case.
  EXPECT_TRUE(base::AsciiEqualFold(a->full_name, machine + "\\" + user)) << a->full_name;
  auto full = lookupName(*sid);
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(*full, a->full_name);

  // An empty user name targets the current user.
  auto target = installTargetUser("");
  ASSERT_TRUE(target) << target.error().text();
  EXPECT_EQ(target->sid, *sid);
  EXPECT_EQ(target->full_name, a->full_name);

  auto missing = installTargetUser("nobody-here-at-all");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("utilisateur \"nobody-here-at-all\" introuvable"))
      << missing.error().text();
  // CheckSID rejects text that is not SID text and accepts a well-formed SID.
  EXPECT_FALSE(acc.CheckSID("not-a-sid"));
  EXPECT_TRUE(acc.CheckSID("S-1-5-32-544"));
  EXPECT_FALSE(runningAsSystem());
}

TEST(WindowsHostTest, MergeAddsInheritableFullControl) {
  base::TempDir tmp;
  aclSystem* acl = systemAcl();
  ASSERT_NE(acl, nullptr);
  auto sid = SystemAccounts().CurrentUserSID();
  ASSERT_TRUE(sid);
  auto current = acl->Read(tmp.path());
  ASSERT_TRUE(current) << current.error().text();
  std::vector<aclEntry> add;
  for (std::string_view s :
       {std::string_view(*sid), platform::kLocalSystemSID, platform::kAdministratorsSID}) {
    // Every entry gets full file access; the current user gets one trustee type number, the two
    // well-known accounts another.
    add.push_back({std::string(s), s == *sid ? 1 : 5, kFileAllAccess, 3, 1, false});
  }
  auto merged = acl->Merge(*current, add);
  ASSERT_TRUE(merged) << merged.error().text();
  for (const auto& want : add) {
    bool found = false;
    // A match must be explicit rather than inherited, mode 1, with every bit of full access and
    // both low inheritance bits set.
    for (const auto& e : merged->entries) {
      if (e.sid == want.sid && !e.inherited && e.mode == 1 &&
          (e.rights & kFileAllAccess) == kFileAllAccess && (e.inheritance & 3) == 3) {
        found = true;
      }
    }
    EXPECT_TRUE(found) << want.sid;
  }
  EXPECT_FALSE(acl->ParseSID("S-1-nonsense"));
  // Reading a missing folder returns Win32 error 2, the file-not-found code.
  EXPECT_EQ(platform::WinErrorCode(acl->Read(tmp.Join("missing")).error()), 2u);
  // Merging again adds nothing: each account already has its entry.
  auto twice = acl->Merge(*merged, add);
  ASSERT_TRUE(twice);
  if (testutil::UnderWine() && twice->entries.size() != merged->entries.size()) {
    GTEST_SKIP() << "Wine's SetEntriesInAclW adds a second entry for an account that already "
                    "has one instead of merging them";
  }
  EXPECT_EQ(twice->entries.size(), merged->entries.size());
}

TEST(WindowsHostTest, SecureDestinationMergesThreeEntries) {
  base::TempDir tmp;
  auto sid = SystemAccounts().CurrentUserSID();
  ASSERT_TRUE(sid);
  auto r = secureDestination(tmp.path(), *sid);
  ASSERT_TRUE(r) << r.error().text();
  if (!keepsAccessLists(tmp.path())) {
    GTEST_SKIP() << "Wine does not keep folder access lists: SetNamedSecurityInfoW succeeds and "
                    "GetNamedSecurityInfoW reads back the list it derives from the Unix mode";
  }
  const std::string photos = ingest::PhotosRoot(tmp.path());
  const std::string first = testutil::FolderSDDL(photos);
  // Each of the three accounts must have its own entry in the read-back text.
  for (const std::string& who : {*sid, std::string("SY"), std::string("BA")}) {
    EXPECT_NE(first.find("(A;OICI;FA;;;" + who + ")"), std::string::npos) << first;
  }
  // The protected marker must be absent, so the folder still inherits from its parent.
  EXPECT_EQ(first.find("D:P"), std::string::npos) << "still inherits from its parent: " << first;
  // Again: nothing changes.
  ASSERT_TRUE(secureDestination(tmp.path(), *sid));
  EXPECT_EQ(testutil::FolderSDDL(photos), first);
  // No owner: nothing is made.
  base::TempDir other;
  // With an empty owner the call still succeeds but creates no photos folder.
  ASSERT_TRUE(secureDestination(other.path(), ""));
  EXPECT_FALSE(base::Stat(ingest::PhotosRoot(other.path())));
}

TEST(WindowsHostTest, TrayRunValueReadsBackWithReg) {
  base::TempDir tmp;
  const std::string exe = base::JoinPath(tmp.path(), "quillbrook.exe");
  // Writes the Run value for the tray; reg reads it back under HKLM.
  ASSERT_TRUE(setTrayAutostart(exe));
  const std::string key = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  std::string q = output("reg", {"query", key, "/v", "QuillBrook"});
  EXPECT_NE(q.find("REG_SZ"), std::string::npos) << q;
  EXPECT_NE(q.find(trayCommand(exe)), std::string::npos) << q;
  ASSERT_TRUE(removeTrayAutostart());
  EXPECT_TRUE(platform::execRunner("reg", {"query", key, "/v", "QuillBrook"}).err);
  // Removing a value that is already gone still succeeds.
  EXPECT_TRUE(removeTrayAutostart());  // already absent
}

TEST(WindowsHostTest, UninstallVersionOnlyIntoAnExistingEntry) {
  const std::string key =
      "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QuillBrook";
  (void)platform::execRunner("reg", {"delete", key, "/f"});
  // With no entry there, the update must not create one.
  winui::UpdateUninstallVersion("abc1234");
  EXPECT_TRUE(platform::execRunner("reg", {"query", key}).err) << "the agent made the entry";

  // The installer package makes the entry; the agent keeps its version current.
  ASSERT_FALSE(
      platform::execRunner("reg", {"add", key, "/v", "DisplayName", "/d", "Fernhollow", "/f"}).err);
  winui::UpdateUninstallVersion("abc1234");
  std::string q = output("reg", {"query", key, "/v", "DisplayVersion"});
  EXPECT_NE(q.find("abc1234"), std::string::npos) << q;
  (void)platform::execRunner("reg", {"delete", key, "/f"});
}

TEST(WindowsHostTest, FolderLinkIsRefused) {
  base::TempDir tmp;
  const std::string target = base::JoinPath(tmp.path(), "elsewhere");
  ASSERT_TRUE(base::MkdirAll(target, 0700));
  const std::string root = base::JoinPath(tmp.path(), "root");
  ASSERT_TRUE(base::MkdirAll(root, 0700));
  const std::string photos = ingest::PhotosRoot(root);
  wchar_t full[MAX_PATH];
  // The link target is made absolute, since a relative target would resolve from the link's own
  // folder.
  ASSERT_GT(GetFullPathNameW(base::WidePath(target).c_str(), MAX_PATH, full, nullptr), 0u);
  if (!CreateSymbolicLinkW(
          base::WidePath(photos).c_str(), full,
          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "no folder link can be made here (error " << GetLastError() << ")";
  }
  // The link is checked on disk, because the create call can report success without making one.
  if (GetFileAttributesW(base::WidePath(photos).c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "Wine's CreateSymbolicLinkW reports success without making a link";
  auto r = openFolderNoFollow(photos);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("est un lien"), std::string::npos) << r.error().text();
}

// The folder of this test program, where the build puts the service probe too.
std::string programDir() {
  // Cuts the module path at its last slash or backslash, leaving the program's folder.
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring w(buf, n);
  return base::Narrow(w.substr(0, w.find_last_of(L"\\/")));
}

// A path with its drive: the service runs in another current folder (and drive).
std::string fullPath(const std::string& p) {
  wchar_t buf[MAX_PATH];
  // The returned path includes the drive, so the service, which runs in another current folder,
  // finds the same place.
  DWORD n = GetFullPathNameW(base::WidePath(p).c_str(), MAX_PATH, buf, nullptr);
  return base::Narrow(std::wstring(buf, n));
}

// The service's last exit codes, as the service manager keeps them.
std::pair<DWORD, DWORD> exitCodes() {
  // Opens only what the status query needs; a missing service or a failed open gives (0, 0).
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = m ? OpenServiceW(m, L"QuillBrook", SERVICE_QUERY_STATUS) : nullptr;
  SERVICE_STATUS st{};
  if (s) QueryServiceStatus(s, &st);
  if (s) CloseServiceHandle(s);
  if (m) CloseServiceHandle(m);
  return {st.dwWin32ExitCode, st.dwServiceSpecificExitCode};
}

// Whether the service manager kept the three restarts of the installation.
bool hasRecoveryActions() {
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = m ? OpenServiceW(m, L"QuillBrook", SERVICE_QUERY_CONFIG) : nullptr;
  // A fixed aligned buffer is enough for a few actions; exactly three must be stored.
  alignas(8) BYTE buf[1024];
  DWORD need = 0;
  bool ok = s && QueryServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, buf, sizeof buf, &need) &&
            reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buf)->cActions == 3;
  if (s) CloseServiceHandle(s);
  if (m) CloseServiceHandle(m);
  return ok;
}

std::string readNote(const base::TempDir& dir, std::string_view name) {
  // A missing or unreadable note reads as empty text.
  auto r = base::ReadFile(dir.Join(name));
  return r ? *r : std::string();
}

// Polls every 100 ms, then checks once more after the deadline, so a condition that becomes true
// right at the end still counts.
bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return cond();
}

// Whether some service is still starting: a service manager that has just booted
// starts its automatic services one after the other and makes every other start wait.
bool serviceStarting() {
  // One enumeration into a 256 KiB buffer; if it fails, for example because more services exist
  // than fit, the answer is "not starting".
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
  if (!m) return false;
  std::vector<BYTE> buf(256 * 1024);
  DWORD need = 0, count = 0, resume = 0;
  bool starting = false;
  if (EnumServicesStatusExW(m, SC_ENUM_PROCESS_INFO, SERVICE_WIN32 | SERVICE_DRIVER,
                            SERVICE_STATE_ALL, buf.data(), static_cast<DWORD>(buf.size()), &need,
                            &count, &resume, nullptr)) {
    auto* all = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSW*>(buf.data());
    for (DWORD i = 0; i < count; ++i)
      starting |= all[i].ServiceStatusProcess.dwCurrentState == SERVICE_START_PENDING;
  }
  CloseServiceHandle(m);
  return starting;
}

class WindowsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Waits up to 90 seconds for other services to finish starting; the result is ignored, so a
    // test can still run while one is starting.
    waitFor([] { return !serviceStarting(); }, std::chrono::seconds(90));
    probe_ = programDir() + "\\svc_probe.exe";
    ASSERT_TRUE(base::Stat(probe_)) << probe_;
    auto m = newManager();
    ASSERT_TRUE(m);
    // Uninstall runs before each test and its error is ignored, so anything left by an earlier run
    // is removed.
    m_ = *m;
    (void)m_->Uninstall();
    spec_.Exe = probe_;
    // The probe gets the temporary folder's full path, where it writes its notes.
    spec_.Args = {fullPath(dir_.path())};
    spec_.Paths.config = spec_.Paths.state = dir_.path();
    spec_.Paths.logs = dir_.Join("logs");
    spec_.Port = 47820;
  }
  // Removes the service even when the test failed part way.
  void TearDown() override { (void)m_->Uninstall(); }

  std::string probe_;
  base::TempDir dir_;
  managerPtr m_;
  installSpec spec_;
};

TEST_F(WindowsServiceTest, InstallStartStatusStopUninstall) {
  installResult res = m_->Install(spec_);
  ASSERT_FALSE(res.err) << res.err.text();
  ASSERT_GE(res.notes.size(), 2u);
  // The first note mentions the port, the second the display name.
  EXPECT_NE(res.notes[0].find("47820"), std::string::npos) << res.notes[0];
  EXPECT_NE(res.notes[1].find("Fernhollow"), std::string::npos) << res.notes[1];

  auto st = m_->Status();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->State, platform::kSvcRunning);
  EXPECT_NE(st->PID, 0u);
  // The probe writes its process id into "running", which must match the PID the service manager
  // reports.
  ASSERT_TRUE(
      waitFor([&] { return !readNote(dir_, "running").empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(readNote(dir_, "running"), std::to_string(st->PID));
  // Started by the service manager: the event log handler is there and takes records.
  EXPECT_EQ(readNote(dir_, "eventlog"), "open");
  EXPECT_TRUE(waitFor([&] { return readNote(dir_, "reported") == "ok"; }, std::chrono::seconds(5)))
      << readNote(dir_, "reported");
  // Wine's event log traces each event on the service's standard error, which
  // scripts/test-windows collects.
  if (const char* events = std::getenv("QB_WINE_SERVICES_LOG")) {
    EXPECT_TRUE(waitFor(
        [&] {
          auto text = base::ReadFile(events);
          return text && text->find("L\"sonde du journal\"") != std::string::npos;
        },
        std::chrono::seconds(5)))
        << "the probe's warning is not in " << events;
  }

  auto conn = systemSCM()->Connect();
  ASSERT_TRUE(conn);
  auto svc = (*conn)->Open(kServiceName);
  ASSERT_TRUE(svc);
  auto cfg = (*svc)->Config();
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->binary_path, binaryPath(probe_, spec_.Args));
  EXPECT_EQ(cfg->display_name, "Fernhollow");
  EXPECT_EQ(cfg->start_type, kStartAutomatic);
  // LocalSystem reads back as the empty account.
  EXPECT_EQ(cfg->account, "");
  EXPECT_FALSE(cfg->description.empty());
  // Closes the service and connection handles so that later stops and deletions are not held up by
  // them.
  svc->reset();
  conn->reset();

  // Start on a running service returns at once; Stop ends the agent cleanly.
  ASSERT_TRUE(m_->Start());
  const auto t0 = std::chrono::steady_clock::now();
  auto stopped = m_->Stop();
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  st = m_->Status();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->State, platform::kSvcStopped);
  EXPECT_TRUE(waitFor([&] { return !readNote(dir_, "ended").empty(); }, std::chrono::seconds(5)));
  // The stop was asked for: a clean end for the service manager, whatever the agent gave.
  EXPECT_EQ(readNote(dir_, "ended"), "handled cancelled");
  EXPECT_EQ(exitCodes().first, 0u);
  ASSERT_TRUE(m_->Stop());  // already stopped

  ASSERT_TRUE(m_->Start());
  st = m_->Status();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->State, platform::kSvcRunning);

  // A second installation reconfigures the one service and restarts it.
  spec_.Args = {fullPath(dir_.path()), "fail"};
  ASSERT_TRUE(m_->Stop());
  (void)base::RemoveAll(dir_.Join("running"));
  (void)base::RemoveAll(dir_.Join("ended"));
  res = m_->Install(spec_);
  EXPECT_FALSE(res.err) << res.err.text();
  conn = systemSCM()->Connect();
  ASSERT_TRUE(conn);
  svc = (*conn)->Open(kServiceName);
  ASSERT_TRUE(svc);
  cfg = (*svc)->Config();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->binary_path, binaryPath(probe_, spec_.Args));
  svc->reset();
  conn->reset();

  // An agent that ends by itself with an error ends the service as a failure.
  ASSERT_TRUE(waitFor(
      [&] {
        auto s = m_->Status();
        return s && s->State == platform::kSvcStopped && !readNote(dir_, "ended").empty();
      },
      std::chrono::seconds(15)));
  // A service-specific failure: ERROR_SERVICE_SPECIFIC_ERROR, with the probe's code 1 beside it.
  EXPECT_EQ(exitCodes(), std::make_pair(DWORD{ERROR_SERVICE_SPECIFIC_ERROR}, DWORD{1}));
  EXPECT_EQ(readNote(dir_, "ended"), "handled the probe gave up");
  // The recovery actions start it again 10 seconds later.
  if (!hasRecoveryActions()) {
    ASSERT_TRUE(m_->Uninstall());
    GTEST_SKIP() << "Wine's service manager keeps no recovery actions (QueryServiceConfig2W "
                    "of SERVICE_CONFIG_FAILURE_ACTIONS: ERROR_INVALID_LEVEL), so it never "
                    "restarts a failed service";
  }
  (void)base::RemoveAll(dir_.Join("running"));
  // The recovery action restarts the service after 10 seconds; 14 seconds leaves room for the
  // restart.
  EXPECT_TRUE(
      waitFor([&] { return !readNote(dir_, "running").empty(); }, std::chrono::seconds(14)));

  ASSERT_TRUE(m_->Uninstall());
  st = m_->Status();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->State, platform::kSvcNotInstalled);
  // Uninstall also removes the tray's Run value.
  EXPECT_TRUE(platform::execRunner(
                  "reg", {"query", "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v",
                          "QuillBrook"})
                  .err);
  // A second uninstall with nothing left still succeeds.
  EXPECT_TRUE(m_->Uninstall());  // nothing left to remove
}

}  // namespace
}  // namespace agent
