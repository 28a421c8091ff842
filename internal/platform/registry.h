// The machine's registry (HKEY_LOCAL_MACHINE) as the agent uses it: text values of a
// few keys. Callers take a Registry so tests hand a recording fake; on systems without
// a registry every call fails with ErrUnsupported.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// An open key; closed when destroyed.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // A text value; a missing value is a WindowsError with kErrorFileNotFound.
  virtual base::Result<std::string> GetString(std::string_view name) = 0;
  virtual base::Result<void> SetString(std::string_view name, std::string_view value) = 0;
  // A missing value is a WindowsError with kErrorFileNotFound.
  virtual base::Result<void> DeleteValue(std::string_view name) = 0;
};

// Reading values only, reading and setting them, or setting them only.
enum class RegAccess { kQuery, kQuerySet, kSet };

class Registry {
 public:
  virtual ~Registry() = default;
  // An existing key under HKEY_LOCAL_MACHINE ("Software\\...").
  virtual base::Result<std::unique_ptr<RegistryKey>> Open(std::string_view path,
                                                          RegAccess access) = 0;
  // The key, created with its missing parents when absent.
  virtual base::Result<std::unique_ptr<RegistryKey>> Create(std::string_view path,
                                                            RegAccess access) = 0;
};

// The system's registry; a stand-in that refuses every call where there is none.
Registry& SystemRegistry();

}  // namespace platform
