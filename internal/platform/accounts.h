// Windows accounts and the agent's folders: an account's SID and Pictures folder, the
// account running the process, and the protected access list of the machine-wide
// folders. Each helper has a form that takes the Host, for tests.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/host.h"
#include "platform/paths.h"

namespace platform {

inline constexpr std::string_view kLocalSystemSID = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSID = "S-1-5-32-544";
// Full access for LocalSystem and Administrators only, inherited by everything inside,
// not inherited from the parent.
inline constexpr std::string_view kProtectedFolderSDDL = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
inline constexpr std::string_view kProfileListKey =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";

struct UserSID {
  std::string sid;        // text form
  std::string full_name;  // domain (or machine), a backslash, the account name
};

// The SID of an account name. Fails with "utilisateur %q introuvable : %w".
base::Result<UserSID> LookupUserSID(std::string_view name);
base::Result<UserSID> LookupUserSID(Host& host, std::string_view name);

// The Pictures folder of an account: the process's own account gets its real known
// folder (unless it is LocalSystem); any other account the "Pictures" sub-folder of its
// profile folder as the registry's profile list records it. Existence is not checked.
base::Result<std::string> DefaultPictures(std::string_view sid);
base::Result<std::string> DefaultPictures(Host& host, std::string_view sid);

// The SID text of the account that runs the process.
base::Result<std::string> CurrentUserSID();
base::Result<std::string> CurrentUserSID(Host& host);

// True for LocalSystem's SID exactly.
bool isSystem(std::string_view sid);

// The machine-wide folders under the ProgramData known folder (else the "ProgramData"
// variable): "QuillBrook" and its "logs", Override false.
base::Result<Paths> defaultPaths(Host& host);

// Gives each non-empty folder, in order, the protected access list of
// kProtectedFolderSDDL. Stops at the first failure ("platform: droits de %s : %w").
base::Result<void> secureDirs(Host& host, std::span<const std::string> dirs);

}  // namespace platform
