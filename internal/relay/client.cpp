// The relay service client: request building, the one answer classification, and the
// JSON records of each endpoint.
#include "relay/client.h"

#include <algorithm>
#include <initializer_list>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "relay/detail/json.h"
#include "version/version.h"

namespace relay {

// Built once on first call and returned by reference, so every wrapping in this file points at the
// same error value that callers test for with base::Is.
const base::Error& ErrUnreachable() {
  static const base::Error e = i18n::New("relais injoignable");
  return e;
}

// The form depends only on Message: a non-empty Message gives the message-and-code form even when
// Code is empty, while an empty one falls back to the status, so an HTML 404 page reads as the
// status form with 404.
std::string APIError::text() const {
  if (!Message.empty()) return i18n::D("relais : %s (%s)", Message, Code);
  return i18n::D("relais : réponse HTTP %d", Status);
}

// Searches depth first: the node itself, then each error from unwrap(), recursing so that joined
// errors with several branches are all visited. A null error is false at once. An empty code
// matches only an APIError whose Code is also empty.
bool HasCode(const base::Error& err, std::string_view code) {
  if (!err) return false;
  if (auto* a = dynamic_cast<const APIError*>(err.node()); a && a->Code == code) return true;
  for (const base::Error& e : err.unwrap())
    if (HasCode(e, code)) return true;
  return false;
}

httpclient::Options HTTPOptions() {
  httpclient::Options o;
  o.connect_timeout = std::chrono::seconds(15);
  o.keep_alive = std::chrono::seconds(30);
  o.tls_handshake_timeout = std::chrono::seconds(15);
  o.response_header_timeout = std::chrono::seconds(60);
  o.idle_conn_timeout = std::chrono::seconds(60);
  // The layer bounds idle connections per client, not per host; the relay is one host.
  o.max_idle_conns = 4;
  o.timeout = base::Duration::zero();
  // No overall limit, but a relay that stops sending mid-answer must not hold a call
  // (and the fetcher with it) forever.
  o.idle_read_timeout = kIdleReadTimeout;
  return o;
}

// A function-local static, built on first use with C++'s thread-safe initialisation and kept for
// the life of the program, so all Clients without their own HTTP share its connections.
const httpclient::Client& SharedHTTP() {
  static const httpclient::Client shared(HTTPOptions());
  return shared;
}

namespace {

using detail::DecodeObjectText;
using detail::SetIfNotEmpty;

// ASCII letters, digits and -_.~ only, so both escapers turn every byte outside ASCII into its own
// %XY.
bool Unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Writes the byte's high and low four bits as upper-case hex digits: '/' (47, hex 2F) gives "%2F",
// and each byte of a UTF-8 character is escaped separately.
void AppendEscaped(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Go's url.PathEscape: one path segment. A segment that is only dots is escaped too,
// since the HTTP layer would otherwise fold "." and ".." into the surrounding path.
std::string PathEscape(std::string_view s) {
  std::string out;
  // Only "." and ".." qualify; "..." has three bytes and is kept as it is. With dots set, ".."
  // becomes "%2E%2E".
  bool dots = !s.empty() && s.size() <= 2 &&
              std::all_of(s.begin(), s.end(), [](char c) { return c == '.'; });
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Besides the unreserved set, a segment keeps $&+:=@. The slash, '?', '#' and the space are
    // escaped, so "a/b?c#d" becomes "a%2Fb%3Fc%23d" and a space becomes "%20", not "+".
    bool keep = Unreserved(ch) || ch == '$' || ch == '&' || ch == '+' || ch == ':' || ch == '=' ||
                ch == '@';
    if (keep && !(dots && ch == '.'))
      out += ch;
    else
      AppendEscaped(out, c);
  }
  return out;
}

// Go's url.QueryEscape: a space becomes "+".
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    // Only the unreserved set survives, so "a b&c/é" becomes "a+b%26c%2F%C3%A9", and an '&' or '='
    // inside a value cannot start a new key.
    if (Unreserved(ch))
      out += ch;
    else if (ch == ' ')
      out += '+';
    else
      AppendEscaped(out, static_cast<unsigned char>(ch));
  }
  return out;
}

const httpclient::Client& HTTPOf(const Client& c) {
  // Returns a reference, either into the Client or to the static shared client, so the Client must
  // outlive the request it sends.
  return c.HTTP ? *c.HTTP : SharedHTTP();
}

