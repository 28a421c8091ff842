// Durable folder creation and file content hashing.
#include "ingest/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/file.h"
#include "base/path.h"

namespace ingest {

base::Result<void> mkdirAllSync(std::string_view path, mode_t mode) {
  // Absent folders collected while walking up from path, deepest first: for a/b/c with only a
  // existing, missing holds a/b/c then a/b.
  std::vector<std::string> missing;  // deepest first
  std::string p = base::CleanPath(path);
  for (;;) {
    auto st = base::Stat(p);
    if (st) {
      if (!S_ISDIR(st->st_mode)) return base::Fail(base::PathError("mkdir", p, ENOTDIR));
      break;
    }
    // Any stat failure other than absence, such as a permission error, stops the walk before
    // anything is created.
    if (!base::IsNotExist(st.error())) return base::Fail(st.error());
    missing.push_back(p);
    std::string parent = base::DirName(p);
    // DirName returns its argument at the top of the path, which ends the walk.
    if (parent == p) break;
    p = std::move(parent);
  }
  // Created shallowest first, then its parent is flushed so the new entry itself is recorded.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // MkdirAll accepts a folder that another filing made in the meantime.
    QB_RETURN_IF_ERROR(base::MkdirAll(*it, mode));
    QB_RETURN_IF_ERROR(base::SyncDir(base::DirName(*it)));
  }
  return {};
}

base::Result<bool> fileHasHash(std::string_view path, std::string_view sha256) {
  QB_ASSIGN_OR_RETURN(base::Fd fd, base::OpenFile(path, O_RDONLY));
  constexpr size_t kBuf = 1 << 20;
  auto buf = std::make_unique_for_overwrite<char[]>(kBuf);
  base::Sha256 h;
  for (;;) {
    QB_ASSIGN_OR_RETURN(size_t n, base::ReadSome(fd.get(), std::span<char>(buf.get(), kBuf), path));
    if (n == 0) break;
    h.Update(std::string_view(buf.get(), n));
  }
  // Exact string comparison, so a digest given in upper case never matches.
  return h.FinalHex() == sha256;
}

}  // namespace ingest
