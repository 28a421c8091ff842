// The per-user channel's Windows parts: its named pipe, and a file's owner from its
// security descriptor.
#include <windows.h>
// windows.h first
#include <aclapi.h>

#include <cerrno>
#include <memory>

#include "agent/userpipe.h"
#include "base/path.h"
#include "base/sys.h"
#include "base/win.h"
#include "platform/winerror.h"
#include "platform/winsid.h"

namespace agent {

// By path under the folder: the folder itself was opened without following a link.
base::Result<proofFile> statProof(int, std::string_view folder, std::string_view proof) {
  const std::string path = base::JoinPath(folder, proof);
  proofFile f;
  if (base::sys::lstat(path.c_str(), &f.st) != 0) {
    return base::Fail(base::PathError("lstat", path, errno));
  }
  if (!S_ISREG(f.st.st_mode)) return f;
  // On a volume that does not keep ACLs (no FILE_PERSISTENT_ACLS), the file has no owner to check,
  // so it is marked ownerless instead of failing.
  if (!persistentACLs(folder)) {
    f.ownerless = true;
    return f;
  }
  bool ok = false;
  std::wstring wide = base::WidePath(path, &ok);
  // A path that cannot be converted to UTF-16 is reported as EINVAL under the same "lstat" label
  // as the stat failure.
  if (!ok) return base::Fail(base::PathError("lstat", path, EINVAL));
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                   nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return base::Fail(platform::WinError(rc));
  // owner points into the descriptor buffer, so held must outlive SidText; LocalFree then releases
  // it on every return.
  std::unique_ptr<void, decltype(&LocalFree)> held(sd, &LocalFree);
  if (!owner) return base::Fail(platform::WinError(static_cast<uint32_t>(GetLastError())));
  QB_ASSIGN_OR_RETURN(f.owner, platform::SidText(owner));
  return f;
}

bool persistentACLs(std::string_view path) {
  bool ok = true;
  const std::wstring w = base::WidePath(path, &ok);
  // Any failed step answers true, so statProof still tries the owner lookup and reports that error
  // rather than silently marking the file ownerless.
  if (!ok) return true;
  wchar_t root[MAX_PATH + 1] = {};
  if (!GetVolumePathNameW(w.c_str(), root, MAX_PATH)) return true;
  DWORD flags = 0;
  if (!GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) return true;
  return (flags & FILE_PERSISTENT_ACLS) != 0;
}

std::shared_ptr<adminTransport> systemUserTransport() {
  return namedPipeTransport(std::string(kUserPipeName), std::string(kUserPipeSDDL),
                            std::string(kLocalSystemSID));
}

}  // namespace agent
