// The one-time tickets that hand a signed-in DSM account over from the DSM front to the
// remote console, and the account-name rule every DSM face applies. Both fronts run in
// the agent's process and share the one store.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/time.h"

namespace agent {

// How long an issued ticket may be redeemed.
inline constexpr base::Duration kTicketLifetime = std::chrono::minutes(2);

struct dsmTicket {
  std::string user;
  bool admin = false;
  base::Time exp;
};

class ticketStore {
 public:
  // A fresh ticket for the account; tickets expired before `now` are dropped on the way.
  std::string issue(std::string_view user, bool admin, base::Time now);

  struct taken {
    std::string user;
    bool admin = false;
    base::Time exp;
    bool ok = false;
  };
  // Removes the ticket whatever its state; ok only when it was there and `now` is not
  // after its expiry.
  taken take(std::string_view ticket, base::Time now);

  size_t size();

 private:
  std::mutex mu_;
  std::map<std::string, dsmTicket, std::less<>> tickets_;
};

// The process's one store.
ticketStore& dsmTickets();

// 1 to 64 characters, each a Unicode letter or number, '.', '_', '@', a space or '-'.
bool dsmUserValid(std::string_view name);

}  // namespace agent
