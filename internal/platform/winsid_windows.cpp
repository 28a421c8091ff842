/*
 * Turns SIDs into their text form with ConvertSidToStringSidW, and reads the user SID of an access
 * token by sizing, then filling, a TOKEN_USER buffer whose SID goes to SidText. Failures become
 * WindowsError values carrying GetLastError's code.
 */
#include "platform/winsid.h"

#include <sddl.h>

#include <vector>

#include "base/win.h"
#include "platform/winerror.h"

namespace platform {

namespace {

base::Error lastError() {
  return WinError(static_cast<uint32_t>(GetLastError()));
}

}  // namespace

base::Result<std::string> SidText(PSID sid) {
  LPWSTR s = nullptr;
  if (!ConvertSidToStringSidW(sid, &s)) return base::Fail(lastError());
  std::string out = base::Narrow(s);
  LocalFree(s);
  return out;
}

base::Result<std::string> TokenUserSidText(HANDLE token) {
  DWORD n = 0;
  // This first call only reports the needed size in n; buf gets at least one byte.
  GetTokenInformation(token, TokenUser, nullptr, 0, &n);
  std::vector<unsigned char> buf(n ? n : 1);
  if (!GetTokenInformation(token, TokenUser, buf.data(), n, &n)) return base::Fail(lastError());
  return SidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

}  // namespace platform
