// Relay operations of the local controller, and the revocation of a phone's relay
// access.
#include <algorithm>
#include <chrono>

#include "agent/controller.h"
#include "agent/relayglue.h"
#include "base/context.h"
#include "base/path.h"
#include "relay/client.h"
#include "relay/links.h"

namespace agent {

namespace {

constexpr base::Duration kRevokeTimeout = std::chrono::seconds(10);

}  // namespace

void relayRevokeDevice(const platform::Paths& p, std::string_view profileID,
                       std::string_view deviceID, std::optional<httpclient::Client> http) {
  auto links = relay::OpenLinks(base::JoinPath(p.state, kRelayLinksFile));
  auto zone = links->Profile(profileID);
  if (!zone || !*zone || (*zone)->Token.empty()) return;
  const relay::Link& z = **zone;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kRevokeTimeout);
  auto done = relay::Client{z.URL, z.Token, std::move(http)}.RevokeDevice(ctx, deviceID);
  cancel();
  if (done) return;
  // Not lost: the fetcher sends queued revocations again on its passes.
  const std::string id(deviceID);
  (void)links->Update(z, [&id](relay::Link& l) {
    if (std::find(l.Revoke.begin(), l.Revoke.end(), id) == l.Revoke.end()) l.Revoke.push_back(id);
  });
}

base::Result<void> localController::RelayActivate(std::string_view, std::string_view) const {
  return base::Fail(errNotAvailable());
}
base::Result<void> localController::RelayCheck() const {
  return base::Fail(errNotAvailable());
}
base::Result<void> localController::RelayDisconnect() const {
  return base::Fail(errNotAvailable());
}

}  // namespace agent
