/*
 * Keeps one-time tickets in a mutex-guarded map shared by the process through dsmTickets(). issue
 * stores a new ticket that lasts kTicketLifetime and drops expired ones first; take always removes
 * the ticket it finds. dsmUserValid checks a name one rune at a time.
 */
#include "agent/dsmtickets.h"

#include "agent/userpipe.h"
#include "base/unicode.h"

namespace agent {

std::string ticketStore::issue(std::string_view user, bool admin, base::Time now) {
  std::string t = randomToken();
  std::lock_guard lk(mu_);
  // Expired tickets are dropped only here, so a store that is only ever taken from keeps stale
  // entries until the next issue.
  std::erase_if(tickets_, [&](const auto& kv) { return kv.second.exp.Before(now); });
  tickets_[t] = dsmTicket{std::string(user), admin, now.Add(kTicketLifetime)};
  return t;
}

ticketStore::taken ticketStore::take(std::string_view ticket, base::Time now) {
  std::lock_guard lk(mu_);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return {};
  // Because the test is !After, a take at exactly exp still succeeds; user and admin are filled in
  // even when ok is false.
  taken out{it->second.user, it->second.admin, it->second.exp, !now.After(it->second.exp)};
  tickets_.erase(it);
  return out;
}

size_t ticketStore::size() {
  std::lock_guard lk(mu_);
  return tickets_.size();
}

ticketStore& dsmTickets() {
  // A function-local static is built once, on the first call, and C++ makes that first
  // construction thread-safe.
  static ticketStore store;
  return store;
}

bool dsmUserValid(std::string_view name) {
  if (!base::ValidUTF8(name)) return false;
  size_t n = 0;
  for (size_t i = 0; i < name.size();) {
    auto d = base::DecodeRune(name.substr(i));
    char32_t r = d.rune;
    bool ok = base::IsLetter(r) || base::IsNumber(r) || r == '.' || r == '_' || r == '@' ||
              r == ' ' || r == '-';
    // Runes are counted, not bytes: "用户" is six bytes but n reaches only 2. The 65th allowed rune
    // pushes n to 65 and fails.
    if (!ok || ++n > 64) return false;
    i += d.size;
  }
  return n >= 1;
}

}  // namespace agent
