// Relay operations of the local controller: a profile's zone opened with an e-mail
// address and a password, closed again, a fetch asked for, and the revocation of a
// phone's relay access.
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "agent/cmdutil.h"
#include "agent/controller.h"
#include "agent/relayglue.h"
#include "agent/runagent.h"
#include "base/context.h"
#include "base/file.h"
#include "base/path.h"
#include "i18n/i18n.h"
#include "relay/client.h"
#include "relay/fetcher.h"
#include "relay/links.h"

namespace agent {

namespace {

// One context, with this deadline, covers both the signup and the login fallback in RelayActivate.
constexpr base::Duration kRevokeTimeout = std::chrono::seconds(10);
constexpr base::Duration kActivateTimeout = std::chrono::seconds(30);

std::shared_ptr<relay::Links> stateLinks(const platform::Paths& p) {
  return relay::OpenLinks(base::JoinPath(p.state, kRelayLinksFile));
}

}  // namespace

std::optional<httpclient::Client> relayHTTP() {
  // Only a set, non-empty variable gives a client: the relay's default options plus that CA file.
  // Otherwise nullopt is returned and passed on to relay::Client.
  const char* ca = std::getenv("QUILLBROOK_RELAY_EXTRA_CA");
  if (ca == nullptr || *ca == '\0') return std::nullopt;
  httpclient::Options o = relay::HTTPOptions();
  o.ca_file = ca;
  return httpclient::Client(std::move(o));
}

const base::Error& errWrongPassword() {
  static const base::Error e = i18n::New(
      "mot de passe incorrect pour ce compte du relais (« Mot de passe oublié ? » sur le site du "
      "relais)");
  return e;
}
const base::Error& errTooManyTries() {
  static const base::Error e = i18n::New("trop d'essais : réessayer dans quelques minutes");
  return e;
}
const base::Error& errRelayOffline() {
  static const base::Error e =
      i18n::New("relais injoignable (pas d'Internet ?) : réessayer plus tard");
  return e;
}

// Known relay codes and unreachability are mapped to the user-facing errors above; any other error
// is returned unchanged.
base::Error relayActivateError(const base::Error& err) {
  if (relay::HasCode(err, "bad_login")) return errWrongPassword();
  if (relay::HasCode(err, "rate_limited")) return errTooManyTries();
  if (base::Is(err, relay::ErrUnreachable())) return errRelayOffline();
  return err;
}

void relayRevokeDevice(const platform::Paths& p, std::string_view profileID,
                       std::string_view deviceID, std::optional<httpclient::Client> http) {
  auto links = stateLinks(p);
  auto zone = links->Profile(profileID);
  // Nothing is sent when the lookup fails, when the profile has no zone, or when the zone has no
  // token yet, as with a pending signup.
  if (!zone || !*zone || (*zone)->Token.empty()) return;
  const relay::Link& z = **zone;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kRevokeTimeout);
  auto done = relay::Client{z.URL, z.Token, std::move(http)}.RevokeDevice(ctx, deviceID);
  // The timeout is cancelled as soon as the request returns, whatever its result.
  cancel();
  if (done) return;
  // Not lost: the fetcher sends queued revocations again on its passes.
  const std::string id(deviceID);
  (void)links->Update(z, [&id](relay::Link& l) {
    if (std::find(l.Revoke.begin(), l.Revoke.end(), id) == l.Revoke.end()) l.Revoke.push_back(id);
  });
}

void relayRevokeDevice(const platform::Paths& p, std::string_view profileID,
                       std::string_view deviceID) {
  relayRevokeDevice(p, profileID, deviceID, relayHTTP());
}

base::Result<void> localController::RelayActivate(std::string_view email,
                                                  std::string_view password) const {
  QB_ASSIGN_OR_RETURN(profResult r, prof());
  const std::string url = relayURL();
  const std::string lang = r.prof.language.empty() ? i18n::Default() : r.prof.language;
  const std::string name = r.cfg.AgentName() + " — " + r.prof.name;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kActivateTimeout);
  const relay::Client c{url, "", relayHTTP()};

  relay::Link l;
  l.URL = url;
  l.Profile = r.prof.id;
  // Signup is tried first; only the email_taken code falls back to an agent login with the same
  // details, and any other error is mapped and returned.
  auto signedUp = c.Signup(ctx, email, password, lang, r.cfg.agent_id, r.prof.id, name);
  if (signedUp) {
    // Pending until the owner confirms the e-mail; the fetcher completes it.
    l.Email = signedUp->Email;
    l.Claim = signedUp->Claim;
    if (signedUp->ClaimExpires) l.ClaimExpires = *signedUp->ClaimExpires;
  } else if (relay::HasCode(signedUp.error(), "email_taken")) {
    relay::AgentLoginRequest req{
        std::string(email), std::string(password), lang, r.cfg.agent_id, r.prof.id, name};
    auto answer = c.AgentLogin(ctx, req);
    if (!answer) return base::Fail(relayActivateError(answer.error()));
    // The login gives either a linked zone, which has a token and is stamped as linked now, or a
    // pending claim. If it gives neither, the link is saved with only its URL and profile.
    if (answer->Zone) {
      l.AccountID = answer->Zone->AccountID;
      l.Token = answer->Zone->AgentToken;
      l.Email = answer->Zone->Email;
      l.LinkedAt = base::Time::Now().UTC();
    } else if (answer->Pending) {
      l.Email = answer->Pending->Email;
      l.Claim = answer->Pending->Claim;
    }
  } else {
    return base::Fail(relayActivateError(signedUp.error()));
  }
  // The password itself is never kept.
  return stateLinks(p)->Put(l);
}

base::Result<void> localController::RelayDisconnect() const {
  QB_ASSIGN_OR_RETURN(profResult r, prof());
  return stateLinks(p)->RemoveProfile(r.prof.id);
}

base::Result<void> localController::RelayCheck() const {
  // Inside the service, a live fetcher is kicked directly; in any other case, including no
  // fetcher, the empty marker file is written with mode 0600.
  if (inService) {
    if (std::shared_ptr<relay::Fetcher> f = currentFetcher().load()) {
      f->Kick();
      return {};
    }
  }
  // The running agent's fetcher looks for this marker and makes a pass when it finds it.
  return base::WriteFile(base::JoinPath(p.state, kRelayCheckFile), "", 0600);
}

}  // namespace agent
