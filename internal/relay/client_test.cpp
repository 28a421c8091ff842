// The relay client against the fake relay over real TLS on loopback, a silent
// acceptor for time-outs, and tinyproxy for the proxy path.
#include "relay/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/encoding.h"
#include "httpclient/testpeers.h"
#include "i18n/i18n.h"
#include "relay/testing/fakerelay.h"
#include "testutil/testutil.h"
#include "version/version.h"

namespace relay {
namespace {

using namespace std::chrono_literals;
using testing::FakeRelay;
using testing::Fault;

// A failed Download passes straight through; otherwise the whole stream is read, with a 64 MiB cap
// (64 << 20).
base::Result<std::string> ReadStream(base::Result<std::unique_ptr<base::Reader>> r) {
  if (!r) return base::Fail(r.error());
  return httpclient::ReadAtMost(**r, 64 << 20);
}

// base::As finds the APIError at any depth of wrapping, and returns null when there is none.
const APIError* API(const base::Error& e) {
  return base::As<APIError>(e);
}

// The French format of a translatable error, "" for any other error.
std::string Format(const base::Error& e) {
  // Comparing the untranslated format string keeps the checks independent of the arguments, such
  // as the range text or the offset.
  const i18n::Msg* m = i18n::AsMsg(e);
  return m ? m->fr() : std::string();
}

// Each test gets a fresh fake relay with one account, whose id and token the helpers below use.
class RelayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QB_REQUIRE_PROGRAM("openssl");
    std::string why;
    relay_ = FakeRelay::Start(&why);
    ASSERT_TRUE(relay_) << why;
    acct_ = relay_->AddAccount("ana@example.com");
  }
  // Anon sends no token, so no Authorization header; Agent sends the account's token. Both use the
  // fake relay's own HTTP client.
  Client Anon() const { return Client{relay_->URL(), "", relay_->HTTP()}; }
  Client Agent() const { return Client{relay_->URL(), acct_.token, relay_->HTTP()}; }
  // The most recent request the fake relay recorded, or an empty record when there is none yet.
  FakeRelay::Recorded Last() const {
    auto all = relay_->Requests();
    return all.empty() ? FakeRelay::Recorded{} : all.back();
  }

  std::unique_ptr<FakeRelay> relay_;
  FakeRelay::Account acct_;
};

// ---- operations --------------------------------------------------------------

