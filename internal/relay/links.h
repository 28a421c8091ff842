// The relay accounts the agent fetches from, kept in "relay-links.json" in the state
// folder: phone links and profiles' zones. The file holds bearer tokens, so it is
// owner-only and only ever replaced whole.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace relay {

// One stored link: a phone link (DeviceID set, keyed by account) or a profile's zone
// (Profile set, keyed by profile; no token while it waits for its e-mail confirmation).
struct Link {
  std::string URL;                  // "url": relay base address
  std::string AccountID;            // "account_id"
  std::string Token;                // "agent_token": bearer credential, never logged or shown
  std::string DeviceID;             // "device_id": the phone that linked it
  base::Time LinkedAt;              // "linked_at", UTC; the zero time while a zone waits
  std::string Profile;              // "profile", omitted when empty
  std::string Email;                // "email", omitted when empty
  std::string Claim;                // "claim", omitted when empty
  base::Time ClaimExpires;          // "claim_expires", omitted when zero
  std::vector<std::string> Revoke;  // "revoke": devices whose phone tokens to revoke

  // "p:" + Profile for a zone, else "a:" + AccountID.
  std::string Key() const;
  // A zone that waits for confirmation: no token yet, a claim to poll with.
  bool Pending() const { return Token.empty() && !Claim.empty(); }
};

// The store over one file. Each operation reads the file, changes it and writes it
// back whole under this value's lock and, for the changing ones, under an advisory
// lock on "<file>.lock" shared with every other value and process using the file.
class Links {
 public:
  explicit Links(std::string path);
  Links(const Links&) = delete;
  Links& operator=(const Links&) = delete;

  const std::string& path() const { return path_; }

  // Every link in file order; none when the file does not exist.
  base::Result<std::vector<Link>> List() const;
  // The first link whose Profile is profile.
  base::Result<std::optional<Link>> Profile(std::string_view profile) const;
  // Replaces every link with the same key and, when link.AccountID is not empty, every
  // link of that account, with link at the end.
  base::Result<void> Put(const Link& link);
  // Calls change on the first stored link with link's key and writes the list; does
  // nothing when none has it. change runs under the lock: it must not use this store.
  base::Result<void> Update(const Link& link, const std::function<void(Link&)>& change);
  // Removes the links of a profile; always writes the file.
  base::Result<void> RemoveProfile(std::string_view profile);
  // Removes the links of an account; writes only when one was removed.
  base::Result<void> Remove(std::string_view account_id);

 private:
  using Edit = std::function<bool(std::vector<Link>&)>;
  // Loads, applies edit, and saves when it returns true, under both locks.
  base::Result<void> Change(const Edit& edit);

  std::string path_;
  mutable std::mutex mu_;
};

std::shared_ptr<Links> OpenLinks(std::string_view path);

// "adresse du relais invalide (https:// obligatoire)".
const base::Error& ErrBadURL();

// The relay base address a text denotes: "" gives the default relay; https with any
// host, or http to a loopback host; no path, user, query or fragment; one trailing "/"
// dropped. Anything else is ErrBadURL.
base::Result<std::string> CheckURL(std::string_view text);

// The build's default relay address.
std::string_view DefaultURL();

}  // namespace relay
