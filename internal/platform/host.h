// The system facilities behind the folder and account helpers (known folders, account
// lookup, the registry's profile list, security descriptors), as an interface of our
// own: SystemHost() answers with this system's equivalents, tests pass a recording fake.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/registry.h"
#include "platform/winerror.h"

namespace platform {

// A known folder of the Windows shell, named by its identifier.
struct KnownFolderID {
  std::string_view name;
  std::string_view guid;
};
inline constexpr KnownFolderID kFolderProgramData{"ProgramData",
                                                  "62AB5D82-FDC1-4DC3-A9DD-070D1D495D97"};
inline constexpr KnownFolderID kFolderPictures{"Pictures", "33E28130-4E1E-4676-835A-98395C3BC3BB"};

// An account as the system's lookup reports it.
struct Account {
  std::string sid;     // security identifier in text form
  std::string domain;  // the domain or machine that holds the account
  std::string name;    // the account name as the lookup spells it
};

// An access list ready to be applied to folders: an owned copy, opaque to callers.
struct AccessList {
  std::string data;
};

class Host {
 public:
  virtual ~Host() = default;
  // A known folder of the process's own account, asked without flags.
  virtual base::Result<std::string> KnownFolderPath(const KnownFolderID& id) = 0;
  // An environment variable; empty when unset.
  virtual std::string Getenv(std::string_view name) = 0;
  // A bare account name, or domain\name, among the machine's and the domain's accounts.
  virtual base::Result<Account> LookupAccount(std::string_view name) = 0;
  // The SID text of the user of the process's access token.
  virtual base::Result<std::string> TokenUserSID() = 0;
  // A key under HKEY_LOCAL_MACHINE, opened for reading values only.
  virtual base::Result<std::unique_ptr<RegistryKey>> OpenLocalMachineKey(std::string_view path) = 0;
  // The text with its %NAME% environment references replaced.
  virtual base::Result<std::string> ExpandEnvironment(std::string_view text) = 0;
  // The access list of a security descriptor given in SDDL; nullopt when it has none.
  virtual base::Result<std::optional<AccessList>> AccessListOf(std::string_view sddl) = 0;
  // Replaces every entry of a folder's access list with acl, marked protected (no
  // inheritance from the parent), in one step; owner, group and audit list stay.
  virtual base::Result<void> SetProtectedAccessList(std::string_view path,
                                                    const AccessList& acl) = 0;
};

// This system's facilities. On Linux: accounts come from the password database (a SID is
// the numeric user id in text form), the Pictures folder is the account's home
// "Pictures", the profile list answers "ProfileImagePath" with the home folder, and a
// protected access list leaves the folder to its owner alone (mode 0700). What has no
// equivalent fails with ErrUnsupported().
Host& SystemHost();

}  // namespace platform
