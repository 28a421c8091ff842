// Windows accounts: the process token's user and the local security authority's
// name and SID lookups.
#include <windows.h>
// windows.h first
#include <sddl.h>

#include <vector>

#include "agent/host/accounts.h"
#include "base/win.h"
#include "platform/winerror.h"
#include "platform/winsid.h"

namespace agent {

namespace {

// Wraps the thread's last Win32 error code, so it must be called right after the failing API call,
// before another call can overwrite that code.
base::Error lastError() {
  return platform::WinError(static_cast<uint32_t>(GetLastError()));
}

// The "DOMAIN\NAME" of a SID.
base::Result<std::string> fullName(PSID sid) {
  // Two calls: the first, with null buffers, only reports in n and d the sizes needed, so n still
  // 0 afterwards means the lookup itself failed.
  DWORD n = 0, d = 0;
  SID_NAME_USE use;
  LookupAccountSidW(nullptr, sid, nullptr, &n, nullptr, &d, &use);
  if (n == 0) return base::Fail(lastError());
  std::wstring name(n, L'\0'), dom(d, L'\0');
  if (!LookupAccountSidW(nullptr, sid, name.data(), &n, dom.data(), &d, &use)) {
    return base::Fail(lastError());
  }
  // Trims each string to the length the successful call wrote back into n and d, dropping the
  // unused tail of the buffers.
  name.resize(n);
  dom.resize(d);
  return base::Narrow(dom) + "\\" + base::Narrow(name);
}

class WinAccounts final : public Accounts {
 public:
  base::Result<std::string> CurrentUserSID() override {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return base::Fail(lastError());
    base::WinHandle t(token);
    return platform::TokenUserSidText(token);
  }

  base::Result<Account> LookupName(std::string_view name) override {
    std::wstring w = base::Widen(name);
    DWORD n = 0, d = 0;
    SID_NAME_USE use;
    LookupAccountNameW(nullptr, w.c_str(), nullptr, &n, nullptr, &d, &use);
    if (n == 0) return base::Fail(lastError());
    // Here n is the SID's size in bytes, while d counts the wide characters of the domain name.
    std::vector<unsigned char> sid(n);
    std::wstring dom(d, L'\0');
    if (!LookupAccountNameW(nullptr, w.c_str(), sid.data(), &n, dom.data(), &d, &use)) {
      return base::Fail(lastError());
    }
    Account a;
    auto text = platform::SidText(sid.data());
    if (!text) return base::Fail(text.error());
    a.sid = *text;
    // The full name comes from a reverse lookup of the found SID, not from dom, so it has the
    // "DOMAIN\NAME" shape that fullName builds.
    auto full = fullName(sid.data());
    if (!full) return base::Fail(full.error());
    a.full_name = *full;
    return a;
  }

  base::Result<void> CheckSID(std::string_view sid) override {
    PSID p = nullptr;
    // The converted SID is allocated by the system and must be released with LocalFree; only
    // whether the conversion succeeds matters here.
    if (!ConvertStringSidToSidW(base::Widen(sid).c_str(), &p)) return base::Fail(lastError());
    LocalFree(p);
    return {};
  }

  base::Result<std::string> LookupSID(std::string_view sid) override {
    PSID p = nullptr;
    if (!ConvertStringSidToSidW(base::Widen(sid).c_str(), &p)) return base::Fail(lastError());
    // p is freed only after fullName has finished using it.
    auto full = fullName(p);
    LocalFree(p);
    return full;
  }
};

}  // namespace

Accounts& SystemAccounts() {
  static WinAccounts a;
  return a;
}

}  // namespace agent
