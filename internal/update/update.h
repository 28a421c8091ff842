// Self-update client: fetches the update server's signed manifest, checks its Ed25519
// signature before trusting any of it, downloads one file of a release with its size
// and SHA-256 checked, and swaps it into place keeping the previous file as ".old".
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/client.h"

namespace update {

const base::Error& ErrDisabled();      // "mise à jour automatique désactivée dans ce build"
const base::Error& ErrBadSignature();  // "manifeste de mise à jour mal signé"
const base::Error& ErrNoFile();        // "pas de binaire pour cette plateforme dans le manifeste"
const base::Error& ErrMismatch();      // "binaire téléchargé différent du manifeste"
const base::Error& ErrTooBig();        // "trop gros"

// Caps on what the server may send.
inline constexpr int64_t kMaxManifest = 1 << 20;
inline constexpr int64_t kSignatureSize = 64;
inline constexpr int64_t kMaxFile = int64_t{512} << 20;

// One file of a release ("files" of "manifest.json").
struct File {
  std::string SHA256;  // hexadecimal, compared without regard to case
  int64_t Size = 0;
};

struct Manifest {
  int64_t Serial = 0;
  std::string Version;
  std::map<std::string, File> Files;  // manifest key (Key) -> file
};

struct Client {
  std::string BaseURL;                        // without a trailing "/"
  std::array<unsigned char, 32> PublicKey{};  // Ed25519 key that signs manifests
  int64_t Current = 0;                        // this build's serial
  httpclient::Client HTTP;

  struct LatestResult {
    Manifest manifest;
    bool newer = false;  // a newer serial that holds the asked key
    base::Error err;
  };
  // The server's manifest. A newer one without `key` comes with ErrNoFile; the same or
  // an older serial is no update and no error.
  LatestResult Latest(const base::Context& ctx, std::string_view key) const;

  // Downloads the file of `key` next to `target` (as target + ".new", streamed and
  // hashed on the way), checks it against the manifest and puts it in place; the
  // previous file stays as target + ".old" until Cleanup.
  base::Result<void> Apply(const base::Context& ctx, const Manifest& m, std::string_view key,
                           std::string_view target) const;
};

// The client for a base address ("" for the build's); ErrDisabled when self-update is
// off ("off", no address, no key in this build).
base::Result<Client> Default(std::string_view base);

// Removes target + ".old" and target + ".new" (failures ignored).
void Cleanup(std::string_view target);

// The running program's path with symbolic links resolved (unresolved when that fails).
base::Result<std::string> Executable();

// One line for the version output: the update address (without any user name or
// password it holds) or "off", with this build's serial, in the default language.
std::string Describe(std::string_view base);

// True when `path` holds exactly the manifest's file for `key`.
bool Matches(const Manifest& m, std::string_view key, std::string_view path);

// The manifest key of a file name: the build's system and processor, "/", the name
// ("linux-amd64/quillbrook"); on Windows ".exe" is added when the name lacks it
// ("windows-amd64/quillbrook.exe" for "quillbrook" and "quillbrook.exe" alike).
std::string Key(std::string_view name);

// The connection settings of update downloads: the environment's proxy and 300 seconds
// per request, body included.
httpclient::Options HTTPOptions();

}  // namespace update
