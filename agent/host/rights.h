// The Windows service runs as LocalSystem while the photos belong to a person's
// account: which account runs the process, which account owns the photos, and the
// owner's rights on a destination's photos folder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/host/accounts.h"
#include "base/error.h"
#include "base/file.h"
#include "platform/accounts.h"
#include "platform/paths.h"

namespace agent {

// True when the process runs as LocalSystem; false also when the account cannot be read.
bool runningAsSystem(Accounts& accounts);
bool runningAsSystem();

// A foreground agent needs an override folder or the service's account on Windows:
// "sous Windows, l'agent tourne en service (%s install / start). Pour un essai au
// premier plan : %s run --state-dir C:\QuillBrook-essai" otherwise.
base::Result<void> foregroundAllowed(const platform::Paths& paths, Accounts& accounts);
// On Windows as above; elsewhere there is no service account to defer to and a
// foreground run is always allowed.
base::Result<void> foregroundAllowed(const platform::Paths& paths);

// The account that owns the photos: the named one, else the one running the process
// (refused when that is LocalSystem). The full name is empty when it cannot be found.
base::Result<Account> installTargetUser(std::string_view name, Accounts& accounts);
// On Windows as above; elsewhere there are no Windows accounts: no name gives no owner,
// a name is the lookup's error.
base::Result<Account> installTargetUser(std::string_view name);

// DOMAIN\name of a SID text.
base::Result<std::string> lookupName(std::string_view sid, Accounts& accounts);
base::Result<std::string> lookupName(std::string_view sid);

// One explicit entry of a folder's access list.
struct aclEntry {
  std::string sid;
  int trustee_type = 1;    // 1 user, 5 well-known group
  uint32_t rights = 0;     // access mask
  int inheritance = 0;     // 3: to sub-folders and files
  int mode = 1;            // 1 grant
  bool inherited = false;  // came from the parent folder
  friend bool operator==(const aclEntry&, const aclEntry&) = default;
};

struct folderAcl {
  std::vector<aclEntry> entries;
  // The system's own form of the list when it came from the system (entries are its
  // readable view); merges and writes go through it so nothing the view leaves out is
  // lost.
  std::string raw;
  friend bool operator==(const folderAcl&, const folderAcl&) = default;
};

inline constexpr uint32_t kFileAllAccess = 0x1F01FF;

// Folder access lists.
class aclSystem {
 public:
  virtual ~aclSystem() = default;
  // The conversion of a SID text (its error when it is not one).
  virtual base::Result<void> ParseSID(std::string_view sid) = 0;
  // A folder's access list; a folder without one is a WindowsError 4312.
  virtual base::Result<folderAcl> Read(std::string_view path) = 0;
  // The system's merge of explicit entries: a grant for an account that already has an
  // explicit allowing entry adds its rights to it, otherwise a new entry is added.
  virtual base::Result<folderAcl> Merge(const folderAcl& acl, std::span<const aclEntry> add) = 0;
  // Sets the access list only (owner and group unchanged, inheritance kept).
  virtual base::Result<void> Write(std::string_view path, const folderAcl& acl) = 0;
};

// Opens a folder without following a final symbolic link; a link is refused ("%s est
// un lien : droits non accordés").
base::Result<base::Fd> openFolderNoFollow(std::string_view dir);

// Creates the destination's photos folder (mode 0750) and merges into its access list
// inheritable full control for the owner, LocalSystem and Administrators. Without an
// owner SID it does nothing. Without access lists (acl null) only the folder is made.
base::Result<void> secureDestination(std::string_view root, std::string_view owner_sid,
                                     aclSystem* acl);
base::Result<void> secureDestination(std::string_view root, std::string_view owner_sid);

}  // namespace agent