TEST_F(RelayClientTest, LinkSendsItsRecordAndTheCommonHeaders) {
  std::string code = relay_->AddLinkCode(acct_.id);
  auto link = Anon().Link({}, code, "agent-1");
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_EQ(link->AccountID, acct_.id);
  EXPECT_FALSE(link->AgentToken.empty());
  EXPECT_NE(link->AgentToken, acct_.token);

  auto req = Last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/agent/link");
  // The record's keys come out in the order the client built them, with no spaces.
  EXPECT_EQ(req.body, R"({"link_code":")" + code + R"(","agent_id":"agent-1"})");
  EXPECT_EQ(req.header.Get("Content-Type"), "application/json");
  EXPECT_FALSE(req.header.Has("Authorization"));
  EXPECT_EQ(req.header.Get("Accept-Language"), i18n::Default());
  EXPECT_EQ(req.header.Get("User-Agent"), "quillbrook/" + std::string(version::Commit()));

  // The new token works; the one it replaced is refused, as when another computer
  // links the account.
  Client linked{relay_->URL(), link->AgentToken, relay_->HTTP()};
  // Linking gives a new token that differs from the account's token; the old one then fails with
  // 401 and the code "unauthorized".
  EXPECT_TRUE(linked.List({}, "", 100));
  auto old = Agent().List({}, "", 100);
  ASSERT_FALSE(old);
  EXPECT_TRUE(HasCode(old.error(), "unauthorized")) << old.error().text();
  ASSERT_TRUE(API(old.error()));
  EXPECT_EQ(API(old.error())->Status, 401);

  // A link code is used once.
  auto again = Anon().Link({}, code, "agent-1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(HasCode(again.error(), "bad_link_code"));
  // A refusal that carries a code is the service's own answer, never out of reach.
  EXPECT_FALSE(base::Is(again.error(), ErrUnreachable()));
}

TEST_F(RelayClientTest, SignupLoginAndClaimFollowTheZone) {
  auto s = Anon().Signup({}, "bea@example.com", "s3cret", "fr", "agent-1", "prof-1", "Béa");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->Email, "bea@example.com");
  EXPECT_FALSE(s->Claim.empty());
  ASSERT_TRUE(s->ClaimExpires);
  // The claim's expiry comes back set and lies in the future.
  EXPECT_TRUE(s->ClaimExpires->After(base::Time::Now()));
  EXPECT_EQ(Last().body,
            R"({"email":"bea@example.com","password":"s3cret","lang":"fr","agent_id":"agent-1",)"
            R"("profile":"prof-1","name":"Béa"})");

  // Empty optional fields are left out of the request.
  ASSERT_TRUE(Anon().Signup({}, "cy@example.com", "pw", "", "", "", ""));
  EXPECT_EQ(Last().body, R"({"email":"cy@example.com","password":"pw"})");

  // A second sign-up with the same e-mail is refused with "email_taken".
  auto taken = Anon().Signup({}, "bea@example.com", "other", "", "", "", "");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(HasCode(taken.error(), "email_taken"));

  // Not yet confirmed: both ways answer 202 with a claim to poll.
  auto waiting = Anon().Claim({}, s->Claim);
  ASSERT_TRUE(waiting) << waiting.error().text();
  ASSERT_TRUE(waiting->Pending);
  EXPECT_FALSE(waiting->Zone);
  EXPECT_EQ(Last().body, R"({"claim":")" + s->Claim + R"("})");
  // Lang, Profile and Name are empty here: lang and name are left out of the body, while profile
  // is still sent as "".
  AgentLoginRequest login{"bea@example.com", "s3cret", "", "agent-1", "", ""};
  auto pending = Anon().AgentLogin({}, login);
  ASSERT_TRUE(pending) << pending.error().text();
  ASSERT_TRUE(pending->Pending);
  EXPECT_FALSE(pending->Pending->Claim.empty());
  // Agent and profile are always sent, language and name only when set.
  EXPECT_EQ(Last().body,
            R"({"email":"bea@example.com","password":"s3cret","agent_id":"agent-1","profile":""})");

  // Once the e-mail is confirmed, the same claim answers 200 with the account's id, token and
  // e-mail.
  relay_->ConfirmEmail("bea@example.com");
  auto open = Anon().Claim({}, s->Claim);
  ASSERT_TRUE(open) << open.error().text();
  ASSERT_TRUE(open->Zone);
  EXPECT_FALSE(open->Pending);
  auto acct = relay_->AccountOf("bea@example.com");
  ASSERT_TRUE(acct);
  EXPECT_EQ(open->Zone->AccountID, acct->id);
  EXPECT_EQ(open->Zone->AgentToken, acct->token);
  EXPECT_EQ(open->Zone->Email, "bea@example.com");
  // Setting Lang and Name puts them back into the body in their places.
  login.Lang = "de";
  login.Name = "Béa";
  auto zone = Anon().AgentLogin({}, login);
  ASSERT_TRUE(zone) << zone.error().text();
  ASSERT_TRUE(zone->Zone);
  EXPECT_EQ(zone->Zone->AgentToken, acct->token);
  EXPECT_EQ(Last().body,
            R"({"email":"bea@example.com","password":"s3cret","lang":"de","agent_id":"agent-1",)"
            R"("profile":"","name":"Béa"})");

  login.Password = "wrong";
  auto bad = Anon().AgentLogin({}, login);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(HasCode(bad.error(), "bad_login"));

  // An expired claim is refused with "bad_claim".
  relay_->ExpireClaim(s->Claim);
  auto expired = Anon().Claim({}, s->Claim);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(HasCode(expired.error(), "bad_claim"));
}

