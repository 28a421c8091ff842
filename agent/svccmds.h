// The service commands: install, uninstall, start, stop and status, and the two
// operations behind install and uninstall that the installer's actions also call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "platform/paths.h"

namespace agent {

int cmdInstall(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);
int cmdUninstall(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);
int cmdStart(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);
int cmdStatus(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);
int cmdStop(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);

struct installOptions {
  std::string stateDir;  // the override folder; empty for the system locations
  std::string dest;
  std::string name;
  std::string user;
  bool linger = false;
  bool force = false;
  bool noUser = false;
};

// Prepares the folders and configuration, gives the main profile its photos folder and
// registers the service. 0, or 1 after a failure line naming "install".
int installAgent(const installOptions& o, base::Writer& out, base::Writer& err);

// Removes the service; with purge also the key set and the agent's own files. Photos,
// and anything the agent did not create, are never removed.
base::Result<void> uninstallAgent(const platform::Paths& p, bool purge, base::Writer& out);

// True once "agent.json" can be read and carries the public keys.
bool waitPublicKeys(const platform::Paths& p, base::Duration timeout);

// The running program's path, links resolved where possible, made absolute.
base::Result<std::string> executable();

}  // namespace agent
