// The fake relay service: its endpoints on the project's server core, state in memory.
#include "relay/testing/fakerelay.h"

#include <openssl/ssl.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "httpserver/router.h"
#include "httpserver/server.h"
#include "httpserver/testing/server_testing.h"
#include "protocol/ids.h"

namespace relay::testing {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

// Per-account record. `token` is the one agent token currently accepted, `revoked` gets a device
// id appended on every DELETE, and `phone_tokens` keeps the latest phone token for each device id.
struct AccountRec {
  std::string id, token, email, password;
  bool confirmed = false;
  std::vector<std::string> revoked;
  std::map<std::string, std::string> phone_tokens;
};

// A waiting item. It stays in `items` after acknowledgement; `acked` only hides it from the
// listing and from downloads.
struct ItemRec {
  std::string id, account, device, data, sha256;
  base::Time uploaded, expires;
  bool acked = false;
};

// A sign-up claim. `expires` is only reported to clients; the claim endpoint refuses a claim only
// when `expired` is set by ExpireClaim.
struct ClaimRec {
  std::string email;
  base::Time expires;
  bool expired = false;
};

// An injected fault. `times` counts down to removal when positive; zero or below is never
// decremented, so the fault matches until ClearFaults.
struct Armed {
  std::string prefix;
  Fault fault;
  int times;
};

void WriteJSON(ResponseWriter& w, int status, const base::Json& j) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(base::DumpJSON(j));
}

void WriteError(ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  WriteJSON(w, status, base::Json{{"code", code}, {"message", message}});
}

// UTC truncated to whole seconds, so uploaded_at and expires_at come out without a fractional
// part.
base::Time Now() {
  return base::Time::Now().UTC().Truncate(std::chrono::seconds(1));
}