httpclient::Request NewRequest(const Client& c, std::string method, std::string_view path,
                               const base::Json* body) {
  httpclient::Request req;
  req.method = std::move(method);
  std::string_view base = c.URL;
  if (base.ends_with('/')) base.remove_suffix(1);
  req.url = std::string(base) + std::string(path);
  // With no body (nullptr) neither a body nor a Content-Type is sent. The JSON is serialised here,
  // so the caller's record only has to live until this call returns.
  if (body) {
    req.body = base::DumpJSON(*body);
    req.headers.Set("Content-Type", "application/json");
  }
  // The Authorization header is sent only for a non-empty Token, so an anonymous client sends none
  // at all.
  if (!c.Token.empty()) req.headers.Set("Authorization", "Bearer " + c.Token);
  req.headers.Set("Accept-Language", i18n::Default());
  req.headers.Set("User-Agent", "quillbrook/" + std::string(version::Commit()));
  return req;
}

// A request that could not be sent: the context's own reason when it ended, else the
// relay is out of reach.
base::Error SendFailure(const base::Context& ctx, const base::Error& cause) {
  // The context is checked first: a cancel or a deadline comes back as ctx.Err() itself, not
  // wrapped, so callers can compare it directly. Any other failure wraps both ErrUnreachable and
  // the cause with %w, so base::Is finds either one.
  if (ctx.Done()) return ctx.Err();
  return i18n::Errorf("%w : %w", ErrUnreachable(), cause);
}

// A refusal with a code, or below 500, is the service's own answer; a 5xx without a
// code says nothing useful and counts as a relay out of reach.
base::Error Refusal(std::shared_ptr<APIError> a) {
  // A 503 with the code "maintenance" stays a bare APIError, and so does an HTML 404, because 404
  // is below 500. A 503 or 502 without a code is wrapped under ErrUnreachable, and the APIError
  // stays reachable inside it.
  bool own = !a->Code.empty() || a->Status < 500;
  base::Error err(std::move(a));
  if (own) return err;
  return i18n::Errorf("%w : %w", ErrUnreachable(), err);
}

struct ErrorBody {
  std::string code, message;
  std::vector<int64_t> missing;
};

// The three fields must all decode. Any failure discards the whole record, so
// {"code":"x","missing":"two"} gives no code at all and the caller keeps an APIError that has only
// its status.
base::Result<ErrorBody> DecodeErrorBody(std::string_view text) {
  ErrorBody b;
  QB_RETURN_IF_ERROR(DecodeObjectText(text, [&](const base::JsonFields& f) -> base::Result<void> {
    QB_RETURN_IF_ERROR(f.Str("code", b.code));
    QB_RETURN_IF_ERROR(f.Str("message", b.message));
    return detail::Ints(f, "missing", b.missing);
  }));
  return b;
}

// Used for an accepted status whose body does not decode; it is not wrapped in ErrUnreachable, so
// it stays apart from transport failures.
base::Error Unreadable(const base::Error& cause) {
  return i18n::Errorf("relais : réponse illisible : %w", cause);
}

// Sends the request and classifies the answer; on an accepted status, the body (at
// most its first 1 MiB) for the caller to decode.
struct Answer {
  int status = 0;
  std::string body;
};

// The body is read in full, up to kMaxBody, before the status is looked at, so both an accepted
// answer and an error record come from the same bytes.
base::Result<Answer> Do(const Client& c, const base::Context& ctx, httpclient::Request req,
                        std::initializer_list<int> accepted) {
  auto resp = HTTPOf(c).Do(ctx, std::move(req));
  if (!resp) return base::Fail(SendFailure(ctx, resp.error()));
  Answer a{(*resp)->status(), {}};
  auto body = httpclient::ReadAtMost(**resp, httpclient::kMaxBody);
  // A body that fails to read, such as a connection cut after the headers or mid-body, counts as
  // out of reach whatever the status was.
  if (!body) return base::Fail(i18n::Errorf("%w : %w", ErrUnreachable(), body.error()));
  a.body = std::move(*body);
  // The status must be in the list exactly: a 200 to a sign-up, which accepts only 202, becomes a
  // refusal with Status 200.
  if (std::find(accepted.begin(), accepted.end(), a.status) != accepted.end()) return a;
  auto api = std::make_shared<APIError>();
  api->Status = a.status;
  // When the error body does not decode, Code, Message and Missing stay empty and only the status
  // speaks.
  if (auto e = DecodeErrorBody(a.body)) {
    api->Code = std::move(e->code);
    api->Message = std::move(e->message);
    api->Missing = std::move(e->missing);
  }
  return base::Fail(Refusal(std::move(api)));
}

