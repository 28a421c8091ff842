// Accounts and destination rights.
#include "agent/host/rights.h"

#include <fcntl.h>

#include <cerrno>

#include "agent/host/system.h"
#include "base/file.h"
#include "base/sys.h"
#include "i18n/i18n.h"
#include "ingest/destination.h"

namespace agent {

// Decides which account runs the agent and which account owns the photos, and grants that owner
// rights on a destination's photos folder. Each operation takes injected Accounts or aclSystem,
// and an overload passes the system's own. secureDestination makes the folder, opens it without
// following a final link, then parses every SID before reading, merging and writing the access
// list.
bool runningAsSystem(Accounts& accounts) {
  auto sid = accounts.CurrentUserSID();
  // A failed SID read counts as not system, not as an error.
  return sid && platform::isSystem(*sid);
}

bool runningAsSystem() {
  return runningAsSystem(SystemAccounts());
}

base::Result<void> foregroundAllowed(const platform::Paths& paths, Accounts& accounts) {
  // An override folder allows the run whatever the account.
  if (paths.override_dir || runningAsSystem(accounts)) return {};
  return base::Fail(
      i18n::Errorf("sous Windows, l'agent tourne en service (%s install / start). Pour un essai "
                   "au premier plan : %s run --state-dir C:\\QuillBrook-essai",
                   "quillbrook", "quillbrook"));
}

base::Result<void> foregroundAllowed(const platform::Paths& paths) {
#if defined(_WIN32)
  return foregroundAllowed(paths, SystemAccounts());
#else
  (void)paths;
  return {};
#endif
}

base::Result<Account> installTargetUser(std::string_view name, Accounts& accounts) {
  if (!name.empty()) return lookupUserSID(accounts, name);
  QB_ASSIGN_OR_RETURN(std::string sid, accounts.CurrentUserSID());
  if (platform::isSystem(sid))
    return base::Fail(i18n::New("lancé sous le compte système : préciser --user DOMAINE\\NOM"));
  Account a{sid, ""};
  // A failed name lookup is dropped, leaving the SID with an empty full name.
  if (auto full = lookupName(sid, accounts)) a.full_name = *full;
  return a;
}

base::Result<Account> installTargetUser(std::string_view name) {
#if defined(_WIN32)
  return installTargetUser(name, SystemAccounts());
#else
  if (name.empty()) return Account{};
  return lookupUserSID(SystemAccounts(), name);
#endif
}

base::Result<std::string> lookupName(std::string_view sid, Accounts& accounts) {
  return accounts.LookupSID(sid);
}

base::Result<std::string> lookupName(std::string_view sid) {
  return lookupName(sid, SystemAccounts());
}

base::Result<base::Fd> openFolderNoFollow(std::string_view dir) {
  auto fd = base::OpenFile(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd) return fd;
  const int code = base::ErrnoOf(fd.error());
  // These codes alone do not prove a link, so lstat confirms one before the open's own error is
  // replaced.
  if (code == ELOOP || code == ENOTDIR) {
    if (auto st = base::Lstat(dir); st && S_ISLNK(st->st_mode)) {
      return base::Fail(i18n::Errorf("%s est un lien : droits non accordés", dir));
    }
  }
  return fd;
}

base::Result<void> secureDestination(std::string_view root, std::string_view owner_sid,
                                     aclSystem* acl) {
  if (owner_sid.empty()) return {};
  const std::string dir = ingest::PhotosRoot(root);
  QB_RETURN_IF_ERROR(base::MkdirAll(dir, 0750));
  // The owner may have put a link where the photos folder goes: granting rights
  // through it would hand the owner whatever folder it points to. The folder is opened
  // without following a final link, and held open while its rights change.
  QB_ASSIGN_OR_RETURN(base::Fd held, openFolderNoFollow(dir));
  // Returning here still runs the link check above.
  if (!acl) return {};
  std::vector<aclEntry> grants;
  for (std::string_view sid :
       {owner_sid, platform::kLocalSystemSID, platform::kAdministratorsSID}) {
    // All three SIDs are parsed before anything is read, so a bad owner SID leaves the list
    // untouched.
    QB_RETURN_IF_ERROR(acl->ParseSID(sid));
    aclEntry e;
    e.sid = std::string(sid);
    // When the owner is LocalSystem, both of its grants get type 1, and the merge folds them into
    // one entry.
    e.trustee_type = sid == owner_sid ? 1 : 5;
    e.rights = kFileAllAccess;
    e.inheritance = 3;
    e.mode = 1;
    grants.push_back(std::move(e));
  }
  QB_ASSIGN_OR_RETURN(folderAcl current, acl->Read(dir));
  QB_ASSIGN_OR_RETURN(folderAcl merged, acl->Merge(current, grants));
  return acl->Write(dir, merged);
}

base::Result<void> secureDestination(std::string_view root, std::string_view owner_sid) {
  return secureDestination(root, owner_sid, systemAcl());
}

}  // namespace agent