TEST_F(RelayClientTest, PhoneTokensAndRevocation) {
  auto dev = Agent().DeviceToken({}, "dev-1");
  ASSERT_TRUE(dev) << dev.error().text();
  EXPECT_EQ(dev->AccountID, acct_.id);
  EXPECT_EQ(dev->PhoneToken, relay_->PhoneTokens(acct_.id)["dev-1"]);
  // Calls with a token send it as "Bearer <token>".
  EXPECT_EQ(Last().header.Get("Authorization"), "Bearer " + acct_.token);
  EXPECT_EQ(Last().body, R"({"device_id":"dev-1"})");

  // An identifier with a slash or a question mark stays inside its path segment.
  ASSERT_TRUE(Agent().RevokeDevice({}, "dev/1?x y"));
  EXPECT_EQ(Last().method, "DELETE");
  // The slash, '?' and space become %2F, %3F and %20 inside one segment, and the relay decodes the
  // original id back.
  EXPECT_EQ(Last().target, "/v1/agent/devices/dev%2F1%3Fx%20y");
  EXPECT_EQ(relay_->Revoked(acct_.id), std::vector<std::string>{"dev/1?x y"});

  // An unknown token is refused with "unauthorized".
  Client stranger{relay_->URL(), "agt_unknown", relay_->HTTP()};
  auto refused = stranger.DeviceToken({}, "dev-1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(HasCode(refused.error(), "unauthorized"));
}

TEST_F(RelayClientTest, ListPagesWithTheQueryInSortedOrder) {
  std::vector<std::string> added;
  // 250 items from three devices in pages of 100 should give three pages (100, 100, 50); the loop
  // stops after ten pages in case Next never empties.
  for (int i = 0; i < 250; ++i)
    added.push_back(
        relay_->AddItem(acct_.id, "dev-" + std::to_string(i % 3), "item " + std::to_string(i)));

  std::vector<std::string> seen;
  std::string cursor;
  std::vector<std::string> targets;
  do {
    auto page = Agent().List({}, cursor, 100);
    ASSERT_TRUE(page) << page.error().text();
    for (const auto& it : page->Items)
      seen.push_back(it.ItemID);
    targets.push_back(Last().target);
    cursor = page->Next;
  } while (!cursor.empty() && targets.size() < 10);
  EXPECT_EQ(seen, added);
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0], "/v1/items?limit=100&status=pending");
  // The second page's cursor is the id of the hundredth item, added[99], placed before limit.
  EXPECT_EQ(targets[1], "/v1/items?after=" + added[99] + "&limit=100&status=pending");

  auto first = Agent().List({}, "", 0);
  ASSERT_TRUE(first);
  // A limit of 0 drops the limit key entirely.
  EXPECT_EQ(Last().target, "/v1/items?status=pending");
  ASSERT_FALSE(first->Items.empty());
  const ItemInfo& it = first->Items[0];
  EXPECT_EQ(it.DeviceID, "dev-0");
  // Size 6 is the length of "item 0", and the digest is taken over the bytes exactly as they were
  // stored.
  EXPECT_EQ(it.Size, 6);
  EXPECT_EQ(it.SHA256, base::Sha256Hex("item 0"));
  EXPECT_FALSE(it.UploadedAt.IsZero());

  // The cursor is form-escaped.
  ASSERT_TRUE(Agent().List({}, "a b&c/é", 5));
  // The space becomes '+', '&' becomes %26, '/' becomes %2F, and 'é' becomes its two UTF-8 bytes
  // %C3%A9.
  EXPECT_EQ(Last().target, "/v1/items?after=a+b%26c%2F%C3%A9&limit=5&status=pending");
}