// Stops once 4 MiB are held or the reader ends or fails. One extra read may push the result up to
// 16 KiB past the cap.
std::string ReadBody(Request& r) {
  std::string out;
  char buf[16384];
  while (out.size() < (4u << 20)) {
    auto n = r.body().Read(buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// The request's JSON object, or a 400 answered.
std::optional<base::Json> RequestJSON(ResponseWriter& w, Request& r) {
  // An empty, malformed or non-object body all give the same 400, so handlers only ever see a JSON
  // object.
  auto j = base::ParseJSON(ReadBody(r));
  if (!j || !j->is_object()) {
    WriteError(w, 400, "bad_request", "corps JSON invalide");
    return std::nullopt;
  }
  return *j;
}

// A missing key and a non-string value both read as "", and handlers treat "" as absent.
std::string Str(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

base::Json ItemJSON(const ItemRec& it) {
  return {{"item_id", it.id},
          {"device_id", it.device},
          {"size", static_cast<int64_t>(it.data.size())},
          {"sha256", it.sha256},
          {"uploaded_at", it.uploaded.FormatRFC3339Nano()},
          {"expires_at", it.expires.FormatRFC3339Nano()}};
}

// A prefix ending in '$' must equal the route without the '$'; any other prefix matches by its
// start. For example, "GET /v1/items$" matches "GET /v1/items" but not "GET /v1/items/x/ack".
bool RouteMatches(std::string_view route, std::string_view prefix) {
  if (prefix.ends_with('$')) return route == prefix.substr(0, prefix.size() - 1);
  return route.starts_with(prefix);
}

}  // namespace

// Everything the endpoints and the test helpers share. It is reached only with mu_ held, either
// through the handler wrapper set up in Start or through the public methods.
struct FakeRelay::State {
  std::map<std::string, AccountRec> accounts;     // by id
  std::map<std::string, std::string> tokens;      // agent token -> account
  std::map<std::string, std::string> link_codes;  // single use
  std::map<std::string, ClaimRec> claims;
  std::vector<ItemRec> items;
  std::vector<Recorded> requests;
  std::vector<Armed> faults;
  httpserver::Router router;

  // Accounts are never erased, so the returned reference into the std::map stays valid and tokens
  // always name an existing account.
  AccountRec& NewAccount(std::string email) {
    AccountRec a;
    a.id = protocol::NewUUID();
    a.email = std::move(email);
    return accounts[a.id] = std::move(a);
  }

  // Removing the previous token from `tokens` first is what makes a relink or ReplaceToken refuse
  // the old bearer with 401.
  std::string IssueToken(AccountRec& a) {
    if (!a.token.empty()) tokens.erase(a.token);
    a.token = "agt_" + base::RandomHexToken(16);
    tokens[a.token] = a.id;
    return a.token;
  }

  // A linear scan in id order that returns the first match. Accounts with no email, such as those
  // made by AddLinkCode, never match, even for an empty query.
  AccountRec* ByEmail(const std::string& email) {
    for (auto& [id, a] : accounts)
      if (!a.email.empty() && a.email == email) return &a;
    return nullptr;
  }

  // The account of the request's bearer token, or 401 answered.
  AccountRec* Authorized(ResponseWriter& w, const Request& r) {
    // Only the exact "Bearer " prefix (7 characters) is accepted. Anything else, or an unknown
    // token, gets the 401.
    std::string h = r.header.Get("Authorization");
    if (h.starts_with("Bearer ")) {
      auto it = tokens.find(h.substr(7));
      if (it != tokens.end()) return &accounts[it->second];
    }
    WriteError(w, 401, "unauthorized", "jeton invalide");
    return nullptr;
  }

  // Every call makes a new claim, so each unconfirmed login hands out a fresh claim code.
  std::string NewClaim(const std::string& email) {
    std::string c = "clm_" + base::RandomHexToken(12);
    claims[c] = {email, Now().Add(std::chrono::hours(24)), false};
    return c;
  }

  base::Json Waiting(const std::string& claim) {
    return {{"email", claims[claim].email},
            {"claim", claim},
            {"claim_expires", claims[claim].expires.FormatRFC3339Nano()}};
  }

  static base::Json Zone(const AccountRec& a) {
    return {{"account_id", a.id}, {"agent_token", a.token}, {"email", a.email}};
  }

  // Matches on both the id and the owner, so another account's item reads as not found (404).
  ItemRec* Item(const std::string& account, const std::string& id) {
    for (auto& it : items)
      if (it.id == id && it.account == account) return &it;
    return nullptr;
  }
};

std::unique_ptr<FakeRelay> FakeRelay::Start(std::string* why) {
  std::unique_ptr<FakeRelay> f(new FakeRelay());
  f->ca_ = httpclient::testpeers::TestCA::Make(why);
  // Without the test CA there is no certificate to serve, so `why` keeps whatever reason
  // TestCA::Make gave.
  if (!f->ca_) return nullptr;
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (!raw) return nullptr;
  std::shared_ptr<SSL_CTX> tls(raw, SSL_CTX_free);
  // TLS 1.2 is the oldest version accepted. The certificate chain and key come from the files the
  // test CA wrote.
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(raw, f->ca_->cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(raw, f->ca_->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (why) *why = "fake relay: the test certificate does not load";
    return nullptr;
  }
  f->st_ = std::make_unique<State>();
  State& s = *f->st_;
  FakeRelay* self = f.get();
  // Captures `s` by reference, which is only used while Start runs. Each route handler captures
  // `self` and takes mu_ before touching state, so the helper methods and the handlers are
  // serialized.
  auto on = [&](const char* pattern, auto fn) {
    (void)s.router.Handle(pattern, [self, fn](ResponseWriter& w, Request& r) {
      std::lock_guard lock(self->mu_);
      fn(*self->st_, w, r);
    });
  };

  // Each link code works once: it is erased on use, and an unknown code or a missing agent_id
  // gives 400. A new agent token replaces the account's previous one.
  on("POST /v1/agent/link", [](State& s, ResponseWriter& w, Request& r) {
    auto j = RequestJSON(w, r);
    if (!j) return;
    auto it = s.link_codes.find(Str(*j, "link_code"));
    if (it == s.link_codes.end() || Str(*j, "agent_id").empty())
      return WriteError(w, 400, "bad_link_code", "code de liaison inconnu ou expiré");
    AccountRec& a = s.accounts[it->second];
    s.link_codes.erase(it);
    s.IssueToken(a);
    WriteJSON(w, 200, {{"account_id", a.id}, {"agent_token", a.token}});
  });
  // The new account starts unconfirmed and holds the password; the 202 carries a claim to poll. A
  // reused address gives 409 whether or not that account was confirmed.
  on("POST /v1/signup", [](State& s, ResponseWriter& w, Request& r) {
    auto j = RequestJSON(w, r);
    if (!j) return;
    std::string email = Str(*j, "email");
    if (email.empty() || Str(*j, "password").empty())
      return WriteError(w, 400, "bad_request", "adresse et mot de passe requis");
    if (s.ByEmail(email)) return WriteError(w, 409, "email_taken", "adresse déjà inscrite");
    s.NewAccount(email).password = Str(*j, "password");
    WriteJSON(w, 202, s.Waiting(s.NewClaim(email)));
  });
  // Accounts made by AddAccount have no password, so they can never log in here. An unconfirmed
  // account gets 202 with a new claim instead of its zone.
  on("POST /v1/agent/login", [](State& s, ResponseWriter& w, Request& r) {
    auto j = RequestJSON(w, r);
    if (!j) return;
    AccountRec* a = s.ByEmail(Str(*j, "email"));
    if (!a || a->password.empty() || a->password != Str(*j, "password"))
      return WriteError(w, 401, "bad_login", "adresse ou mot de passe incorrect");
    if (!a->confirmed) return WriteJSON(w, 202, s.Waiting(s.NewClaim(a->email)));
    WriteJSON(w, 200, State::Zone(*a));
  });
  // Polling an unconfirmed account returns the same claim again. Once ConfirmEmail has run, the
  // claim yields the zone, including the token issued at confirmation.
  on("POST /v1/agent/claim", [](State& s, ResponseWriter& w, Request& r) {
    auto j = RequestJSON(w, r);
    if (!j) return;
    std::string claim = Str(*j, "claim");
    auto it = s.claims.find(claim);
    if (it == s.claims.end() || it->second.expired)
      return WriteError(w, 410, "bad_claim", "inscription expirée");
    AccountRec* a = s.ByEmail(it->second.email);
    if (!a) return WriteError(w, 410, "bad_claim", "inscription expirée");
    if (!a->confirmed) return WriteJSON(w, 202, s.Waiting(claim));
    WriteJSON(w, 200, State::Zone(*a));
  });
  // Authorization is checked before the body is parsed, so a request with a bad token and a bad
  // body gets 401. A second registration of a device replaces its phone token.
  on("POST /v1/agent/devices", [](State& s, ResponseWriter& w, Request& r) {
    AccountRec* a = s.Authorized(w, r);
    if (!a) return;
    auto j = RequestJSON(w, r);
    if (!j) return;
    std::string dev = Str(*j, "device_id");
    if (dev.empty()) return WriteError(w, 400, "bad_request", "device_id requis");
    std::string tok = "phn_" + base::RandomHexToken(16);
    a->phone_tokens[dev] = tok;
    WriteJSON(w, 201, {{"account_id", a->id}, {"phone_token", tok}});
  });
  // Unknown device ids are still appended to `revoked`, and repeats are appended again, so Revoked
  // lists every DELETE in order.
  on("DELETE /v1/agent/devices/{id}", [](State& s, ResponseWriter& w, Request& r) {
    AccountRec* a = s.Authorized(w, r);
    if (!a) return;
    std::string dev = r.PathValue("id");
    a->phone_tokens.erase(dev);
    a->revoked.push_back(dev);
    w.WriteHeader(204);
  });
  on("GET /v1/items", [](State& s, ResponseWriter& w, Request& r) {
    AccountRec* a = s.Authorized(w, r);
    if (!a) return;
    // The status=pending query parameter is required. limit defaults to 100, must parse as a
    // positive integer, and is capped at 100.
    if (r.QueryValue("status") != "pending")
      return WriteError(w, 400, "bad_request", "status=pending requis");
    int64_t limit = 100;
    if (r.HasQuery("limit") && (!base::ParseInt64(r.QueryValue("limit"), limit) || limit <= 0))
      return WriteError(w, 400, "bad_request", "limit invalide");
    limit = std::min<int64_t>(limit, 100);
    std::vector<const ItemRec*> pending;
    for (const auto& it : s.items)
      if (it.account == a->id && !it.acked) pending.push_back(&it);
    size_t start = 0;
    // An `after` that names no pending item starts past the end, which gives an empty page with no
    // `next`.
    if (std::string after = r.QueryValue("after"); !after.empty()) {
      auto pos = std::find_if(pending.begin(), pending.end(),
                              [&](const ItemRec* it) { return it->id == after; });
      start =
          pos == pending.end() ? pending.size() : static_cast<size_t>(pos - pending.begin()) + 1;
    }
    base::Json items = base::Json::array();
    // With five pending items A to E and limit 2: the first page is A,B with next=B; after=B gives
    // C,D with next=D; after=D gives E, and end equals the size, so there is no next.
    size_t end = std::min(pending.size(), start + static_cast<size_t>(limit));
    for (size_t i = start; i < end; ++i)
      items.push_back(ItemJSON(*pending[i]));
    base::Json page = {{"items", items}};
    if (end < pending.size()) page["next"] = pending[end - 1]->id;
    WriteJSON(w, 200, page);
  });
  on("GET /v1/items/{id}/download", [](State& s, ResponseWriter& w, Request& r) {
    AccountRec* a = s.Authorized(w, r);
    if (!a) return;
    ItemRec* it = s.Item(a->id, r.PathValue("id"));
    // Acknowledged items no longer download, although the ack endpoint still finds them.
    if (!it || it->acked) return WriteError(w, 404, "not_found", "item inconnu");
    int64_t size = static_cast<int64_t>(it->data.size());
    w.header().Set("Content-Type", "application/octet-stream");
    std::string range = r.header.Get("Range");
    if (range.empty()) {
      w.WriteHeader(200);
      (void)w.Write(it->data);
      return;
    }
    int64_t from = -1;
    // Only the open form "bytes=N-" is accepted; the text between "bytes=" and the final '-' is
    // parsed. For a 25-byte item, "bytes=10-" sends Content-Range "bytes 10-24/25" and 15 bytes.
    // For an empty item, every Range header gets 416.
    if (!range.starts_with("bytes=") || !range.ends_with("-") ||
        !base::ParseInt64(std::string_view(range).substr(6, range.size() - 7), from) ||
        from >= size)
      return WriteError(w, 416, "bad_range", "plage invalide");
    w.header().Set("Content-Range", "bytes " + std::to_string(from) + "-" +
                                        std::to_string(size - 1) + "/" + std::to_string(size));
    w.WriteHeader(206);
    (void)w.Write(std::string_view(it->data).substr(static_cast<size_t>(from)));
  });
  // Acknowledging twice answers 200 both times; only the first changes anything.
  on("POST /v1/items/{id}/ack", [](State& s, ResponseWriter& w, Request& r) {
    AccountRec* a = s.Authorized(w, r);
    if (!a) return;
    ItemRec* it = s.Item(a->id, r.PathValue("id"));
    if (!it) return WriteError(w, 404, "not_found", "item inconnu");
    it->acked = true;
    WriteJSON(w, 200,
              {{"item_id", it->id},
               {"status", "acked"},
               {"size", static_cast<int64_t>(it->data.size())},
               {"uploaded_at", it->uploaded.FormatRFC3339Nano()},
               {"expires_at", it->expires.FormatRFC3339Nano()}});
  });

  httpserver::ServerOptions opts;
  opts.tls = tls;
  // A one-second shutdown bound. Requests reach Serve, which records them and applies faults,
  // rather than reaching the router directly.
  opts.shutdown_timeout = std::chrono::seconds(1);
  f->server_ = std::make_unique<httpserver::testing::TestServer>(
      [self](ResponseWriter& w, Request& r) { self->Serve(w, r); }, opts);
  if (!f->server_->ok()) {
    if (why) *why = "fake relay: cannot listen on 127.0.0.1";
    return nullptr;
  }
  return f;
}

// stopping_ is set under the lock and the stalls are woken before the server is torn down, so
// handlers blocked in Stall return and shutdown does not wait on them.
FakeRelay::~FakeRelay() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stall_cv_.notify_all();
  server_.reset();
}

int FakeRelay::port() const {
  return server_->port();
}

std::string FakeRelay::URL() const {
  return URLFor("127.0.0.1");
}

std::string FakeRelay::URLFor(std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(port());
}

httpclient::Options FakeRelay::ClientOptions() const {
  httpclient::Options o;
  o.ca_file = ca_->ca_file;
  // The proxy hook answers "" for every URL; the header describes these options as never using a
  // proxy.
  o.proxy = [](std::string_view) -> base::Result<std::string> { return std::string(); };
  return o;
}

FakeRelay::Account FakeRelay::AddAccount(std::string email) {
  std::lock_guard lock(mu_);
  AccountRec& a = st_->NewAccount(std::move(email));
  // Confirmed and given a token at once, but with no password, so it is reachable only by token or
  // link code.
  a.confirmed = true;
  st_->IssueToken(a);
  return {a.id, a.token, a.email};
}

std::string FakeRelay::AddLinkCode(const std::string& account_id) {
  std::lock_guard lock(mu_);
  // With no id, a new account with no email is made and marked confirmed. A given id is stored as
  // is.
  std::string id = account_id.empty() ? st_->NewAccount({}).id : account_id;
  if (account_id.empty()) st_->accounts[id].confirmed = true;
  std::string code = "lnk_" + base::RandomHexToken(8);
  st_->link_codes[code] = id;
  return code;
}

std::string FakeRelay::ReplaceToken(const std::string& account_id) {
  std::lock_guard lock(mu_);
  return st_->IssueToken(st_->accounts[account_id]);
}

void FakeRelay::ConfirmEmail(const std::string& email) {
  std::lock_guard lock(mu_);
  // Only the first confirmation issues a token. Unknown addresses and already-confirmed accounts
  // are left alone.
  if (AccountRec* a = st_->ByEmail(email); a && !a->confirmed) {
    a->confirmed = true;
    st_->IssueToken(*a);
  }
}

void FakeRelay::ExpireClaim(const std::string& claim) {
  std::lock_guard lock(mu_);
  // An unknown claim code gets an entry marked expired, which the claim endpoint refuses either
  // way.
  st_->claims[claim].expired = true;
}

std::optional<FakeRelay::Account> FakeRelay::AccountOf(const std::string& email) const {
  std::lock_guard lock(mu_);
  AccountRec* a = st_->ByEmail(email);
  if (!a) return std::nullopt;
  return Account{a->id, a->token, a->email};
}

std::vector<std::string> FakeRelay::Revoked(const std::string& account_id) const {
  std::lock_guard lock(mu_);
  auto it = st_->accounts.find(account_id);
  return it == st_->accounts.end() ? std::vector<std::string>() : it->second.revoked;
}

std::map<std::string, std::string> FakeRelay::PhoneTokens(const std::string& account_id) const {
  std::lock_guard lock(mu_);
  auto it = st_->accounts.find(account_id);
  return it == st_->accounts.end() ? std::map<std::string, std::string>() : it->second.phone_tokens;
}

std::string FakeRelay::AddItem(const std::string& account_id, const std::string& device_id,
                               std::string data, std::string id) {
  std::lock_guard lock(mu_);
  ItemRec it;
  // A given id is not checked for duplicates; Acked reports the first item stored under that id.
  it.id = id.empty() ? protocol::NewUUID() : std::move(id);
  it.account = account_id;
  it.device = device_id;
  // The hash is taken before `data` is moved into the record. Items expire seven days after
  // upload.
  it.sha256 = base::Sha256Hex(data);
  it.data = std::move(data);
  it.uploaded = Now();
  it.expires = it.uploaded.Add(std::chrono::hours(24 * 7));
  st_->items.push_back(it);
  return it.id;
}

bool FakeRelay::Acked(const std::string& item_id) const {
  std::lock_guard lock(mu_);
  // Scans in insertion order; an unknown id reads as not acknowledged.
  for (const auto& it : st_->items)
    if (it.id == item_id) return it.acked;
  return false;
}

std::vector<std::string> FakeRelay::Pending(const std::string& account_id) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& it : st_->items)
    if (it.account == account_id && !it.acked) out.push_back(it.id);
  return out;
}

std::vector<FakeRelay::Recorded> FakeRelay::Requests() const {
  std::lock_guard lock(mu_);
  return st_->requests;
}

// Filters a copy taken under the lock, so mu_ is not held here. The query string is dropped before
// matching, which makes "GET /v1/items$" match a listing sent with parameters.
std::vector<FakeRelay::Recorded> FakeRelay::RequestsTo(std::string_view prefix) const {
  std::vector<Recorded> out;
  for (auto& r : Requests()) {
    auto q = r.target.find('?');
    std::string route = r.method + " " + r.target.substr(0, q);
    if (RouteMatches(route, prefix)) out.push_back(std::move(r));
  }
  return out;
}

void FakeRelay::ClearRequests() {
  std::lock_guard lock(mu_);
  st_->requests.clear();
}

void FakeRelay::Inject(std::string prefix, Fault fault, int times) {
  std::lock_guard lock(mu_);
  st_->faults.push_back({std::move(prefix), std::move(fault), times});
}

void FakeRelay::ClearFaults() {
  std::lock_guard lock(mu_);
  st_->faults.clear();
}

void FakeRelay::ReleaseStalls() {
  {
    std::lock_guard lock(mu_);
    // Each stall remembers the generation it started under. Bumping it ends every stall in
    // progress, but not stalls that begin afterwards.
    ++stall_generation_;
  }
  stall_cv_.notify_all();
}

std::optional<Fault> FakeRelay::TakeFault(const std::string& route) {
  std::lock_guard lock(mu_);
  auto& faults = st_->faults;
  // Faults are tried in the order injected, and the first match wins. The fault is copied before a
  // possible erase, because erasing invalidates `it`.
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (!RouteMatches(route, it->prefix)) continue;
    Fault f = it->fault;
    if (it->times > 0 && --it->times == 0) faults.erase(it);
    return f;
  }
  return std::nullopt;
}

