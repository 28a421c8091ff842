// Where the agent keeps its own files: one folder for configuration and state with a
// "logs" sub-folder, either the machine-wide default or a folder the user names.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

class Host;

struct Paths {
  std::string config;         // folder of "agent.json" and the stored key set
  std::string state;          // folder of the databases and other state files (same folder)
  std::string logs;           // its "logs" sub-folder
  bool override_dir = false;  // true when named by --state-dir or QUILLBROOK_STATE_DIR

  // Creates the three folders (mode 0700), stopping at the first failure. The
  // machine-wide folders then get a protected access list for the system account and
  // the administrators (on Linux: owner only); a user-named folder keeps what it
  // inherits.
  base::Result<void> MkdirAll() const;
  base::Result<void> MkdirAll(Host& host) const;
};

// The folders: the override argument when not empty, else QUILLBROOK_STATE_DIR, made
// absolute; else the machine-wide default ("/var/lib/quillbrook" on Linux, the
// ProgramData folder's "QuillBrook" on Windows). Creates nothing.
base::Result<Paths> Resolve(std::string_view override_dir);

// The machine-wide folder of this system (tests and diagnostics).
base::Result<std::string> DefaultStateDir();

}  // namespace platform