TEST_F(RelayClientTest, DownloadWholeOrFromAnOffset) {
  // 300 KiB (300 << 10) of random bytes, so the offset case covers more than one buffer.
  std::string data = base::RandomString(300 << 10);
  std::string id = relay_->AddItem(acct_.id, "dev-1", data);

  auto whole = ReadStream(Agent().Download({}, id, 0));
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_TRUE(*whole == data);
  EXPECT_EQ(Last().target, "/v1/items/" + id + "/download");
  EXPECT_FALSE(Last().header.Has("Range"));

  // From offset 4096 the client sends "bytes=4096-" and gets back exactly the rest of the data.
  auto rest = ReadStream(Agent().Download({}, id, 4096));
  ASSERT_TRUE(rest) << rest.error().text();
  EXPECT_TRUE(*rest == data.substr(4096));
  EXPECT_EQ(Last().header.Get("Range"), "bytes=4096-");

  // A whole body for a ranged request (or a part for a whole one) is refused.
  struct Case {
    int64_t offset;
    Fault fault;
  };
  // Because the wanted status is exact, a 200 to a ranged request and a 206 to a whole one each
  // come back as an APIError with the status the relay sent.
  const Case wrong[] = {
      {4096, {.kind = Fault::kRaw, .status = 200, .body = "everything"}},
      {0, {.kind = Fault::kRaw, .status = 206, .body = "a part"}},
  };
  for (const auto& c : wrong) {
    relay_->Inject("GET /v1/items/", c.fault);
    auto r = Agent().Download({}, id, c.offset);
    ASSERT_FALSE(r) << c.offset;
    ASSERT_TRUE(API(r.error())) << r.error().text();
    EXPECT_EQ(API(r.error())->Status, c.fault.status);
  }

  // A refusal carries the service's code and message.
  auto gone = Agent().Download({}, "no-such-item", 0);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(HasCode(gone.error(), "not_found"));
  EXPECT_EQ(API(gone.error())->Message, "item inconnu");

  // An empty range answer is a stream that ends at once: no progress, no error here.
  relay_->Inject("GET /v1/items/",
                 {.kind = Fault::kEmpty206, .headers = {{"Content-Range", "bytes 10-9/300"}}});
  auto empty = ReadStream(Agent().Download({}, id, 10));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(*empty, "");

  // A part is used only when it starts where it was asked to.
  struct Range {
    const char* header;  // nullptr: none
    bool ok;
  };
  // 307200 is the full size, 300 << 10. A unit in another case and a range without a total pass; a
  // start off by one, the "*" form, another unit, a missing space, an empty value and an absent
  // header are all refused.
  const Range ranges[] = {
      {"bytes 4096-307199/307200", true},
      {"Bytes 4096-307199/307200", true},
      {"bytes 4096-", true},
      {"bytes 0-307199/307200", false},
      {"bytes 4095-307199/307200", false},
      {"bytes 40960-307199/307200", false},
      {"bytes */307200", false},
      {"items 4096-307199/307200", false},
      {"bytes4096-307199/307200", false},
      {"", false},
      {nullptr, false},
  };
  for (const auto& c : ranges) {
    Fault f{.kind = Fault::kRaw, .status = 206, .body = data.substr(4096)};
    if (c.header) f.headers = {{"Content-Range", c.header}};
    relay_->Inject("GET /v1/items/", f);
    auto part = ReadStream(Agent().Download({}, id, 4096));
    SCOPED_TRACE(c.header ? c.header : "(none)");
    EXPECT_EQ(part.has_value(), c.ok) << (part ? "" : part.error().text());
    if (!part) {
      // A refused range is the translated range error, neither an APIError nor out of reach.
      EXPECT_EQ(Format(part.error()), "relais : plage de réponse %q au lieu de l'offset %d");
      EXPECT_FALSE(API(part.error()));
      EXPECT_FALSE(base::Is(part.error(), ErrUnreachable()));
    }
  }
}

