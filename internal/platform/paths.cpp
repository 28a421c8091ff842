#include "platform/paths.h"

#include <cstdlib>

#include "base/file.h"
#include "base/path.h"
#include "platform/accounts.h"
#include "platform/host.h"

namespace platform {

namespace {
Paths FromFolder(std::string folder, bool override_dir) {
  Paths p;
  p.config = folder;
  p.state = folder;
  p.logs = base::JoinPath(folder, "logs");
  p.override_dir = override_dir;
  return p;
}
}  // namespace

base::Result<std::string> DefaultStateDir() {
#ifdef _WIN32
  QB_ASSIGN_OR_RETURN(Paths p, defaultPaths(SystemHost()));
  return p.config;
#else
  // A NAS service or a container started without an override still has a home.
  return std::string("/var/lib/quillbrook");
#endif
}

base::Result<Paths> Resolve(std::string_view override_dir) {
  std::string dir(override_dir);
  if (dir.empty()) {
#ifdef _WIN32
    // The wide environment: the narrow one holds the ANSI code page's text, which
    // loses every character outside it.
    dir = SystemHost().Getenv("QUILLBROOK_STATE_DIR");
#else
    const char* env = std::getenv("QUILLBROOK_STATE_DIR");
    if (env) dir = env;
#endif
  }
  if (!dir.empty()) {
    QB_ASSIGN_OR_RETURN(std::string abs, base::AbsPath(dir));
    return FromFolder(std::move(abs), true);
  }
  QB_ASSIGN_OR_RETURN(std::string def, DefaultStateDir());
  return FromFolder(std::move(def), false);
}

base::Result<void> Paths::MkdirAll() const {
  return MkdirAll(SystemHost());
}

base::Result<void> Paths::MkdirAll(Host& host) const {
  const std::string dirs[] = {config, state, logs};
  for (const std::string& d : dirs) {
    if (d.empty()) continue;
    QB_RETURN_IF_ERROR(base::MkdirAll(d, 0700));
  }
  if (override_dir) return {};
  return secureDirs(host, dirs);
}

}  // namespace platform
