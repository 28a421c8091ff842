// Where the agent's secrets live: a store holds one secret file, either a plain file
// readable by its owner only or a file encrypted by the system's data protection for
// the account that runs the agent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/paths.h"

namespace secrets {

// "secrets: aucune clé enregistrée": the store holds no secret.
const base::Error& ErrNoStoredKey();

class Store {
 public:
  virtual ~Store() = default;
  // Removes the secret; one that does not exist is no error.
  virtual base::Result<void> Delete() const = 0;
  // The secret; ErrNoStoredKey when there is none.
  virtual base::Result<std::string> Load() const = 0;
  // Replaces the secret atomically.
  virtual base::Result<void> Save(std::string_view data) const = 0;
  // Where and how the secret is kept, in the default language.
  virtual std::string String() const = 0;
};

// A plain file holding the secret unchanged, mode 0600 in a 0700 folder.
class File final : public Store {
 public:
  explicit File(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  base::Result<void> Delete() const override;
  base::Result<std::string> Load() const override;
  base::Result<void> Save(std::string_view data) const override;
  std::string String() const override;

 private:
  std::string path_;
};

// The system's data protection (Windows DPAPI): encryption bound to the account that
// runs the process, on this machine.
class DataProtector {
 public:
  virtual ~DataProtector() = default;
  // CryptProtectData: the description is UTF-8 here (the binding converts it).
  virtual base::Result<std::string> Protect(std::string_view data, std::string_view description,
                                            std::string_view entropy, uint32_t flags) = 0;
  // CryptUnprotectData, no description asked for.
  virtual base::Result<std::string> Unprotect(std::string_view blob, std::string_view entropy,
                                              uint32_t flags) = 0;
};
// This system's data protection; nullptr where there is none (Linux).
DataProtector* SystemDataProtector();

inline constexpr uint32_t kCryptProtectUIForbidden = 1;
inline constexpr std::string_view kProtectDescription = "QuillBrook";
// Passed with every encryption and decryption of "keys.dpapi". Never change it: files
// written with one value cannot be read with another.
inline constexpr std::string_view kProtectEntropy = "QuillBrook agent keys v1";
static_assert(kProtectEntropy.size() == 24);

// A file holding the secret as the data protection encrypted it.
class DPAPI final : public Store {
 public:
  // protector: the system's when null.
  explicit DPAPI(std::string path, DataProtector* protector = nullptr)
      : path_(std::move(path)), protector_(protector) {}
  const std::string& path() const { return path_; }
  base::Result<void> Delete() const override;
  base::Result<std::string> Load() const override;
  base::Result<void> Save(std::string_view data) const override;
  std::string String() const override;

 private:
  DataProtector* protector() const;
  std::string path_;
  DataProtector* protector_;
};

inline constexpr std::string_view kKeysFile = "keys.json";
inline constexpr std::string_view kKeysProtectedFile = "keys.dpapi";

// The key set's store for these folders: "keys.json" for a folder the user named, else
// "keys.dpapi" with the data protection. Where the system has no data protection
// (protector null), "keys.json" in either case. Reads and creates nothing.
std::unique_ptr<Store> Default(const platform::Paths& paths);
std::unique_ptr<Store> Default(const platform::Paths& paths, DataProtector* protector);

// Owner-only atomic write: parent folders made 0700, the data written to a new
// temporary sibling (unique name, never following a planted link) with mode 0600,
// flushed, then renamed over path. On failure the old file stays and no temporary
// file is left.
base::Result<void> writeFileAtomic(std::string_view path, std::string_view data);

}  // namespace secrets