TEST_F(RelayClientTest, DownloadStreamThatEndsEarlyIsAnUnexpectedEnd) {
  std::string data = base::RandomString(200 << 10);
  std::string id = relay_->AddItem(acct_.id, "dev-1", data);
  // Download succeeds as soon as the headers arrive; a body that ends early shows up only while
  // reading, as ErrUnexpectedEOF. The 1 GiB read cap (1 << 30) cannot be the cause.
  for (auto kind : {Fault::kCutMidBody, Fault::kHeadersThenClose}) {
    relay_->Inject("GET /v1/items/", {.kind = kind});
    auto body = Agent().Download({}, id, 0);
    ASSERT_TRUE(body) << body.error().text();
    auto got = httpclient::ReadAtMost(**body, 1 << 30);
    ASSERT_FALSE(got) << kind;
    EXPECT_TRUE(base::Is(got.error(), base::ErrUnexpectedEOF())) << got.error().text();
  }
}

TEST_F(RelayClientTest, IdentifiersStayInsideTheirPathSegment) {
  std::string odd = "a/b?c#d";
  // An item id with '/', '?' and '#' must reach the relay as a single segment, both for the
  // download and for the ack.
  relay_->AddItem(acct_.id, "dev-1", "odd bytes", odd);
  auto got = ReadStream(Agent().Download({}, odd, 0));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "odd bytes");
  EXPECT_EQ(Last().target, "/v1/items/a%2Fb%3Fc%23d/download");
  ASSERT_TRUE(Agent().Ack({}, odd));
  EXPECT_EQ(Last().target, "/v1/items/a%2Fb%3Fc%23d/ack");
  EXPECT_TRUE(relay_->Acked(odd));

  // Dots alone would be folded into the path by the HTTP layer.
  (void)Agent().Ack({}, "..");
  EXPECT_EQ(Last().target, "/v1/items/%2E%2E/ack");
}

TEST_F(RelayClientTest, AckNeedsAnItemAnswer) {
  std::string id = relay_->AddItem(acct_.id, "dev-1", "bytes");
  // An ack sends an empty body and leaves the account with no pending items.
  ASSERT_TRUE(Agent().Ack({}, id));
  EXPECT_TRUE(relay_->Acked(id));
  EXPECT_TRUE(relay_->Pending(acct_.id).empty());
  EXPECT_EQ(Last().method, "POST");
  EXPECT_EQ(Last().body, "");

  // The bodies are text, an array, and a size of the wrong type; each fails to decode and is
  // reported as unreadable, not out of reach.
  for (const char* body : {"ok", "[1]", R"({"size":"big"})"}) {
    relay_->Inject("POST /v1/items/", {.kind = Fault::kRaw, .status = 200, .body = body});
    auto r = Agent().Ack({}, id);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(Format(r.error()), "relais : réponse illisible : %w") << r.error().text();
    EXPECT_FALSE(base::Is(r.error(), ErrUnreachable()));
  }
}

// ---- classification ----------------------------------------------------------

