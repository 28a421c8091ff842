// The account questions of the service and installation code: the account running the
// process, account names to SIDs and back. Behind an interface so the rules built on
// them are tested with fakes; where there are no Windows accounts every question fails
// with platform::ErrUnsupported().
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace agent {

struct Account {
  std::string sid;        // "S-1-5-21-..."
  std::string full_name;  // domain (or machine), a backslash, the account name
};

class Accounts {
 public:
  virtual ~Accounts() = default;
  // The SID text of the user of the process's access token.
  virtual base::Result<std::string> CurrentUserSID() = 0;
  // The account a name names ("NOM" or "DOMAINE\NOM"), as the system's lookup gives it.
  virtual base::Result<Account> LookupName(std::string_view name) = 0;
  // Whether a SID text converts to a SID (the error of the conversion otherwise).
  virtual base::Result<void> CheckSID(std::string_view sid) = 0;
  // The full name of the account of a SID text, on the local machine.
  virtual base::Result<std::string> LookupSID(std::string_view sid) = 0;
};

// The system's accounts; a stand-in that answers ErrUnsupported where there are none.
Accounts& SystemAccounts();

// An account by name; a failure is "utilisateur %q introuvable : %w".
base::Result<Account> lookupUserSID(Accounts& accounts, std::string_view name);

}  // namespace agent
