// The relay routes with the agent's callbacks in place: what reaches the callbacks,
// how their errors are answered, and what the phone and the log may see.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "i18n/i18n.h"
#include "lan/server_fixture.h"

namespace lan {
namespace {

// Fixture whose RelayLink callback records every call it gets and answers with link_result_ when
// that holds an error, otherwise with account acct-1; phone_ is a paired device whose token the
// requests carry.
class RelayRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    cfg_.RelayLink = [this](const base::Context& ctx, const Device& d, std::string_view url,
                            std::string_view code) -> base::Result<std::string> {
      link_calls_.push_back({d.ID, std::string(url), std::string(code), !ctx.Done()});
      if (link_result_) return base::Fail(link_result_);
      return std::string("acct-1");
    };
    phone_ = Pair();
  }
  Reply Link(const base::Json& body) {
    return Post("/v1/relay/link", base::DumpJSON(body), phone_.token);
  }

  struct LinkCall {
    std::string device, url, code;
    bool live;  // the context had not ended
  };
  std::vector<LinkCall> link_calls_;
  base::Error link_result_;
  Paired phone_;
};

TEST_F(RelayRoutesTest, LinkPassesTheCodeAndAddress) {
  Reply r = Link({{"link_code", "ABCD-1234"}, {"url", "https://relay.example/"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (base::Json{{"account_id", "acct-1"}}));
  ASSERT_EQ(link_calls_.size(), 1u);
  EXPECT_EQ(link_calls_[0].device, phone_.device.ID);
  EXPECT_EQ(link_calls_[0].url, "https://relay.example/");
  EXPECT_EQ(link_calls_[0].code, "ABCD-1234");
  EXPECT_TRUE(link_calls_[0].live);
  // No address: the default relay.
  EXPECT_EQ(Link({{"link_code", "X"}}).status, 200);
  // An absent url field reaches the callback as an empty string rather than being refused.
  EXPECT_EQ(link_calls_.back().url, "");
}

// Each case is refused before RelayLink runs: lengths are checked first (65 > 64 code bytes; 8 +
// 249 = 257 > 256 address bytes), then the relay URL rule, whose refusal is answered as 500
// internal.
TEST_F(RelayRoutesTest, LinkRefusesBadRequestsWithoutCallingTheRelay) {
  struct Case {
    const char* name;
    base::Json body;
    int status;
    const char* code;
    const char* message;
  } cases[] = {
      {"no code", base::Json::object(), 400, "invalid_request", "link code missing or invalid"},
      {"empty code", {{"link_code", ""}}, 400, "invalid_request", "link code missing or invalid"},
      {"code of 65 bytes",
       {{"link_code", std::string(65, 'c')}},
       400,
       "invalid_request",
       "link code missing or invalid"},
      {"address of 257 bytes",
       {{"link_code", "c"}, {"url", "https://" + std::string(249, 'h')}},
       400,
       "invalid_request",
       "link code missing or invalid"},
      // The agent connects to no address the relay rule refuses; such a refusal is
      // one of the link's internal failures.
      {"plain http to another machine",
       {{"link_code", "c"}, {"url", "http://192.0.2.7"}},
       500,
       "internal",
       "internal error of the agent"},
      {"address with a path",
       {{"link_code", "c"}, {"url", "https://relay.example/x"}},
       500,
       "internal",
       "internal error of the agent"},
      {"address with credentials",
       {{"link_code", "c"}, {"url", "https://user@relay.example"}},
       500,
       "internal",
       "internal error of the agent"},
      {"another scheme",
       {{"link_code", "c"}, {"url", "file:///etc/passwd"}},
       500,
       "internal",
       "internal error of the agent"},
  };
  for (const auto& c : cases) {
    Reply r = Link(c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.code(), c.code) << c.name;
    EXPECT_EQ(r.message(), c.message) << c.name;
  }
  EXPECT_TRUE(link_calls_.empty());
  // At the limits: accepted.
  EXPECT_EQ(Link({{"link_code", std::string(64, 'c')}, {"url", "https://" + std::string(248, 'h')}})
                .status,
            200);
  EXPECT_EQ(Link({{"link_code", "c"}, {"url", "http://127.0.0.1:8080"}}).status, 200);
  // The two accepted requests above are the only calls the callback has seen.
  EXPECT_EQ(link_calls_.size(), 2u);
  // A field outside link_code and url makes the body invalid JSON for readJSON, which answers 400
  // before any other check.
  Reply r = Post("/v1/relay/link", R"({"link_code":"c","zone":"x"})", phone_.token);
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.message().starts_with("invalid JSON: ")) << r.message();
}

// Each callback error is classified with base::Is, so wrapped sentinels still match: a refusal
// gives 400, an unreachable computer 503, and anything else 500 with a generic message.
TEST_F(RelayRoutesTest, LinkFailures) {
  struct Case {
    const char* name;
    base::Error err;
    int status;
    const char* code;
    const char* message;
  } cases[] = {
      {"refused", i18n::Errorf("%w : %w", ErrRelayRefused(), base::Errorf("bad_link_code")), 400,
       "relay_refused", ""},
      {"unreachable",
       i18n::Errorf("%w : %w", ErrComputerUnreachable(), base::Errorf("rate_limited")), 503,
       "relay_unreachable", ""},
      {"anything else",
       base::Errorf("open /var/lib/quillbrook/relay-links.json: permission denied"), 500,
       "internal", "internal error of the agent"},
  };
  for (const auto& c : cases) {
    link_result_ = c.err;
    Reply r = Link({{"link_code", "c"}});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.code(), c.code) << c.name;
    // "": the error's own text, as the phone's language shows it.
    EXPECT_EQ(r.message(), *c.message ? c.message : i18n::Localize("en", c.err)) << c.name;
  }
  // Only the anything-else case goes through internalError, which leaves one log record with this
  // message.
  ASSERT_EQ(log_->With("erreur interne").size(), 1u);

  // The server is dropped before cfg_ changes, so the next request is served with RelayLink
  // cleared.
  server_.reset();
  cfg_.RelayLink = nullptr;
  Reply r = Link({{"link_code", "c"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.code(), "not_allowed");
  // The handler's French error text reaches the phone translated into English.
  EXPECT_EQ(r.message(), "this computer does not manage the relay");
}

TEST_F(RelayRoutesTest, AccessGivesThePhoneItsToken) {
  const std::string token = "phone-token-" + std::string(24, 's');
  std::string email;
  cfg_.RelayAccess = [&](const base::Context& ctx,
                         const Device& d) -> base::Result<RelayAccessResponse> {
    EXPECT_FALSE(ctx.Done());
    EXPECT_EQ(d.ID, phone_.device.ID);
    return RelayAccessResponse{"https://relay.example", "acct-9", token, email};
  };
  server_.reset();
  Reply r = Post("/v1/relay/access", "", phone_.token);
  ASSERT_EQ(r.status, 200) << r.body;
  // With an empty email the reply carries no email key at all.
  EXPECT_EQ(r.json(), (base::Json{{"url", "https://relay.example"},
                                  {"account_id", "acct-9"},
                                  {"phone_token", token}}));
  // The callback captures email by reference, so changing it here changes the second reply.
  email = "anne@example.org";
  r = Post("/v1/relay/access", "", phone_.token);
  EXPECT_EQ(r.json().value("email", ""), "anne@example.org");

  // Both successful requests are logged, with device, name and account but not the token.
  auto logged = log_->With("relais : accès donné à l'appareil");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].attrs["device_id"], phone_.device.ID);
  // phone_ carries the name Pixel, which the log records under nom.
  EXPECT_EQ(logged[0].attrs["nom"], "Pixel");
  EXPECT_EQ(logged[0].attrs["compte"], "acct-9");
  // The token goes to the phone only.
  for (const auto& rec : log_->Records()) {
    for (const auto& [k, v] : rec.attrs)
      EXPECT_EQ(v.find(token), std::string::npos) << rec.msg << " " << k;
  }
}