TEST_F(RelayClientTest, AnswersAreClassified) {
  // Every case is injected on the listing. A status of 0 means no APIError can be reached, because
  // the body failed to read. Only a 5xx without a code, and a read failure, count as out of reach.
  struct Case {
    const char* name;
    Fault fault;
    int status;        // of the APIError reached, 0 for none
    const char* code;  // of that APIError
    bool unreachable;
  };
  const Case cases[] = {
      {"html 404", {.kind = Fault::kHTML404}, 404, "", false},
      {"400 without code", {.kind = Fault::kStatus, .status = 400}, 400, "", false},
      {"429 with code",
       {.kind = Fault::kStatus, .status = 429, .code = "rate_limited"},
       429,
       "rate_limited",
       false},
      {"503 with code",
       {.kind = Fault::kStatus, .status = 503, .code = "maintenance", .message = "en travaux"},
       503,
       "maintenance",
       false},
      {"503 empty", {.kind = Fault::kStatus, .status = 503}, 503, "", true},
      {"502 html",
       {.kind = Fault::kRaw,
        .status = 502,
        .body = "<html>Bad Gateway</html>",
        .content_type = "text/html"},
       502,
       "",
       true},
      {"500 over 1 MiB", {.kind = Fault::kOversize, .status = 500}, 500, "", true},
      {"headers then close", {.kind = Fault::kHeadersThenClose}, 0, "", true},
      {"cut mid-body", {.kind = Fault::kCutMidBody}, 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_->Inject("GET /v1/items$", c.fault);
    auto r = Agent().List({}, "", 100);
    ASSERT_FALSE(r);
    const base::Error& err = r.error();
    EXPECT_EQ(base::Is(err, ErrUnreachable()), c.unreachable) << err.text();
    const APIError* api = API(err);
    if (c.status == 0) {
      EXPECT_FALSE(api);
      continue;
    }
    ASSERT_TRUE(api) << err.text();
    EXPECT_EQ(api->Status, c.status);
    EXPECT_EQ(api->Code, c.code);
    if (*c.code) {
      EXPECT_TRUE(HasCode(err, c.code));
    }
    // A code that was never sent must never match.
    EXPECT_FALSE(HasCode(err, "other"));
    // The service's own refusal comes back as the APIError itself.
    if (!c.unreachable) {
      // When not out of reach, the top node of the error is the APIError itself, not a wrapper
      // around it.
      EXPECT_EQ(err.node(), api);
    }
  }
}

TEST_F(RelayClientTest, APIErrorTextsAndCarriedFields) {
  relay_->Inject("GET /v1/items", {.kind = Fault::kHTML404});
  auto html = Agent().List({}, "", 1);
  ASSERT_FALSE(html);
  // An HTML 404 has no message, so its text is the status form.
  EXPECT_EQ(html.error().text(), i18n::D("relais : réponse HTTP %d", 404));
  EXPECT_NE(html.error().text().find("404"), std::string::npos);

  relay_->Inject("GET /v1/items",
                 {.kind = Fault::kRaw,
                  .status = 409,
                  .body = R"({"code":"parts_missing","message":"parties manquantes",)"
                          R"("missing":[2,5]})"});
  auto missing = Agent().List({}, "", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            i18n::D("relais : %s (%s)", "parties manquantes", "parts_missing"));
  ASSERT_TRUE(API(missing.error()));
  // The missing part numbers [2,5] are carried over from the error body.
  EXPECT_EQ(API(missing.error())->Missing, (std::vector<int64_t>{2, 5}));

  // An error body that does not decode as a whole gives no code at all.
  relay_->Inject("GET /v1/items",
                 {.kind = Fault::kRaw, .status = 400, .body = R"({"code":"x","missing":"two"})"});
  auto partial = Agent().List({}, "", 1);
  ASSERT_FALSE(partial);
  ASSERT_TRUE(API(partial.error()));
  EXPECT_EQ(API(partial.error())->Code, "");
}

TEST_F(RelayClientTest, AcceptedStatusesAreExact) {
  // Sign-up accepts only 202 and revocation only 204.
  relay_->Inject("POST /v1/signup", {.kind = Fault::kRaw, .status = 200, .body = "{}"});
  auto s = Anon().Signup({}, "dee@example.com", "pw", "", "", "", "");
  ASSERT_FALSE(s);
  ASSERT_TRUE(API(s.error()));
  EXPECT_EQ(API(s.error())->Status, 200);

  // A 200 to a revocation is a refusal, because only 204 is accepted.
  relay_->Inject("DELETE /v1/agent/devices/", {.kind = Fault::kRaw, .status = 200, .body = "{}"});
  auto rv = Agent().RevokeDevice({}, "dev-1");
  ASSERT_FALSE(rv);
  ASSERT_TRUE(API(rv.error()));
  EXPECT_EQ(API(rv.error())->Status, 200);

  // A 201 to a link or a device request is a success.
  relay_->Inject(
      "POST /v1/agent/devices",
      {.kind = Fault::kRaw, .status = 201, .body = R"({"account_id":"a","phone_token":"p"})"});
  // A 201 is in the device request's accepted list, so its body decodes normally.
  auto dev = Agent().DeviceToken({}, "dev-1");
  ASSERT_TRUE(dev) << dev.error().text();
  EXPECT_EQ(dev->PhoneToken, "p");
}

TEST_F(RelayClientTest, UnreadableSuccessfulAnswers) {
  // A listing over 1 MiB is cut at 1 MiB and cannot decode.
  relay_->Inject("GET /v1/items", {.kind = Fault::kOversize});
  auto big = Agent().List({}, "", 100);
  ASSERT_FALSE(big);
  EXPECT_EQ(Format(big.error()), "relais : réponse illisible : %w") << big.error().text();
  EXPECT_FALSE(base::Is(big.error(), ErrUnreachable()));

  // An open zone without its token.
  struct Case {
    const char* body;
    bool nil_cause;
  };
  // The first body decodes but has no token, so its cause prints as "<nil>". "{" is not valid JSON
  // and "[]" is not an object, so both carry a real cause.
  const Case zones[] = {{R"({"account_id":"a","email":"e"})", true}, {"{", false}, {"[]", false}};
  for (const auto& c : zones) {
    relay_->Inject("POST /v1/agent/claim", {.kind = Fault::kRaw, .status = 200, .body = c.body});
    auto r = Anon().Claim({}, "clm_x");
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(Format(r.error()), "relais : réponse illisible : %v") << c.body;
    EXPECT_EQ(r.error().text().ends_with("<nil>"), c.nil_cause) << r.error().text();
  }
  // A 202 whose body is not a sign-up record fails through Decode, which uses the %w form.
  relay_->Inject("POST /v1/agent/login", {.kind = Fault::kRaw, .status = 202, .body = "nope"});
  auto login = Anon().AgentLogin({}, {"e", "p", "", "a", "", ""});
  ASSERT_FALSE(login);
  EXPECT_EQ(Format(login.error()), "relais : réponse illisible : %w");
}

TEST_F(RelayClientTest, BaseAddressLosesOneTrailingSlash) {
  // One trailing slash is removed, giving "/v1/items". With two, one is left, so the target
  // becomes "//v1/items".
  Client one{relay_->URL() + "/", "", relay_->HTTP()};
  (void)one.List({}, "", 0);
  EXPECT_EQ(Last().target, "/v1/items?status=pending");
  EXPECT_FALSE(Last().header.Has("Authorization"));

  Client two{relay_->URL() + "//", acct_.token, relay_->HTTP()};
  (void)two.List({}, "", 0);
  EXPECT_EQ(Last().target, "//v1/items?status=pending");
}

TEST_F(RelayClientTest, EndedContextIsReturnedUnwrapped) {
  relay_->Inject("GET /v1/items", {.kind = Fault::kStall}, -1);
  {
    // A 300 ms deadline against a stalled relay returns ErrDeadlineExceeded itself: the check is
    // equality, not base::Is.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
    auto r = Agent().List(ctx, "", 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), base::ErrDeadlineExceeded()) << r.error().text();
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The cancel fires only once the download's request, the second to reach "GET /v1/items", is
  // recorded, so the cancellation hits a call that is already waiting.
  std::thread canceller([&, cancel = cancel] {
    testutil::WaitFor([&] { return relay_->RequestsTo("GET /v1/items").size() >= 2; });
    cancel();
  });
  auto r = Agent().Download(ctx, "any", 0);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), base::ErrCanceled()) << r.error().text();
  // Lets the stalled handlers finish before the fixture shuts the relay down.
  relay_->ReleaseStalls();
}

