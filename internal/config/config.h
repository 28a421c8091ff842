// The agent's configuration record ("agent.json"): its identity, where it listens, the
// public halves of its keys, and the profiles (one per person whose phones send photos).
// The main profile is derived from top-level fields; further profiles are a list.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace config {

inline constexpr int64_t kDefaultPort = 47820;
inline constexpr int64_t kConsolePortOffset = 2;
inline constexpr std::string_view kMainProfileName = "Principal";
inline constexpr std::string_view kFallbackAgentName = "QuillBrook";
inline constexpr std::string_view kFileName = "agent.json";
inline constexpr size_t kMaxProfileName = 64;  // code points

const base::Error& ErrNotConfigured();   // "config: agent non configuré"
const base::Error& ErrUnknownProfile();  // "config: profil inconnu"
const base::Error&
ErrOtherAgentKeys();  // "config: les clés enregistrées appartiennent à un autre agent"

struct PublicKeys {
  std::string age_recipient;
  std::string spki_sha256;
};

struct DSMSettings {
  std::string root;
  bool auto_profiles = false;
  bool private_folders = false;  // "private"
};

struct Profile {
  std::string id;
  std::string name;
  std::string dest_dir;
  std::string owner_sid;
  std::string owner_name;
  std::string language;
  std::string console_hash;
};

struct Config {
  std::string agent_id;
  std::string dest_dir;
  std::string name;
  int64_t port = 0;
  std::string listen_host;
  std::optional<PublicKeys> public_keys;  // "public"
  std::string target_user_sid;
  std::string target_user_name;
  std::string update_url;
  std::optional<base::Time> key_exported_at;
  std::optional<DSMSettings> dsm;
  std::string main_profile_name;
  std::string main_language;
  std::string main_console_hash;
  std::vector<config::Profile> profiles;
  std::map<std::string, std::string> restored_devices;  // device id -> profile id
  bool backup_stale = false;

  // The main profile, derived from the top-level fields.
  config::Profile Main() const;
  // The main profile first, then the stored ones in order.
  std::vector<config::Profile> AllProfiles() const;
  // True for "" and the agent identifier.
  bool IsMain(std::string_view id) const;
  // By identifier (exact) or name (case-folded, only when one profile has it).
  // Errors: ErrUnknownProfile (wrapped "%w : %q"), or a Msg when several share the name.
  base::Result<config::Profile> Profile(std::string_view key) const;
  // Replaces the profile with p's identifier (the main one: its top-level fields).
  base::Result<void> UpdateProfile(const config::Profile& p);
  // The trimmed name when it may name a profile: 1 to 64 characters, and no profile
  // but except_id has it, letter case ignored.
  base::Result<std::string> CheckProfileName(std::string_view name,
                                             std::string_view except_id) const;
  // Appends a new profile with a fresh identifier; refuses empty, too long or taken names.
  base::Result<config::Profile> AddProfile(std::string_view name, std::string_view owner_sid,
                                           std::string_view owner_name);
  // Removes a stored profile by identifier; the main profile cannot be removed.
  base::Result<void> RemoveProfile(std::string_view id);
  // Profiles (main first) whose owner is sid, compared ignoring case; none for "".
  std::vector<config::Profile> OwnedBy(std::string_view sid) const;
  // Name, else the host name, else "QuillBrook".
  std::string AgentName() const;
  // Port when 1..65535, else 47820.
  int64_t ListenPort() const;
  // ListenPort + 2, never narrowed (65535 gives 65537, on which listening fails).
  int64_t ConsolePort() const;
};

// Reads "agent.json" in folder. ErrNotConfigured when it does not exist.
base::Result<Config> Load(std::string_view folder);
// Load, or on first use a new record holding only a fresh agent identifier, saved at once.
base::Result<Config> LoadOrCreate(std::string_view folder);
// Writes the record (2-space indentation, final line feed) through an atomic rename;
// folder 0700, file 0600.
base::Result<void> Save(std::string_view folder, const Config& cfg);

// The record as the file holds it, and back (for callers that embed it).
std::string Encode(const Config& cfg);
base::Result<Config> Decode(std::string_view json);

}  // namespace config
