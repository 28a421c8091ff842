// The Windows data protection (DPAPI): CryptProtectData and CryptUnprotectData.
#include <windows.h>
// windows.h first
#include <dpapi.h>

#include "base/win.h"
#include "platform/winerror.h"
#include "secrets/store.h"

namespace secrets {

namespace {

// Wraps the view's bytes for the API without copying them, so the view must outlive the call; the
// const_cast is there only because DATA_BLOB holds a non-const pointer, and the size is narrowed
// to DWORD.
DATA_BLOB blobOf(std::string_view s) {
  return DATA_BLOB{static_cast<DWORD>(s.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

// The service's output copied into our own memory; its buffer is released on every
// way out.
std::string take(DATA_BLOB& out) {
  std::string s;
  // The output is only filled on success, so a null pointer (as on most failures) gives an empty
  // string and frees nothing.
  if (out.pbData) {
    s.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
    // The copy is made first, then the service's buffer is zeroed so no plaintext is left in freed
    // memory.
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
  }
  // Reset so a second take on the same blob finds nothing to free.
  out = {};
  return s;
}

class winProtector final : public DataProtector {
 public:
  base::Result<std::string> Protect(std::string_view data, std::string_view description,
                                    std::string_view entropy, uint32_t flags) override {
    DATA_BLOB in = blobOf(data), ent = blobOf(entropy), out{};
    std::wstring desc = base::Widen(description);
    if (!CryptProtectData(&in, desc.c_str(), &ent, nullptr, nullptr, flags, &out)) {
      // Read before take, whose LocalFree call could overwrite the thread's last error.
      DWORD code = GetLastError();
      take(out);
      return base::Fail(platform::WinError(static_cast<uint32_t>(code)));
    }
    return take(out);
  }

  base::Result<std::string> Unprotect(std::string_view blob, std::string_view entropy,
                                      uint32_t flags) override {
    DATA_BLOB in = blobOf(blob), ent = blobOf(entropy), out{};
    // The null second argument means the description stored in the blob is not asked for.
    if (!CryptUnprotectData(&in, nullptr, &ent, nullptr, nullptr, flags, &out)) {
      DWORD code = GetLastError();
      take(out);
      return base::Fail(platform::WinError(static_cast<uint32_t>(code)));
    }
    return take(out);
  }
};

}  // namespace

DataProtector* SystemDataProtector() {
  // One instance for the whole process, so the pointer handed out stays valid until the program
  // ends.
  static winProtector p;
  return &p;
}

}  // namespace secrets