TEST_F(RelayClientTest, TimeOutsMakeTheRelayUnreachable) {
  // TLS never completes against an acceptor that says nothing.
  httpclient::testpeers::Listener silent;
  httpclient::Options o = relay_->ClientOptions();
  o.tls_handshake_timeout = 200ms;
  Client c{"https://127.0.0.1:" + std::to_string(silent.port()), "t", httpclient::Client(o)};
  auto r = c.List({}, "", 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrUnreachable())) << r.error().text();
  EXPECT_TRUE(base::Is(r.error(), httpclient::ErrTLSHandshakeTimeout())) << r.error().text();

  // The relay takes the request and never answers.
  relay_->Inject("GET /v1/items", {.kind = Fault::kStall});
  o = relay_->ClientOptions();
  o.response_header_timeout = 200ms;
  Client slow{relay_->URL(), acct_.token, httpclient::Client(o)};
  r = slow.List({}, "", 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrUnreachable())) << r.error().text();
  EXPECT_TRUE(base::Is(r.error(), httpclient::ErrResponseHeaderTimeout())) << r.error().text();
  relay_->ReleaseStalls();

  // Nothing listens any more on a port that was just free.
  Client closed{"https://127.0.0.1:" + std::to_string(testutil::FreePort()), "", relay_->HTTP()};
  r = closed.List({}, "", 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrUnreachable())) << r.error().text();
}

