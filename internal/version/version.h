// Texts fixed when the program is built: source revision, release serial, update
// server and its verification key, update period; and the version line.
#pragma once

#include <string>
#include <string_view>

namespace version {

struct Settings {
  std::string commit;            // 7 lower-case hexadecimal digits
  std::string serial;            // release serial, decimal
  std::string default_base_url;  // update server when none is configured
  std::string verify_key;        // base64 Ed25519 public key; empty turns self-update off
  std::string period;            // update check period, a duration text ("2m")
};

// The settings of this build (or a test's override).
const Settings& Build();
inline std::string_view Commit() {
  return Build().commit;
}
inline std::string_view Serial() {
  return Build().serial;
}
inline std::string_view DefaultBaseURL() {
  return Build().default_base_url;
}
inline std::string_view VerifyKey() {
  return Build().verify_key;
}
inline std::string_view Period() {
  return Build().period;
}

// The system and processor words of this build, as Go names them ("linux", "amd64").
std::string_view OS();
std::string_view Arch();

// "quillbrook <commit> (<os>/<arch>)".
std::string String();

// Replaces the build settings for the life of the object (tests only; not thread-safe).
class ScopedOverride {
 public:
  explicit ScopedOverride(Settings s);
  ~ScopedOverride();
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  Settings saved_;
};

}  // namespace version