// POSTs a JSON record and returns the accepted answer's body.
base::Result<Answer> PostJSON(const Client& c, const base::Context& ctx, std::string_view path,
                              const base::Json& body, std::initializer_list<int> accepted) {
  return Do(c, ctx, NewRequest(c, "POST", path, &body), accepted);
}

// Decodes an accepted answer; a failure is an unreadable answer.
template <class T>
base::Result<T> Decode(std::string_view text,
                       const std::function<base::Result<void>(const base::JsonFields&, T&)>& read) {
  // T starts value-initialised, so fields that read leaves alone keep their defaults. Any error
  // from read is reported as an unreadable answer.
  T out{};
  auto r = DecodeObjectText(text, [&](const base::JsonFields& f) { return read(f, out); });
  if (!r) return base::Fail(Unreadable(r.error()));
  return out;
}

// Each QB_RETURN_IF_ERROR stops at the first field that fails, and the caller's Decode then turns
// that failure into an unreadable answer.
base::Result<void> ReadSignup(const base::JsonFields& f, SignupResponse& s) {
  QB_RETURN_IF_ERROR(f.Str("email", s.Email));
  QB_RETURN_IF_ERROR(f.Str("claim", s.Claim));
  return detail::OptionalTime(f, "claim_expires", s.ClaimExpires);
}

base::Result<void> ReadZone(const base::JsonFields& f, ZoneResponse& z) {
  QB_RETURN_IF_ERROR(f.Str("account_id", z.AccountID));
  QB_RETURN_IF_ERROR(f.Str("agent_token", z.AgentToken));
  return f.Str("email", z.Email);
}

// Both times use f.Time here, whereas ReadItemResponse reads its times with detail::OptionalTime
// into optionals.
base::Result<void> ReadItem(const base::JsonFields& f, ItemInfo& it) {
  QB_RETURN_IF_ERROR(f.Str("item_id", it.ItemID));
  QB_RETURN_IF_ERROR(f.Str("device_id", it.DeviceID));
  QB_RETURN_IF_ERROR(f.Int("size", it.Size));
  QB_RETURN_IF_ERROR(f.Str("sha256", it.SHA256));
  QB_RETURN_IF_ERROR(f.Time("uploaded_at", it.UploadedAt));
  return f.Time("expires_at", it.ExpiresAt);
}

base::Result<void> ReadItemList(const base::JsonFields& f, ItemList& l) {
  // An absent "items" key leaves Items empty; a present one that is not an array fails. Each
  // element goes through ReadItem, and the first bad element fails the whole page.
  if (const base::Json* items = f.Get("items")) {
    if (!items->is_array())
      return base::Fail(base::Errorf("json: cannot unmarshal %s into field items of type array",
                                     std::string(items->type_name())));
    std::vector<ItemInfo> list;
    for (const auto& e : *items) {
      ItemInfo it;
      QB_RETURN_IF_ERROR(
          detail::DecodeObject(e, [&](const base::JsonFields& ef) { return ReadItem(ef, it); }));
      list.push_back(std::move(it));
    }
    l.Items = std::move(list);
  }
  return f.Str("next", l.Next);
}

base::Result<void> ReadItemResponse(const base::JsonFields& f, ItemResponse& r) {
  QB_RETURN_IF_ERROR(f.Str("item_id", r.ItemID));
  QB_RETURN_IF_ERROR(f.Str("status", r.Status));
  QB_RETURN_IF_ERROR(f.Int("size", r.Size));
  QB_RETURN_IF_ERROR(f.Str("mode", r.Mode));
  QB_RETURN_IF_ERROR(f.Int("part_size", r.PartSize));
  QB_RETURN_IF_ERROR(f.Int("parts", r.Parts));
  QB_RETURN_IF_ERROR(detail::OptionalTime(f, "uploaded_at", r.UploadedAt));
  return detail::OptionalTime(f, "expires_at", r.ExpiresAt);
}