TEST_F(RelayClientTest, SharedClientTrustsOnlyTheSystemAuthorities) {
  // The shared client does not accept the fake relay's certificate, so the call fails before any
  // answer, with no APIError.
  Client c{relay_->URL(), acct_.token, std::nullopt};
  auto r = c.List({}, "", 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrUnreachable())) << r.error().text();
  EXPECT_FALSE(API(r.error()));
  // The token never shows in an error text.
  EXPECT_EQ(r.error().text().find(acct_.token), std::string::npos);
}

TEST_F(RelayClientTest, ThroughTinyproxyAndNeverForLoopbackFromTheEnvironment) {
  QB_REQUIRE_PROGRAM("tinyproxy");
  auto proxy = httpclient::testpeers::StartTinyproxy();
  ASSERT_TRUE(proxy);
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy->port);
  relay_->AddItem(acct_.id, "dev-1", "x");

  httpclient::Options via = relay_->ClientOptions();
  // With an explicit proxy function, the request tunnels through the proxy with a CONNECT to
  // localhost and the relay's port.
  via.proxy = [&](std::string_view) -> base::Result<std::string> { return proxy_url; };
  Client proxied{relay_->URLFor("localhost"), acct_.token, httpclient::Client(via)};
  auto page = proxied.List({}, "", 10);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->Items.size(), 1u);
  std::string tunnel = "CONNECT localhost:" + std::to_string(relay_->port());
  ASSERT_TRUE(proxy->WaitForOutput(tunnel)) << proxy->Output();

  // With HTTPS_PROXY set and no proxy function, a request to localhost goes direct, so the proxy's
  // log still holds exactly one CONNECT.
  testutil::SetEnv("HTTPS_PROXY", proxy_url);
  httpclient::Options env = relay_->ClientOptions();
  env.proxy = nullptr;  // the environment's choice
  Client direct{relay_->URLFor("localhost"), acct_.token, httpclient::Client(env)};
  auto again = direct.List({}, "", 10);
  testutil::SetEnv("HTTPS_PROXY", std::nullopt);
  ASSERT_TRUE(again) << again.error().text();
  std::string log = proxy->Output();
  size_t tunnels = 0;
  for (size_t p = log.find("CONNECT localhost:"); p != std::string::npos;
       p = log.find("CONNECT localhost:", p + 1))
    ++tunnels;
  EXPECT_EQ(tunnels, 1u) << log;
}

TEST(RelayHasCodeTest, FindsTheCodeThroughAnyWrapping) {
  auto api = std::make_shared<APIError>();
  api->Status = 401;
  api->Code = "unauthorized";
  base::Error e(api);
  EXPECT_TRUE(HasCode(e, "unauthorized"));
  // The code is found through %w wrapping, under ErrUnreachable, and inside a join. A plain error
  // with the same text does not match, and neither does a null error, even with an empty code.
  EXPECT_TRUE(HasCode(base::Errorf("pass: %w", e), "unauthorized"));
  EXPECT_TRUE(HasCode(i18n::Errorf("%w : %w", ErrUnreachable(), e), "unauthorized"));
  EXPECT_TRUE(HasCode(base::Join({base::New("other"), e}), "unauthorized"));
  EXPECT_FALSE(HasCode(e, "bad_claim"));
  EXPECT_FALSE(HasCode(base::New("unauthorized"), "unauthorized"));
  EXPECT_FALSE(HasCode(base::Error(), ""));
}

}  // namespace
}  // namespace relay
