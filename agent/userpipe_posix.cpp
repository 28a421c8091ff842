// The per-user channel's Unix parts: file owners are uids, the channel a socket.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "agent/userpipe.h"
#include "base/path.h"

namespace agent {

base::Result<proofFile> statProof(int dir, std::string_view folder, std::string_view proof) {
  proofFile f;
  if (::fstatat(dir, std::string(proof).c_str(), &f.st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(base::PathError("lstat", base::JoinPath(folder, proof), errno));
  }
  // Every Unix file system records an owner, so the owner check always applies here.
  f.owner = "S-1-22-1-" + std::to_string(f.st.st_uid);
  return f;
}

std::shared_ptr<adminTransport> systemUserTransport() {
  return unixUserTransport("/run/quillbrook/user.sock");
}

}  // namespace agent
