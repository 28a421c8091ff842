// The cloud relay as a phone reaches it through the computer: linking the computer to
// the phone's relay account with a link code, and getting the phone its own access to
// the relay zone of its profile.
#include <string>

#include "lan/detail/api.h"
#include "lan/server.h"
#include "relay/links.h"

namespace lan {

namespace {

const base::Error& errNoRelay() {
  static const base::Error e = i18n::New("cet ordinateur ne gère pas le relais");
  return e;
}
const base::Error& errBadLinkCode() {
  static const base::Error e = i18n::New("code de liaison manquant ou invalide");
  return e;
}

constexpr size_t kMaxLinkCode = 64;   // bytes
constexpr size_t kMaxRelayURL = 256;  // bytes

}  // namespace

void Server::handleRelayLink(ResponseWriter& w, Request& r, const Device& d) {
  if (!cfg_.RelayLink) return detail::writeError(w, 404, "not_allowed", errNoRelay());
  std::string code, url;
  if (!detail::readJSON(w, r, {"link_code", "url"},
                        [&](const base::JsonFields& f) -> base::Result<void> {
                          QB_RETURN_IF_ERROR(f.Str("link_code", code));
                          return f.Str("url", url);
                        })) {
    return;
  }
  if (code.empty() || code.size() > kMaxLinkCode || url.size() > kMaxRelayURL) {
    return detail::writeError(w, 400, "invalid_request", errBadLinkCode());
  }
  // The address comes from the phone: the agent connects to nothing the relay rule
  // refuses (plain HTTP to another machine, paths, credentials). Such a refusal is
  // answered as any failure of the link that the phone cannot act on.
  if (auto ok = relay::CheckURL(url); !ok) return internalError(w, ok.error());

  auto account = cfg_.RelayLink(r.ctx, d, url, code);
  if (!account) {
    const base::Error& err = account.error();
    if (base::Is(err, ErrRelayRefused())) return detail::writeError(w, 400, "relay_refused", err);
    if (base::Is(err, ErrComputerUnreachable())) {
      return detail::writeError(w, 503, "relay_unreachable", err);
    }
    return internalError(w, err);
  }
  detail::writeJSON(w, 200, {{"account_id", *account}});
}

void Server::handleRelayAccess(ResponseWriter& w, Request& r, const Device& d) {
  if (!cfg_.RelayAccess) return detail::writeError(w, 404, "relay_none", ErrRelayNotEnabled());
  auto access = cfg_.RelayAccess(r.ctx, d);
  if (!access) {
    const base::Error& err = access.error();
    if (base::Is(err, ErrRelayNotEnabled())) return detail::writeError(w, 404, "relay_none", err);
    if (base::Is(err, ErrComputerUnreachable())) {
      return detail::writeError(w, 503, "relay_unreachable", err);
    }
    // The cause (a relay reply, a file path) stays in the log.
    log_.Error("relais : accès d'un appareil", {{"device_id", d.ID}, {"erreur", err}});
    return detail::writeError(w, 500, "internal", detail::errInternal());
  }
  // The phone token is a credential: it goes to the phone and nowhere else.
  log_.Info("relais : accès donné à l'appareil",
            {{"device_id", d.ID}, {"nom", d.Name}, {"compte", access->AccountID}});
  base::Json out = {
      {"url", access->URL}, {"account_id", access->AccountID}, {"phone_token", access->PhoneToken}};
  if (!access->Email.empty()) out["email"] = access->Email;
  detail::writeJSON(w, 200, out);
}

}  // namespace lan