void FakeRelay::Stall(Request& r) {
  std::unique_lock lock(mu_);
  uint64_t gen = stall_generation_;
  // Waits through the request's context until the relay stops or ReleaseStalls changes the
  // generation; the header says the client going away also ends it.
  r.ctx.Wait(stall_cv_, lock, [&] { return stopping_ || stall_generation_ != gen; });
}

void FakeRelay::Serve(ResponseWriter& w, Request& r) {
  // The body is read in full, recorded and then put back as a fresh reader, so faulted requests
  // are recorded too and handlers can still parse the body.
  std::string body = ReadBody(r);
  {
    std::lock_guard lock(mu_);
    st_->requests.push_back({r.method, r.target, body, r.header});
  }
  r.set_body(std::make_unique<base::StringReader>(body));
  // Faults match the method plus the raw path, which carries no query string.
  std::optional<Fault> fault = TakeFault(r.method + " " + r.raw_path);
  if (fault) {
    const Fault& f = *fault;
    // These headers are set before any kind is handled, so they reach every kind that writes
    // headers, including the cut and stall kinds that go through the router.
    for (const auto& [name, value] : f.headers)
      w.header().Set(name, value);
    switch (f.kind) {
      // Returns after the wait without writing anything, so the client sees no status at all.
      case Fault::kStall:
        Stall(r);
        return;
      case Fault::kStatus:
        if (f.code.empty() && f.message.empty()) {
          w.WriteHeader(f.status);
          return;
        }
        return WriteError(w, f.status, f.code, f.message);
      case Fault::kRaw:
        w.header().Set("Content-Type", f.content_type);
        w.WriteHeader(f.status);
        (void)w.Write(f.body);
        return;
      case Fault::kHTML404:
        w.header().Set("Content-Type", "text/html; charset=utf-8");
        w.WriteHeader(404);
        (void)w.Write(
            "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>"
            "<body><h1>Not Found</h1><p>nginx</p></body></html>\n");
        return;
      // The padding alone is 1 MiB plus 4 KiB of 'a', so the object exceeds 1 MiB whatever status
      // is sent.
      case Fault::kOversize: {
        w.header().Set("Content-Type", "application/json");
        w.WriteHeader(f.status ? f.status : 200);
        (void)w.Write(R"({"items":[],"next":"","padding":")" + std::string((1 << 20) + 4096, 'a') +
                      "\"}");
        return;
      }
      case Fault::kEmpty206:
        w.header().Set("Content-Length", "0");
        w.WriteHeader(206);
        return;
      // kHeadersThenClose, kCutMidBody and kStallMidBody fall through: they need the router's real
      // answer before they cut it.
      default:
        break;
    }
  }

  httpserver::ResponseRecorder rec;
  // The answer is recorded rather than streamed so its full length is known before deciding how
  // much of it to send.
  st_->router.Serve(rec, r);
  for (const auto& [k, v] : rec.headers().fields())
    w.header().Add(k, v);
  const std::string& data = rec.body();
  if (!fault) {
    w.WriteHeader(rec.code());
    (void)w.Write(data);
    return;
  }
  // A positive `bytes` is capped at the body's length; otherwise half is sent. For example, a
  // 1000-byte body with bytes=0 sends 500 bytes under a Content-Length of 1000.
  size_t n =
      fault->bytes > 0 ? std::min(static_cast<size_t>(fault->bytes), data.size()) : data.size() / 2;
  // Framed with the whole length, so that whatever is missing shows as a cut.
  w.header().Set("Content-Length", std::to_string(std::max<size_t>(data.size(), 1)));
  // The status and Content-Length are always sent. kHeadersThenClose stops here, kCutMidBody ends
  // after n bytes, and kStallMidBody then holds the connection open.
  w.WriteHeader(rec.code());
  if (fault->kind == Fault::kHeadersThenClose) return;
  (void)w.Write(std::string_view(data).substr(0, n));
  if (fault->kind == Fault::kStallMidBody) Stall(r);
}

}  // namespace relay::testing
