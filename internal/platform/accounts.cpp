// Windows account folders and the protected access list of the agent's folders, written
// against the Host interface.
#include "platform/accounts.h"

#include "base/path.h"
#include "i18n/i18n.h"

namespace platform {

bool isSystem(std::string_view sid) {
  return sid == kLocalSystemSID;
}

base::Result<UserSID> LookupUserSID(Host& host, std::string_view name) {
  auto acct = host.LookupAccount(name);
  if (!acct) return base::Fail(i18n::Errorf("utilisateur %q introuvable : %w", name, acct.error()));
  return UserSID{acct->sid, acct->domain + "\\" + acct->name};
}

base::Result<UserSID> LookupUserSID(std::string_view name) {
  return LookupUserSID(SystemHost(), name);
}

base::Result<std::string> CurrentUserSID(Host& host) {
  return host.TokenUserSID();
}

base::Result<std::string> CurrentUserSID() {
  return CurrentUserSID(SystemHost());
}

base::Result<std::string> DefaultPictures(Host& host, std::string_view sid) {
  if (sid.empty()) {
    return base::Fail(i18n::New("platform: utilisateur cible inconnu (quillbrook install --user)"));
  }
  // The process's own account: its real Pictures folder, also when the user moved it.
  // LocalSystem's known folder is the service profile's, never a person's.
  auto current = host.TokenUserSID();
  if (current && *current == sid && !isSystem(sid)) {
    auto own = host.KnownFolderPath(kFolderPictures);
    if (own && !own->empty()) return *own;
  }
  std::string key_path = std::string(kProfileListKey) + std::string(sid);
  auto key = host.OpenLocalMachineKey(key_path);
  if (!key)
    return base::Fail(i18n::Errorf("platform: profil de %s introuvable : %w", sid, key.error()));
  // The key closes when it goes out of scope, on every way out.
  QB_ASSIGN_OR_RETURN(std::string profile, (*key)->GetString("ProfileImagePath"));
  QB_ASSIGN_OR_RETURN(std::string expanded, host.ExpandEnvironment(profile));
  return base::JoinPath(expanded, "Pictures");
}

base::Result<std::string> DefaultPictures(std::string_view sid) {
  return DefaultPictures(SystemHost(), sid);
}

base::Result<Paths> defaultPaths(Host& host) {
  std::string program_data;
  auto known = host.KnownFolderPath(kFolderProgramData);
  if (known && !known->empty()) {
    program_data = *known;
  } else {
    program_data = host.Getenv("ProgramData");
  }
  if (program_data.empty()) {
    return base::Fail(i18n::New("platform: dossier ProgramData introuvable"));
  }
  Paths p;
  p.config = base::JoinPath(program_data, "QuillBrook");
  p.state = p.config;
  p.logs = base::JoinPath(p.config, "logs");
  p.override_dir = false;
  return p;
}

base::Result<void> secureDirs(Host& host, std::span<const std::string> dirs) {
  QB_ASSIGN_OR_RETURN(std::optional<AccessList> acl, host.AccessListOf(kProtectedFolderSDDL));
  if (!acl) return base::Fail(WinError(kErrorObjectNotFound));
  for (const std::string& dir : dirs) {
    if (dir.empty()) continue;
    auto set = host.SetProtectedAccessList(dir, *acl);
    if (!set) return base::Fail(i18n::Errorf("platform: droits de %s : %w", dir, set.error()));
  }
  return {};
}

}  // namespace platform