// True when a Content-Range value ("bytes 4096-9999/10000") starts at offset. The
// unit's name is compared without regard to case.
bool RangeStartsAt(std::string_view range, int64_t offset) {
  auto [unit, rest, spaced] = base::Cut(base::Trim(range, " \t"), " ");
  if (!spaced || base::AsciiLower(unit) != "bytes") return false;
  auto [first, tail, dashed] = base::Cut(base::Trim(rest, " \t"), "-");
  int64_t start = -1;
  return dashed && base::ParseInt64(first, start) && start == offset;
}

// The two outcomes of a log-in or a claim.
base::Result<ZoneAnswer> PostZone(const Client& c, const base::Context& ctx, std::string_view path,
                                  const base::Json& body) {
  // A 202 is decoded as a pending sign-up through Decode. A 200 is decoded by hand, so that a
  // record without agent_token can fail too, even though it decodes without error.
  QB_ASSIGN_OR_RETURN(Answer a, PostJSON(c, ctx, path, body, {200, 202}));
  ZoneAnswer out;
  if (a.status == 202) {
    QB_ASSIGN_OR_RETURN(out.Pending, Decode<SignupResponse>(a.body, ReadSignup));
    return out;
  }
  ZoneResponse z;
  auto r = DecodeObjectText(a.body, [&](const base::JsonFields& f) { return ReadZone(f, z); });
  // For {"account_id":"a","email":"e"}, r succeeds but AgentToken is empty, so the cause passed is
  // a null Error; for "{" or "[]", r itself carries the cause.
  if (!r || z.AgentToken.empty()) {
    // An open zone without its token cannot be used: the cause, when there is none,
    // shows as "<nil>".
    return base::Fail(
        i18n::Errorf("relais : réponse illisible : %v", r ? base::Error() : r.error()));
  }
  out.Zone = std::move(z);
  return out;
}

}  // namespace

base::Result<LinkResponse> Client::Link(const base::Context& ctx, std::string_view link_code,
                                        std::string_view agent_id) const {
  base::Json body = {{"link_code", link_code}, {"agent_id", agent_id}};
  // A link accepts both 200 and 201.
  QB_ASSIGN_OR_RETURN(Answer a, PostJSON(*this, ctx, "/v1/agent/link", body, {200, 201}));
  return Decode<LinkResponse>(a.body,
                              [](const base::JsonFields& f, LinkResponse& l) -> base::Result<void> {
                                QB_RETURN_IF_ERROR(f.Str("account_id", l.AccountID));
                                return f.Str("agent_token", l.AgentToken);
                              });
}

base::Result<SignupResponse> Client::Signup(const base::Context& ctx, std::string_view email,
                                            std::string_view password, std::string_view lang,
                                            std::string_view agent_id, std::string_view profile,
                                            std::string_view name) const {
  // Email and password are always sent; the other four keys are added only when non-empty, so a
  // sign-up with all four empty sends just the two.
  base::Json body = {{"email", email}, {"password", password}};
  SetIfNotEmpty(body, "lang", lang);
  SetIfNotEmpty(body, "agent_id", agent_id);
  SetIfNotEmpty(body, "profile", profile);
  SetIfNotEmpty(body, "name", name);
  QB_ASSIGN_OR_RETURN(Answer a, PostJSON(*this, ctx, "/v1/signup", body, {202}));
  return Decode<SignupResponse>(a.body, ReadSignup);
}

base::Result<ZoneAnswer> Client::AgentLogin(const base::Context& ctx,
                                            const AgentLoginRequest& req) const {
  base::Json body = {{"email", req.Email}, {"password", req.Password}};
  SetIfNotEmpty(body, "lang", req.Lang);
  // Set directly rather than through SetIfNotEmpty, so an empty profile is still sent as "".
  body["agent_id"] = req.AgentID;
  body["profile"] = req.Profile;
  SetIfNotEmpty(body, "name", req.Name);
  return PostZone(*this, ctx, "/v1/agent/login", body);
}

base::Result<ZoneAnswer> Client::Claim(const base::Context& ctx, std::string_view claim) const {
  // Goes through PostZone like the log-in, so it gives the same two outcomes: 202 still pending,
  // 200 open zone.
  return PostZone(*this, ctx, "/v1/agent/claim", base::Json{{"claim", claim}});
}

