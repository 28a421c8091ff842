// Client of the cloud relay service's HTTPS API: the records of every endpoint, one
// request builder and one answer classification shared by all calls, so that callers
// can tell a refusal (APIError, with the service's code) from a relay out of reach
// (ErrUnreachable) and from an answer that could not be read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "httpclient/client.h"

namespace relay {

// "relais injoignable": a transport failure, an answer that could not be read, a 5xx
// without an error code. Found through any wrapping with base::Is.
const base::Error& ErrUnreachable();

// A failure answered by the relay service. Its text, in the default language, is
// "relais : <message> (<code>)" when the service gave a message, else
// "relais : réponse HTTP <status>".
class APIError final : public base::ErrorNode {
 public:
  int Status = 0;
  std::string Code;
  std::string Message;
  std::vector<int64_t> Missing;  // part numbers the service reports as missing

  std::string text() const override;
  std::string_view type_name() const override { return "*relay.APIError"; }
};

// True when err, through any wrapping, carries an APIError whose Code is code.
bool HasCode(const base::Error& err, std::string_view code);

// ---- records exchanged with the service ------------------------------------

struct LinkResponse {
  std::string AccountID;   // "account_id"
  std::string AgentToken;  // "agent_token"
};

// A zone that still waits for its e-mail confirmation.
struct SignupResponse {
  std::string Email;                       // "email"
  std::string Claim;                       // "claim": the code to poll with
  std::optional<base::Time> ClaimExpires;  // "claim_expires"
};

// An open zone.
struct ZoneResponse {
  std::string AccountID;   // "account_id"
  std::string AgentToken;  // "agent_token"
  std::string Email;       // "email"
};

// The answer of a log-in or a claim: exactly one of the two is set.
struct ZoneAnswer {
  std::optional<ZoneResponse> Zone;       // 200: the zone is open
  std::optional<SignupResponse> Pending;  // 202: still waiting for confirmation
};

struct AgentLoginRequest {
  std::string Email, Password;   // always sent
  std::string Lang;              // omitted when empty
  std::string AgentID, Profile;  // always sent
  std::string Name;              // omitted when empty
};

struct DeviceResponse {
  std::string AccountID;   // "account_id"
  std::string PhoneToken;  // "phone_token": the token the phone uses on the relay
};

struct ItemInfo {
  std::string ItemID;    // "item_id"
  std::string DeviceID;  // "device_id": the sending device
  int64_t Size = 0;      // "size": encrypted size in bytes
  std::string SHA256;    // "sha256" of the encrypted bytes, hexadecimal
  base::Time UploadedAt, ExpiresAt;
};

// One page of waiting items; Next is empty on the last page.
struct ItemList {
  std::vector<ItemInfo> Items;
  std::string Next;
};

// The answer of an acknowledgement (read to check it, not used).
struct ItemResponse {
  std::string ItemID, Status;
  int64_t Size = 0;
  std::string Mode;
  int64_t PartSize = 0;
  int64_t Parts = 0;
  std::optional<base::Time> UploadedAt, ExpiresAt;
};

// ---- the client ------------------------------------------------------------

// One relay account as seen from one call site; holds no state, any task may build
// and use one. Nothing is retried here: retrying is the caller's decision.
struct Client {
  std::string URL;    // base address, as CheckURL returns it
  std::string Token;  // agent token of the link; empty before a link exists
  // The HTTP client to use; none means the package's shared client.
  std::optional<httpclient::Client> HTTP;

  // POST /v1/agent/link.
  base::Result<LinkResponse> Link(const base::Context& ctx, std::string_view link_code,
                                  std::string_view agent_id) const;
  // POST /v1/signup; only 202 is a success.
  base::Result<SignupResponse> Signup(const base::Context& ctx, std::string_view email,
                                      std::string_view password, std::string_view lang,
                                      std::string_view agent_id, std::string_view profile,
                                      std::string_view name) const;
  // POST /v1/agent/login.
  base::Result<ZoneAnswer> AgentLogin(const base::Context& ctx, const AgentLoginRequest& req) const;
  // POST /v1/agent/claim: polls a zone that waits for its e-mail confirmation.
  base::Result<ZoneAnswer> Claim(const base::Context& ctx, std::string_view claim) const;
  // POST /v1/agent/devices: the relay token of a paired phone.
  base::Result<DeviceResponse> DeviceToken(const base::Context& ctx,
                                           std::string_view device_id) const;
  // DELETE /v1/agent/devices/{id}; only 204 is a success.
  base::Result<void> RevokeDevice(const base::Context& ctx, std::string_view device_id) const;
  // GET /v1/items: one page of pending items after the cursor ("" for the first page);
  // a limit of 0 or less lets the service choose.
  base::Result<ItemList> List(const base::Context& ctx, std::string_view cursor, int limit) const;
  // GET /v1/items/{id}/download from offset (a byte range when offset > 0): the
  // encrypted bytes as a stream, which the caller reads and destroys. A part whose
  // Content-Range does not start at offset is refused. A stream that ends early fails
  // with base::ErrUnexpectedEOF().
  base::Result<std::unique_ptr<base::Reader>> Download(const base::Context& ctx,
                                                       std::string_view item_id,
                                                       int64_t offset) const;
  // POST /v1/items/{id}/ack: the item is safely stored and may leave the relay.
  base::Result<void> Ack(const base::Context& ctx, std::string_view item_id) const;
};

// The longest a relay answer may go without a byte once its headers are in.
inline constexpr base::Duration kIdleReadTimeout = std::chrono::seconds(60);

// The connection settings of the shared client: the environment's proxy, 15 s to
// connect and for the TLS handshake, 60 s for the answer's headers, then 60 s at most
// without a byte of its body, keep-alive probes every 30 s, idle connections kept 60 s,
// HTTP/1.1, the system's authorities, and no overall limit (downloads may take long).
httpclient::Options HTTPOptions();
// The package's one shared client (HTTPOptions), used when Client::HTTP is none.
const httpclient::Client& SharedHTTP();

}  // namespace relay
