// The store encrypted by the system's data protection for the account running the agent.
#include "i18n/i18n.h"
#include "platform/host.h"
#include "secrets/store.h"

namespace secrets {

namespace {

// Stands in where the system has no data protection: every use fails plainly.
class Unavailable final : public DataProtector {
 public:
  base::Result<std::string> Protect(std::string_view, std::string_view, std::string_view,
                                    uint32_t) override {
    return base::Fail(platform::ErrUnsupported());
  }
  base::Result<std::string> Unprotect(std::string_view, std::string_view, uint32_t) override {
    return base::Fail(platform::ErrUnsupported());
  }
};

}  // namespace

DataProtector* DPAPI::protector() const {
  static Unavailable unavailable;
  if (protector_) return protector_;
  DataProtector* system = SystemDataProtector();
  return system ? system : &unavailable;
}

base::Result<std::string> DPAPI::Load() const {
  QB_ASSIGN_OR_RETURN(std::string blob, File(path_).Load());
  auto plain = protector()->Unprotect(blob, kProtectEntropy, kCryptProtectUIForbidden);
  if (!plain) {
    return base::Fail(i18n::Errorf(
        "secrets: DPAPI ne peut pas déchiffrer %s (clé d'un autre compte ? le service tourne "
        "sous SYSTEM) : %w",
        path_, plain.error()));
  }
  return plain;
}

base::Result<void> DPAPI::Save(std::string_view data) const {
  if (data.empty()) return base::Fail(i18n::New("secrets: secret vide"));
  // Bound to the account that runs the process (not the whole machine), and never a
  // prompt: the service has no desktop.
  auto blob =
      protector()->Protect(data, kProtectDescription, kProtectEntropy, kCryptProtectUIForbidden);
  if (!blob) return base::Fail(i18n::Errorf("secrets: DPAPI : %w", blob.error()));
  return writeFileAtomic(path_, *blob);
}

base::Result<void> DPAPI::Delete() const {
  return File(path_).Delete();
}

std::string DPAPI::String() const {
  return i18n::D("DPAPI du compte du service, fichier %s (SYSTEM et Administrateurs)", path_);
}

}  // namespace secrets
