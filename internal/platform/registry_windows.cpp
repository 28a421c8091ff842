// The registry under HKEY_LOCAL_MACHINE, through the wide Win32 calls.
#include <windows.h>

#include "base/win.h"
#include "platform/registry.h"
#include "platform/winerror.h"

namespace platform {

namespace {

// Registry calls return their status directly rather than through GetLastError, so the status is
// wrapped as it stands.
base::Error RegError(LSTATUS rc) {
  return WinError(static_cast<uint32_t>(rc));
}

// kQuerySet, and any other value, falls to the default and asks for both query and set rights.
REGSAM SamOf(RegAccess a) {
  switch (a) {
    case RegAccess::kQuery:
      return KEY_QUERY_VALUE;
    case RegAccess::kSet:
      return KEY_SET_VALUE;
    default:
      return KEY_QUERY_VALUE | KEY_SET_VALUE;
  }
}

// Owns the open key handle and closes it when destroyed.
class WinKey final : public RegistryKey {
 public:
  explicit WinKey(HKEY k) : k_(k) {}
  ~WinKey() override { RegCloseKey(k_); }

  base::Result<std::string> GetString(std::string_view name) override {
    std::wstring n = base::Widen(name);
    DWORD type = 0, size = 0;
    // Sizing call with no buffer. It gives the value's type and byte size, and a missing value
    // fails here with the registry's status.
    LSTATUS rc = RegQueryValueExW(k_, n.c_str(), nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return base::Fail(RegError(rc));
    // Only text types are read. A REG_EXPAND_SZ value comes back unexpanded, with its %variables%
    // as stored.
    if (type != REG_SZ && type != REG_EXPAND_SZ)
      return base::Fail(RegError(ERROR_UNSUPPORTED_TYPE));
    // One character beyond the reported size leaves room for a null when the stored value lacks
    // one. A size of 10 bytes gives a 6-character buffer, offered as 12 bytes.
    std::wstring v(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(v.size() * sizeof(wchar_t));
    rc = RegQueryValueExW(k_, n.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(v.data()), &size);
    if (rc != ERROR_SUCCESS) return base::Fail(RegError(rc));
    // size now holds the bytes actually written. The text is cut to that many characters and its
    // trailing nulls are dropped.
    v.resize(size / sizeof(wchar_t));
    while (!v.empty() && v.back() == L'\0')
      v.pop_back();
    return base::Narrow(v);
  }

  base::Result<void> SetString(std::string_view name, std::string_view value) override {
    std::wstring n = base::Widen(name), v = base::Widen(value);
    // The byte count includes the terminating null, so "abc" is stored as 8 bytes.
    LSTATUS rc = RegSetValueExW(k_, n.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                                static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) return base::Fail(RegError(rc));
    return {};
  }

  base::Result<void> DeleteValue(std::string_view name) override {
    LSTATUS rc = RegDeleteValueW(k_, base::Widen(name).c_str());
    if (rc != ERROR_SUCCESS) return base::Fail(RegError(rc));
    return {};
  }

 private:
  HKEY k_;
};

class WinRegistry final : public Registry {
 public:
  base::Result<std::unique_ptr<RegistryKey>> Open(std::string_view path, RegAccess a) override {
    HKEY k = nullptr;
    // Open fails when the key does not exist. Create below makes the key along with any missing
    // parents.
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, base::Widen(path).c_str(), 0, SamOf(a), &k);
    if (rc != ERROR_SUCCESS) return base::Fail(RegError(rc));
    // The WinKey pointer is converted to the RegistryKey interface that the Result holds.
    return std::unique_ptr<RegistryKey>(std::make_unique<WinKey>(k));
  }
  base::Result<std::unique_ptr<RegistryKey>> Create(std::string_view path, RegAccess a) override {
    HKEY k = nullptr;
    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, base::Widen(path).c_str(), 0, nullptr, 0,
                                 SamOf(a), nullptr, &k, nullptr);
    if (rc != ERROR_SUCCESS) return base::Fail(RegError(rc));
    return std::unique_ptr<RegistryKey>(std::make_unique<WinKey>(k));
  }
};

}  // namespace

Registry& SystemRegistry() {
  static WinRegistry r;
  return r;
}

}  // namespace platform
