// The plain-file store, the owner-only atomic write and the choice of the key store.
#include "secrets/store.h"

#include "base/file.h"
#include "base/path.h"
#include "i18n/i18n.h"

namespace secrets {

const base::Error& ErrNoStoredKey() {
  static const base::Error e = i18n::New("secrets: aucune clé enregistrée");
  return e;
}

base::Result<void> writeFileAtomic(std::string_view path, std::string_view data) {
  QB_RETURN_IF_ERROR(base::MkdirAll(base::DirName(path), 0700));
  // A fresh temporary name opened with O_EXCL|O_NOFOLLOW: a file or link planted in the
  // folder under a predictable name can never receive the secret.
  return base::WriteFileAtomic(path, data, {.mode = 0600, .sync = true});
}

base::Result<std::string> File::Load() const {
  auto data = base::ReadFile(path_);
  if (!data) {
    if (base::IsNotExist(data.error())) return base::Fail(ErrNoStoredKey());
    return base::Fail(data.error());
  }
  return data;
}

base::Result<void> File::Save(std::string_view data) const {
  return writeFileAtomic(path_, data);
}

base::Result<void> File::Delete() const {
  auto r = base::Remove(path_);
  if (!r && !base::IsNotExist(r.error())) return r;
  return {};
}

std::string File::String() const {
  return i18n::D("fichier %s (lisible par vous seul)", path_);
}

std::unique_ptr<Store> Default(const platform::Paths& paths, DataProtector* protector) {
  if (paths.override_dir || protector == nullptr) {
    return std::make_unique<File>(base::JoinPath(paths.config, kKeysFile));
  }
  return std::make_unique<DPAPI>(base::JoinPath(paths.config, kKeysProtectedFile), protector);
}

std::unique_ptr<Store> Default(const platform::Paths& paths) {
  return Default(paths, SystemDataProtector());
}

}  // namespace secrets
