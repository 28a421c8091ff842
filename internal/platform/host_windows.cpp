// The Windows facilities behind the folder and account helpers.
#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <knownfolders.h>
#include <objbase.h>
#include <sddl.h>
#include <shlobj.h>

#include <vector>

#include "base/win.h"
#include "platform/host.h"
#include "platform/winsid.h"

namespace platform {

namespace {

// Reads the calling thread's last Win32 error code. It must run directly after the failing call,
// before any other API call can overwrite that code.
base::Error lastError() {
  return WinError(static_cast<uint32_t>(GetLastError()));
}

// Host over Win32. Each method widens UTF-8 text for the wide calls, narrows the results back to
// UTF-8, and reports failures as WinError codes.
class WinHost final : public Host {
 public:
  base::Result<std::string> KnownFolderPath(const KnownFolderID& id) override {
    GUID g;
    // CLSIDFromString takes only the braced form, so the ID's GUID text is wrapped in braces. Text
    // that still does not parse fails as an invalid parameter.
    std::wstring text = L"{" + base::Widen(id.guid) + L"}";
    if (CLSIDFromString(text.c_str(), &g) != S_OK)
      return base::Fail(WinError(ERROR_INVALID_PARAMETER));
    PWSTR p = nullptr;
    // The shell allocates the path with the COM allocator. It is freed with CoTaskMemFree on the
    // failure path and, after narrowing, on the success path.
    HRESULT hr = SHGetKnownFolderPath(g, 0, nullptr, &p);
    if (FAILED(hr)) {
      if (p) CoTaskMemFree(p);
      return base::Fail(WinError(static_cast<uint32_t>(hr)));
    }
    std::string out = base::Narrow(p);
    CoTaskMemFree(p);
    return out;
  }

  std::string Getenv(std::string_view name) override {
    std::wstring n = base::Widen(name);
    // The first call has no buffer and returns the size including the terminating null. 0 means
    // the variable is unset or unreadable, and both cases give an empty string.
    DWORD size = GetEnvironmentVariableW(n.c_str(), nullptr, 0);
    if (size == 0) return {};
    std::wstring v(size, L'\0');
    DWORD got = GetEnvironmentVariableW(n.c_str(), v.data(), size);
    // The second call returns the length without the null. A 14-character value gives size 15 and
    // got 14, so the spare null is cut.
    v.resize(got);
    return base::Narrow(v);
  }

  base::Result<Account> LookupAccount(std::string_view name) override {
    std::wstring w = base::Widen(name);
    DWORD n = 0, d = 0;
    SID_NAME_USE use;
    // Sizing call with null buffers. It fails, but it fills n with the SID's byte size and d with
    // the domain's length. If n is still 0, the name was not found.
    LookupAccountNameW(nullptr, w.c_str(), nullptr, &n, nullptr, &d, &use);
    if (n == 0) return base::Fail(lastError());
    std::vector<unsigned char> sid(n);
    std::wstring dom(d, L'\0');
    if (!LookupAccountNameW(nullptr, w.c_str(), sid.data(), &n, dom.data(), &d, &use)) {
      return base::Fail(lastError());
    }
    dom.resize(d);
    Account a;
    QB_ASSIGN_OR_RETURN(a.sid, SidText(sid.data()));
    a.domain = base::Narrow(dom);
    // The name as the system spells it.
    DWORD nn = 0, dd = 0;
    // A second lookup, this time by SID, gives the account name in the system's own spelling and
    // case rather than as the caller typed it.
    LookupAccountSidW(nullptr, sid.data(), nullptr, &nn, nullptr, &dd, &use);
    // Each buffer is at least one character long, even when the sizing call reported zero.
    std::wstring nm(nn ? nn : 1, L'\0'), dm(dd ? dd : 1, L'\0');
    if (LookupAccountSidW(nullptr, sid.data(), nm.data(), &nn, dm.data(), &dd, &use)) {
      nm.resize(nn);
      a.name = base::Narrow(nm);
    } else {
      size_t slash = name.rfind('\\');
      a.name = std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
    }
    return a;
  }

  base::Result<std::string> TokenUserSID() override {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return base::Fail(lastError());
    // t owns the token handle and closes it when the method returns, after TokenUserSidText has
    // read it.
    base::WinHandle t(token);
    return TokenUserSidText(token);
  }

  base::Result<std::unique_ptr<RegistryKey>> OpenLocalMachineKey(std::string_view path) override {
    // Reading only: the profile list is not the agent's to change, and an account
    // without administrator rights may still read it.
    return SystemRegistry().Open(path, RegAccess::kQuery);
  }

  base::Result<std::string> ExpandEnvironment(std::string_view text) override {
    std::wstring w = base::Widen(text);
    DWORD n = ExpandEnvironmentStringsW(w.c_str(), nullptr, 0);
    if (n == 0) return base::Fail(lastError());
    std::wstring out(n, L'\0');
    n = ExpandEnvironmentStringsW(w.c_str(), out.data(), n);
    if (n == 0) return base::Fail(lastError());
    // n counts the terminating null. An expansion of 10 characters gives n = 11, and 10 characters
    // are kept.
    out.resize(n - 1);
    return base::Narrow(out);
  }

  base::Result<std::optional<AccessList>> AccessListOf(std::string_view sddl) override {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(base::Widen(sddl).c_str(),
                                                              SDDL_REVISION_1, &sd, nullptr)) {
      return base::Fail(lastError());
    }
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    std::optional<AccessList> out;
    // A descriptor with no DACL, or with a null one, yields nullopt rather than an empty list.
    if (GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted) && present && acl) {
      // The ACL points inside the descriptor, so its AclSize bytes are copied out before LocalFree
      // releases the descriptor.
      out = AccessList{std::string(reinterpret_cast<const char*>(acl), acl->AclSize)};
    }
    LocalFree(sd);
    return out;
  }

  base::Result<void> SetProtectedAccessList(std::string_view path, const AccessList& acl) override {
    std::wstring w = base::WidePath(path);
    // SetNamedSecurityInfoW takes a non-const ACL pointer, so it gets a private copy of the bytes
    // instead of the caller's const data.
    std::string copy = acl.data;
    // The PROTECTED flag stops the folder from inheriting entries from its parent, so only the
    // given list applies.
    DWORD rc = SetNamedSecurityInfoW(
        w.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
        nullptr, nullptr, reinterpret_cast<PACL>(copy.data()), nullptr);
    if (rc != ERROR_SUCCESS) return base::Fail(WinError(rc));
    return {};
  }
};

}  // namespace

Host& SystemHost() {
  // One instance for the whole process, built on the first call.
  static WinHost h;
  return h;
}

}  // namespace platform