base::Result<DeviceResponse> Client::DeviceToken(const base::Context& ctx,
                                                 std::string_view device_id) const {
  base::Json body = {{"device_id", device_id}};
  QB_ASSIGN_OR_RETURN(Answer a, PostJSON(*this, ctx, "/v1/agent/devices", body, {200, 201}));
  return Decode<DeviceResponse>(
      a.body, [](const base::JsonFields& f, DeviceResponse& d) -> base::Result<void> {
        QB_RETURN_IF_ERROR(f.Str("account_id", d.AccountID));
        return f.Str("phone_token", d.PhoneToken);
      });
}

base::Result<void> Client::RevokeDevice(const base::Context& ctx,
                                        std::string_view device_id) const {
  // The device id becomes a single escaped path segment, and there is no body. Only 204 is
  // accepted and the answer's body is not decoded.
  auto req = NewRequest(*this, "DELETE", "/v1/agent/devices/" + PathEscape(device_id), nullptr);
  QB_RETURN_IF_ERROR(Do(*this, ctx, std::move(req), {204}));
  return {};
}

base::Result<ItemList> Client::List(const base::Context& ctx, std::string_view cursor,
                                    int limit) const {
  // Keys in sorted order: after, limit, status.
  std::string query;
  // Each optional key brings its own trailing '&' and status always comes last, so cursor "" with
  // limit 100 gives "limit=100&status=pending", and limit 0 gives "status=pending".
  if (!cursor.empty()) query += "after=" + QueryEscape(cursor) + "&";
  if (limit > 0) query += "limit=" + std::to_string(limit) + "&";
  query += "status=pending";
  auto req = NewRequest(*this, "GET", "/v1/items?" + query, nullptr);
  QB_ASSIGN_OR_RETURN(Answer a, Do(*this, ctx, std::move(req), {200, 201}));
  return Decode<ItemList>(a.body, ReadItemList);
}

base::Result<std::unique_ptr<base::Reader>> Client::Download(const base::Context& ctx,
                                                             std::string_view item_id,
                                                             int64_t offset) const {
  // Does not use Do, because a successful body is handed on as a stream instead of being read into
  // memory; only a failed answer's body is read here.
  auto req = NewRequest(*this, "GET", "/v1/items/" + PathEscape(item_id) + "/download", nullptr);
  // An open-ended range: offset 4096 sends "bytes=4096-".
  if (offset > 0) req.headers.Set("Range", "bytes=" + std::to_string(offset) + "-");
  auto resp = HTTPOf(*this).Do(ctx, std::move(req));
  if (!resp) return base::Fail(SendFailure(ctx, resp.error()));
  // A whole body answered to a ranged request would be appended at the wrong offset.
  int want = offset > 0 ? 206 : 200;
  // The status must be exactly want: a 206 to a request from offset 0 also fails, as an APIError
  // with Status 206.
  if ((*resp)->status() == want) {
    // So would a part that starts anywhere else than asked.
    if (offset > 0) {
      // The value is passed to RangeStartsAt as is, so an empty value is refused; the failure is a
      // plain translated error, neither an APIError nor out of reach.
      std::string range = (*resp)->headers().Get("Content-Range");
      if (!RangeStartsAt(range, offset))
        return base::Fail(
            i18n::Errorf("relais : plage de réponse %q au lieu de l'offset %d", range, offset));
    }
    // The response itself becomes the stream, and the caller now owns it.
    return std::unique_ptr<base::Reader>(std::move(*resp));
  }
  auto api = std::make_shared<APIError>();
  api->Status = (*resp)->status();
  // Unlike Do, a body that cannot be read is ignored here, and Missing is not copied, so the
  // refusal may carry only its status.
  if (auto body = httpclient::ReadAtMost(**resp, httpclient::kMaxBody)) {
    if (auto e = DecodeErrorBody(*body)) {
      api->Code = std::move(e->code);
      api->Message = std::move(e->message);
    }
  }
  return base::Fail(Refusal(std::move(api)));
}

base::Result<void> Client::Ack(const base::Context& ctx, std::string_view item_id) const {
  // No body is sent; a 200 or 201 must still decode as an ItemResponse, which is then dropped.
  auto req = NewRequest(*this, "POST", "/v1/items/" + PathEscape(item_id) + "/ack", nullptr);
  QB_ASSIGN_OR_RETURN(Answer a, Do(*this, ctx, std::move(req), {200, 201}));
  QB_RETURN_IF_ERROR(Decode<ItemResponse>(a.body, ReadItemResponse));
  return {};
}

}  // namespace relay