TEST_F(RelayRoutesTest, AccessFailures) {
  base::Error failure;
  // The callback returns whatever failure holds, so each case sets it before its request.
  cfg_.RelayAccess = [&](const base::Context&, const Device&) -> base::Result<RelayAccessResponse> {
    return base::Fail(failure);
  };
  server_.reset();
  // The cause holds an internal address and HTML; it must reach the log but never the reply body.
  const std::string cause = "relay: 502 <html>upstream at 10.1.2.3</html>";
  // A wrapped ErrRelayNotEnabled still matches through base::Is and gives 404; an empty expected
  // message means the localized text of the error itself.
  struct Case {
    const char* name;
    base::Error err;
    int status;
    const char* code;
    const char* message;
  } cases[] = {
      {"no zone", ErrRelayNotEnabled(), 404, "relay_none",
       "the cloud relay is not enabled for this profile on the computer"},
      {"zone closed by the relay", base::Errorf("%w: unauthorized", ErrRelayNotEnabled()), 404,
       "relay_none", ""},
      {"unreachable", i18n::Errorf("%w : %w", ErrComputerUnreachable(), base::Errorf("timeout")),
       503, "relay_unreachable", ""},
      // Whatever else failed stays in the log: the phone learns only that it failed.
      {"anything else", base::Errorf("%s", cause), 500, "internal", "internal error of the agent"},
  };
  for (const auto& c : cases) {
    failure = c.err;
    Reply r = Post("/v1/relay/access", "", phone_.token);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.code(), c.code) << c.name;
    EXPECT_EQ(r.message(), *c.message ? c.message : i18n::Localize("en", c.err)) << c.name;
    EXPECT_EQ(r.body.find("10.1.2.3"), std::string::npos) << c.name;
  }
  auto logged = log_->With("relais : accès d'un appareil");
  // Only the anything-else case logs, at error level, with the raw cause as erreur.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, logging::Level::kError);
  EXPECT_EQ(logged[0].attrs["device_id"], phone_.device.ID);
  EXPECT_EQ(logged[0].attrs["erreur"], cause);

  server_.reset();
  // With no RelayAccess callback the route answers exactly as for a profile without a relay zone.
  cfg_.RelayAccess = nullptr;
  Reply r = Post("/v1/relay/access", "", phone_.token);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.code(), "relay_none");
  EXPECT_EQ(r.message(), "the cloud relay is not enabled for this profile on the computer");
}

}  // namespace
}  // namespace lan
