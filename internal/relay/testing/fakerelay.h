// A relay service for tests: the relay's HTTPS API on 127.0.0.1 over TLS, with a
// certificate from a test CA made by `openssl req`, accounts, sign-ups, link codes,
// phone tokens and waiting items held in memory, every request recorded, and faults
// that make it misbehave on demand. Test-only: never linked into the program.
//
//   auto relay = relay::testing::FakeRelay::Start(&why);
//   auto acct = relay->AddAccount();
//   relay->AddItem(acct.id, device, bytes);
//   relay::Client c{relay->URL(), acct.token, relay->HTTP()};
//   relay->Inject("GET /v1/items/", {.kind = Fault::kCutMidBody});
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "httpclient/client.h"
#include "httpclient/testpeers.h"
#include "httpserver/headers.h"
#include "httpserver/request.h"
#include "httpserver/response.h"

namespace httpserver::testing {
class TestServer;
}

namespace relay::testing {

// An answer given in place of the normal one.
struct Fault {
  enum Kind {
    kStatus,    // `status` with an error body of `code` and `message` (none when both empty)
    kRaw,       // `status` with `body` as it is, of type `content_type`
    kHTML404,   // 404 with an HTML page
    kOversize,  // `status` (200 when 0) with a JSON object of more than 1 MiB
    kHeadersThenClose,  // the normal status and headers with the body's length, then a close
    kCutMidBody,        // the normal answer cut after `bytes` bytes of body (half when 0)
    kStall,             // nothing at all until the client gives up or the relay stops
    kStallMidBody,      // headers and `bytes` bytes of body (half when 0), then nothing;
                        // bytes reach the client only past the server's 64 KiB buffer
    kEmpty206,          // 206 with an empty body
  };
  Kind kind = kStatus;
  int status = 0;
  std::string code, message;
  std::string body;
  std::string content_type = "application/json";
  int64_t bytes = 0;
  // Header fields added to a kStatus, kRaw or kEmpty206 answer.
  std::vector<std::pair<std::string, std::string>> headers;
};

class FakeRelay {
 public:
  // nullptr (with the reason in `why`) when openssl or the server could not start.
  static std::unique_ptr<FakeRelay> Start(std::string* why = nullptr);
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  int port() const;
  // "https://127.0.0.1:<port>"; URLFor("localhost") names the host differently.
  std::string URL() const;
  std::string URLFor(std::string_view host) const;
  // The test CA's certificate (PEM file) that signed the relay's.
  const std::string& ca_file() const { return ca_->ca_file; }
  // Client settings that trust the test CA and never use a proxy.
  httpclient::Options ClientOptions() const;
  httpclient::Client HTTP() const { return httpclient::Client(ClientOptions()); }

  // ---- accounts ------------------------------------------------------------
  struct Account {
    std::string id, token, email;
  };
  // A confirmed account already linked to this agent (an agent token issued).
  Account AddAccount(std::string email = {});
  // A single-use link code for an account ("" makes a new one); linking issues a new
  // agent token, and the previous one is refused from then on.
  std::string AddLinkCode(const std::string& account_id = {});
  // A new agent token for the account, as when another computer links it.
  std::string ReplaceToken(const std::string& account_id);
  // Marks a signed-up address as confirmed: claims and log-ins open the zone.
  void ConfirmEmail(const std::string& email);
  // The claim code is refused ("bad_claim") from now on.
  void ExpireClaim(const std::string& claim);
  // The account of an address, nullopt when none.
  std::optional<Account> AccountOf(const std::string& email) const;
  // Devices revoked on an account, in order; phone tokens issued, by device.
  std::vector<std::string> Revoked(const std::string& account_id) const;
  std::map<std::string, std::string> PhoneTokens(const std::string& account_id) const;

  // ---- items ---------------------------------------------------------------
  // A waiting item with a new identifier (or `id`), its SHA-256 computed; returns the id.
  std::string AddItem(const std::string& account_id, const std::string& device_id, std::string data,
                      std::string id = {});
  bool Acked(const std::string& item_id) const;
  // Identifiers of the account's items not yet acknowledged, in order.
  std::vector<std::string> Pending(const std::string& account_id) const;

  // ---- requests and faults -------------------------------------------------
  struct Recorded {
    std::string method, target, body;
    httpserver::Headers header;
  };
  std::vector<Recorded> Requests() const;
  // The requests whose "METHOD /raw/path" begins with prefix (is prefix, without its
  // "$", when it ends with "$").
  std::vector<Recorded> RequestsTo(std::string_view prefix) const;
  void ClearRequests();

  // The next `times` requests (every one when times < 0) whose "METHOD /raw/path"
  // matches prefix as RequestsTo does get the fault ("GET /v1/items$" is the listing
  // alone, "GET /v1/items/" every download and acknowledgement); faults are used in
  // the order injected.
  void Inject(std::string prefix, Fault fault, int times = 1);
  void ClearFaults();
  // Ends every stalled answer now (stalls end by themselves when the client goes).
  void ReleaseStalls();

 private:
  FakeRelay() = default;
  struct State;
  void Serve(httpserver::ResponseWriter& w, httpserver::Request& r);
  std::optional<Fault> TakeFault(const std::string& route);
  void Stall(httpserver::Request& r);

  std::unique_ptr<httpclient::testpeers::TestCA> ca_;
  std::unique_ptr<State> st_;
  mutable std::mutex mu_;
  std::condition_variable_any stall_cv_;
  uint64_t stall_generation_ = 0;
  bool stopping_ = false;
  std::unique_ptr<httpserver::testing::TestServer> server_;
};

}  // namespace relay::testing
