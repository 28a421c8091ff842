// The phone API called in-process over a real store, worker and registry: language,
// authentication and activity, JSON bodies, the pairing limiter, error replies, the
// route table, and the pairing, info, announce, upload and status routes.
#include "lan/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "crypto/keys.h"
#include "ingest/errors.h"
#include "lan/detail/api.h"
#include "lan/detail/ratelimit.h"
#include "lan/server_fixture.h"
#include "version/version.h"

namespace lan {
namespace {

using namespace std::chrono_literals;
using ingest::testing_::Content;

// No header, and "ja, zh" with neither language offered, both fall back to English. "fr;q=0.9"
// beats "de-CH;q=0.8" by weight even though it is listed second. "es-ES" is expected to reach
// Spanish through its base language.
TEST_F(ApiTest, ErrorsSpeakTheRequestsLanguage) {
  struct Case {
    const char* accept;
    const char* message;
  } cases[] = {
      {nullptr, "token missing"},
      {"ja, zh;q=0.5", "token missing"},
      {"de-CH;q=0.8, fr;q=0.9", "jeton absent"},
      {"de", "Token fehlt"},
      {"es-ES", "falta el token"},
  };
  for (const auto& c : cases) {
    Call call{.target = "/v1/info"};
    if (c.accept) call.headers = {{"Accept-Language", c.accept}};
    Reply r = Do(std::move(call));
    EXPECT_EQ(r.status, 401) << (c.accept ? c.accept : "none");
    EXPECT_EQ(r.code(), "unauthorized");
    EXPECT_EQ(r.message(), c.message) << (c.accept ? c.accept : "none");
    // Every error reply, whatever its language, is JSON that must not be cached and ends with
    // "}\n".
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
    EXPECT_TRUE(r.body.ends_with("}\n")) << r.body;
  }
}

TEST_F(ApiTest, BearerTokens) {
  Paired phone = Pair();
  Paired gone = Pair("Ancien");
  ASSERT_TRUE(devices_->Revoke(gone.device.ID));
  struct Case {
    std::string authorization;  // "" sends none
    int status;
    const char* message;
  } cases[] = {
      {"", 401, "token missing"},
      {"bearer " + phone.token, 401, "token missing"},
      {"Basic " + phone.token, 401, "token missing"},
      {"Bearer", 401, "token missing"},
      {"Bearer wrong", 401, "unknown or revoked token"},
      {"Bearer  " + phone.token, 401, "unknown or revoked token"},
      {"Bearer " + gone.token, 401, "unknown or revoked token"},
      {"Bearer " + phone.token, 200, ""},
  };
  // Each case has its own message: the wrong scheme, wrong case or no value at all means "token
  // missing", while a wrong, revoked or space-shifted token means "unknown or revoked".
  for (const auto& c : cases) {
    Call call{.target = "/v1/info"};
    if (!c.authorization.empty()) call.headers = {{"Authorization", c.authorization}};
    Reply r = Do(std::move(call));
    EXPECT_EQ(r.status, c.status) << c.authorization;
    if (c.status != 200) {
      EXPECT_EQ(r.message(), c.message) << c.authorization;
    }
  }

  // A registry that lost its token key fails inside the agent, not on the phone's side.
  devices_->SetTokenKey("");
  Reply r = Get("/v1/info", phone.token);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.code(), "internal");
  EXPECT_EQ(r.message(), "internal error of the agent");
  // Exactly one entry is expected: the 401 refusals above write nothing under "erreur interne".
  auto logged = log_->With("erreur interne");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].attrs["erreur"], ErrNoTokenKey().text());
}

// A body that reports the server's idle time while it is being read.
class ProbeReader final : public base::Reader {
 public:
  explicit ProbeReader(std::function<void()> probe) : probe_(std::move(probe)) {}
  // The probe runs on the first Read only, while the handler is still inside auth. Read then
  // reports end of stream, so the PUT stages no bytes and still succeeds at offset 0.
  base::Result<size_t> Read(std::span<char>) override {
    if (probe_) std::exchange(probe_, nullptr)();
    return 0;
  }

 private:
  std::function<void()> probe_;
};

// Trace: max at start. Pairing and a path outside the table leave it untouched. The refused call
// ends at the current clock time, so the result is 0, then 7 s after a 7-second advance. During
// the probe it is 0 because a call is in flight, and after the PUT it is 0, then 30 s.
TEST_F(ApiTest, IdleForCountsAuthenticatedCallsOnly) {
  EXPECT_EQ(server().IdleFor(), base::Duration::max());
  // Pairing and paths outside the table are no phone activity.
  Post("/v1/pair", "{}");
  Get("/v1/nowhere", "");
  EXPECT_EQ(server().IdleFor(), base::Duration::max());

  // A refused call counts.
  Get("/v1/info", "wrong");
  EXPECT_EQ(server().IdleFor(), base::Duration::zero());
  clock_.Advance(7s);
  EXPECT_EQ(server().IdleFor(), 7s);

  // While a call runs, the server is not idle.
  Paired phone = Pair();
  auto it = env_.Make(Content(100));
  ASSERT_EQ(Post("/v1/items", AnnounceBody(it), phone.token).status, 200);
  base::Duration during = base::Duration::max();
  Reply r = Do({.method = "PUT",
                .target = "/v1/items/" + it.id + "/data",
                .headers = {{"Upload-Offset", "0"}},
                .token = phone.token,
                .reader = std::make_unique<ProbeReader>([&] { during = server().IdleFor(); })});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(during, base::Duration::zero());
  EXPECT_EQ(server().IdleFor(), base::Duration::zero());
  clock_.Advance(30s);
  EXPECT_EQ(server().IdleFor(), 30s);
}

// The window counts only allowed attempts. If refusals were recorded, the attempt at 60 s would
// still fail. Right after it, the window from 10 s to 60 s again holds five attempts, so the next
// one is refused. Another address has a separate count.
TEST(RateLimiterTest, SlidingWindowOfAllowedAttempts) {
  base::FakeClock clock;
  detail::RateLimiter lim(5, 60s, clock);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(lim.Allow("192.0.2.7")) << i;
    clock.Advance(10s);
  }
  // t = 50 s: the sixth is refused, and refusals up to t = 59 s extend nothing.
  EXPECT_FALSE(lim.Allow("192.0.2.7"));
  EXPECT_TRUE(lim.Allow("192.0.2.8"));
  clock.Advance(9s);
  EXPECT_FALSE(lim.Allow("192.0.2.7"));
  clock.Advance(1s);  // 60 s after the first allowed attempt
  EXPECT_TRUE(lim.Allow("192.0.2.7"));
  EXPECT_FALSE(lim.Allow("192.0.2.7"));

  // Keys with nothing left in the window go once the map passes its bound.
  for (size_t i = 0; i < detail::RateLimiter::kSweepAbove; ++i) {
    lim.Allow("k" + std::to_string(i));
  }
  EXPECT_GT(lim.Keys(), detail::RateLimiter::kSweepAbove);
  clock.Advance(61s);
  EXPECT_TRUE(lim.Allow("late"));
  EXPECT_EQ(lim.Keys(), 1u);
}

// The limit is keyed on the host, not the port: port 4001 is refused after five attempts from
// 4000. A link-local IPv6 peer with its zone has its own count, and after 61 s the window has
// emptied.
TEST_F(ApiTest, PairingIsLimitedPerAddress) {
  auto attempt = [&](const char* remote) {
    return Do({.method = "POST", .target = "/v1/pair", .body = "not json", .remote = remote});
  };
  // Malformed bodies count: they are attempts all the same.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(attempt("192.168.1.30:4000").status, 400) << i;
  }
  Reply r = attempt("192.168.1.30:4001");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.code(), "rate_limited");
  EXPECT_EQ(r.message(), "too many pairing attempts");
  EXPECT_EQ(attempt("[fe80::1%eth0]:4000").status, 400);
  clock_.Advance(61s);
  EXPECT_EQ(attempt("192.168.1.30:4002").status, 400);
}

TEST_F(ApiTest, PairingGivesATokenOnce) {
  server();
  auto code = devices_->NewPairCodeFor("");
  ASSERT_TRUE(code);
  // The name is sent with a leading space and a control byte. The log is expected to show it
  // cleaned to "Pixel 8".
  std::string body = base::DumpJSON({{"pair_code", code->code}, {"device_name", " Pixel 8\x01"}});
  Reply r = Do({.method = "POST", .target = "/v1/pair", .body = body, .remote = "[::1]:5000"});
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json j = r.json();
  std::string token = j.value("device_token", "");
  EXPECT_EQ(j.value("agent_id", ""), env_.keys->AgentID());
  EXPECT_EQ(j["agent_pubkeys"], base::Json::array({env_.keys->Recipient()}));
  EXPECT_EQ(j.value("spki_sha256", ""), env_.keys->SPKISHA256());
  auto dev = devices_->Authenticate(token);
  ASSERT_TRUE(dev) << dev.error().text();
  EXPECT_EQ(dev->ID, j.value("device_id", ""));
  EXPECT_EQ(Get("/v1/info", token).status, 200);

  // The code is spent.
  r = Do({.method = "POST", .target = "/v1/pair", .body = body, .remote = "[::1]:5001"});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.code(), "pair_failed");
  EXPECT_EQ(r.message(), "invalid, expired or already used code");

  auto paired = log_->With("appareil appairé");
  ASSERT_EQ(paired.size(), 1u);
  EXPECT_EQ(paired[0].attrs["device_id"], dev->ID);
  EXPECT_EQ(paired[0].attrs["nom"], "Pixel 8");
  // The address is logged without its port: "[::1]:5000" becomes "::1".
  EXPECT_EQ(paired[0].attrs["adresse"], "::1");
  auto refused = log_->With("appairage refusé");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, logging::Level::kWarn);
  // Neither the code nor the token is ever written to the log.
  for (const auto& rec : log_->Records()) {
    for (const auto& [k, v] : rec.attrs) {
      EXPECT_EQ(v.find(code->code), std::string::npos) << rec.msg << " " << k;
      EXPECT_EQ(v.find(token), std::string::npos) << rec.msg << " " << k;
    }
  }
}

TEST_F(ApiTest, JSONBodiesAreStrictAndBounded) {
  Paired phone = Pair();
  auto it = env_.Make(Content(10));
  std::string sha = base::Sha256Hex(it.enc);
  std::string valid = AnnounceBody(it);
  // JSON that ends after byte 65536 is cut there.
  std::string long_body = R"({"item_id":")" + std::string(65536, 'a') + R"("})";
  struct Case {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      {"empty", "", 400},
      {"not JSON", "item", 400},
      {"array", "[1]", 400},
      {"unknown key", R"({"item_id":"x","size":1,"sha256":"y","extra":true})", 400},
      {"wrong type", R"({"item_id":"x","size":"12","sha256":"y"})", 400},
      {"fraction", R"({"item_id":"x","size":1.5,"sha256":"y"})", 400},
      {"past 64 KiB", long_body, 400},
      {"trailing bytes ignored", valid + "garbage", 200},
      {"invalid UTF-8 outside a string", "\xff" + valid, 400},
  };
  for (const auto& c : cases) {
    Reply r = Post("/v1/items", c.body, phone.token);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.code(), "invalid_request") << c.name;
      EXPECT_TRUE(r.message().starts_with("invalid JSON: ")) << c.name << ": " << r.message();
    }
  }
  Reply r = Post("/v1/items", R"({"item_id":"x","extra":1})", phone.token);
  // An unknown key is named in the error message, so the phone can tell which field was refused.
  EXPECT_NE(r.message().find("extra"), std::string::npos) << r.message();
}

// A name whose bytes are not UTF-8 still pairs: they read as U+FFFD, which the name
// cleaning drops.
TEST_F(ApiTest, DamagedDeviceNamesStillPair) {
  server();
  struct Case {
    std::string sent, stored;
  } cases[] = {
      {"Pi\xffxel \xc3", "Pixel"},
      {"\xe9t\xe9 \xc3\xa9", "t \xc3\xa9"},  // Latin-1 bytes, then a real "é"
      {"\xff\xfe", "Appareil"},
  };
  // A distinct port for each attempt from the same host. Three attempts stay under the limit of
  // five.
  int port = 6000;
  for (const auto& c : cases) {
    auto code = devices_->NewPairCodeFor("");
    ASSERT_TRUE(code);
    // Written by hand: the JSON writer would not let the bad bytes through.
    std::string body = R"({"pair_code":")" + code->code + R"(","device_name":")" + c.sent + R"("})";
    Reply r = Do({.method = "POST",
                  .target = "/v1/pair",
                  .body = body,
                  .remote = "192.168.1.20:" + std::to_string(port++)});
    ASSERT_EQ(r.status, 200) << c.stored << ": " << r.body;
    auto dev = devices_->Get(r.json().value("device_id", ""));
    ASSERT_TRUE(dev) << dev.error().text();
    EXPECT_EQ(dev->Name, c.stored);
  }
}

// A plain base::Errorf wrapping keeps its French text, while the i18n::Errorf wrapping of the
// destination error is replaced by the fixed message. Verification failure matches no case, so it
// is the only one answered as 500 and logged. No case carries an offset.
TEST_F(ApiTest, StoreErrorsMapToReplies) {
  struct Case {
    base::Error err;
    int status;
    const char* code;
    std::string message;
  } cases[] = {
      // A plain wrapping is no translatable message: it shows its French text.
      {base::Errorf("%w: taille", ingest::ErrInvalidAnnounce()), 400, "invalid_request",
       "ingest: annonce d'item invalide: taille"},
      {ingest::ErrInvalidAnnounce(), 400, "invalid_request", "ingest: invalid item announcement"},
      {ingest::ErrUnknownItem(), 404, "not_found", "ingest: unknown item"},
      {ingest::ErrAlreadyAnnounced(), 409, "conflict",
       "ingest: item already announced with another size or hash"},
      {i18n::Errorf("%w : %w", ingest::ErrDestinationUnavailable(), ingest::ErrNoMarker()), 503,
       "dest_unavailable", "destination unavailable (disk unplugged?)"},
      {ingest::ErrDiskFull(), 507, "no_space", "ingest: not enough disk space"},
      {ingest::ErrVerificationFailed(), 500, "internal", "internal error of the agent"},
  };
  for (const auto& c : cases) {
    httpserver::ResponseRecorder rec;
    detail::LangWriter w(rec, "en");
    ServerTestHooks::StoreError(server(), w, c.err);
    Reply r{rec.code(), rec.headers(), rec.body()};
    EXPECT_EQ(r.status, c.status) << c.err.text();
    EXPECT_EQ(r.code(), c.code) << c.err.text();
    EXPECT_EQ(r.message(), c.message) << c.err.text();
    EXPECT_FALSE(r.json().contains("offset"));
  }
  // Only the last one was the agent's own failure, logged with its cause.
  auto logged = log_->With("erreur interne");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].attrs["erreur"], ingest::ErrVerificationFailed().text());
}

// These replies come from the router itself: plain text, with an Allow header for a wrong method
// (GET also allows HEAD). They never go through auth, so the server stays idle at max.
TEST_F(ApiTest, RoutesOutsideTheTableGetTheRoutersAnswer) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* allow;
  } cases[] = {
      {"GET", "/v1/pair", 405, "POST"},
      {"DELETE", "/v1/items/abc", 405, "GET, HEAD"},
      {"POST", "/v1/gallery/list", 405, "GET, HEAD"},
      {"GET", "/v1/relay/link", 405, "POST"},
      {"GET", "/v1/device/settings", 405, "PUT"},
      {"GET", "/v2/info", 404, ""},
  };
  for (const auto& c : cases) {
    Reply r = Do({.method = c.method, .target = c.target});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.headers.Get("Allow"), c.allow) << c.target;
    EXPECT_TRUE(r.headers.Get("Content-Type").starts_with("text/plain")) << c.target;
    EXPECT_TRUE(r.json().is_null()) << r.body;
  }
  EXPECT_EQ(server().IdleFor(), base::Duration::max());
}

TEST_F(ApiTest, InfoTellsWhatTheComputerOffers) {
  Paired phone = Pair();
  base::Json j = Get("/v1/info", phone.token).json();
  EXPECT_EQ(j, base::Json({{"agent_id", env_.keys->AgentID()},
                           {"name", "Bureau"},
                           {"version", std::string(version::Commit())},
                           {"dest", "available"},
                           {"free_bytes", uint64_t{1} << 40},
                           {"claim", true}}));

  // The server is reset so the next call rebuilds it from the changed cfg_. After SetClaimed,
  // "claim" disappears, and "resend" appears after MarkResend. The relay fields show up only once
  // the callbacks are set. RelayZone gives "acct-2" to a device of the main profile, whose
  // ProfileID is empty.
  ASSERT_TRUE(devices_->MarkResend(phone.device.ID));
  ASSERT_TRUE(devices_->SetClaimed(phone.device.ID));
  server_.reset();
  cfg_.RelayLink = [](const base::Context&, const Device&, std::string_view,
                      std::string_view) -> base::Result<std::string> { return "acct-1"; };
  cfg_.RelayAccounts = [] { return std::vector<std::string>{"acct-1", "acct-2"}; };
  cfg_.RelayZone = [](const Device& d) { return d.ProfileID.empty() ? "acct-2" : ""; };
  j = Get("/v1/info", phone.token).json();
  EXPECT_EQ(j.value("resend", false), true);
  EXPECT_FALSE(j.contains("claim"));
  EXPECT_EQ(j.value("relay", false), true);
  EXPECT_EQ(j["relay_accounts"], base::Json::array({"acct-1", "acct-2"}));
  EXPECT_EQ(j.value("relay_zone", ""), "acct-2");
}

TEST_F(ApiTest, UnassignedDeviceLearnsButCannotSend) {
  cfg_.Store = nullptr;
  cfg_.Worker = nullptr;
  // Route refuses the unassigned profile. Info still answers, with an empty dest and zero free
  // bytes, while announce, status and upload all get the route's error as a 503.
  cfg_.Route = [this](const Device& d) -> base::Result<StoreTarget> {
    if (d.ProfileID == kUnassignedProfile) return base::Fail(ErrUnassigned());
    return StoreTarget{env_.store.get(), worker_.get()};
  };
  Paired phone = Pair("Pixel", kUnassignedProfile);
  base::Json j = Get("/v1/info", phone.token).json();
  EXPECT_EQ(j.value("dest", "?"), "");
  EXPECT_EQ(j.value("free_bytes", 1), 0);

  auto it = env_.Make(Content(10));
  for (Reply r : {Post("/v1/items", AnnounceBody(it), phone.token),
                  Get("/v1/items/" + it.id, phone.token), Put(it.id, 0, it.enc, phone.token)}) {
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.code(), "dest_unavailable");
    EXPECT_EQ(r.message(), "lan: device to be attached to a profile on the computer");
  }
  // The main profile's phone goes through.
  Paired main = Pair("Mate");
  EXPECT_EQ(Post("/v1/items", AnnounceBody(it), main.token).status, 200);
}

TEST_F(ApiTest, UnusableDestination) {
  Paired phone = Pair();
  auto it = env_.Make(Content(10));
  // Removing the marker makes the destination unavailable. The reply carries only the fixed
  // message, and info reports an empty dest.
  ASSERT_TRUE(base::Remove(base::JoinPath(env_.dest->Root, ingest::kMarkerName)));
  Reply r = Post("/v1/items", AnnounceBody(it), phone.token);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.message(), "destination unavailable (disk unplugged?)");
  base::Json info = Get("/v1/info", phone.token).json();
  EXPECT_EQ(info.value("dest", "?"), "");
  EXPECT_EQ(info.value("free_bytes", 1), 0);
}

TEST_F(ApiTest, AnnounceAgain) {
  Paired phone = Pair();
  auto it = env_.Make(Content(5000));
  base::Json j = Post("/v1/items", AnnounceBody(it), phone.token).json();
  EXPECT_EQ(j, base::Json({{"item_id", it.id},
                           {"status", "receiving"},
                           {"offset", 0},
                           {"size", static_cast<int64_t>(it.enc.size())}}));
  ASSERT_EQ(Put(it.id, 0, it.enc.substr(0, 1000), phone.token).status, 200);
  // Announcing again with the same size and hash returns the current offset (1000) instead of
  // failing. A different size is a conflict, and a malformed item id is refused as invalid.
  j = Post("/v1/items", AnnounceBody(it), phone.token).json();
  EXPECT_EQ(j.value("offset", -1), 1000);
  EXPECT_EQ(j.value("status", ""), "receiving");

  base::Json other = base::ParseJSON(AnnounceBody(it)).value();
  other["size"] = 4;
  Reply r = Post("/v1/items", base::DumpJSON(other), phone.token);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.code(), "conflict");
  other["item_id"] = "not-a-uuid";
  r = Post("/v1/items", base::DumpJSON(other), phone.token);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.code(), "invalid_request");
  EXPECT_TRUE(r.message().starts_with("ingest: invalid item announcement")) << r.message();

  // Announced again once every byte came: shown as being checked, and filed.
  base::StringReader rest(it.enc.substr(1000));
  // The rest is appended through the store directly, so the next announce is the first to see
  // every byte and answers "verifying".
  ASSERT_FALSE(env_.store->Append(it.id, 1000, rest).Err);
  j = Post("/v1/items", AnnounceBody(it), phone.token).json();
  EXPECT_EQ(j.value("status", ""), "verifying");
  StartWorker();
  EXPECT_TRUE(WaitForStatus(it.id, phone.token, "stored"));
  auto announced = log_->With("item annoncé");
  ASSERT_FALSE(announced.empty());
  EXPECT_EQ(announced[0].level, logging::Level::kDebug);
  EXPECT_EQ(announced[0].attrs["device_id"], phone.device.ID);
}

TEST_F(ApiTest, UploadOffsets) {
  Paired phone = Pair();
  auto it = env_.Make(Content(300000));
  const int64_t size = static_cast<int64_t>(it.enc.size());
  ASSERT_EQ(Post("/v1/items", AnnounceBody(it), phone.token).status, 200);

  // Bad headers name the header and stage nothing.
  for (const char* v : std::initializer_list<const char*>{"-1", "abc", "", "1.5", "0x10",
                                                          "99999999999999999999", nullptr}) {
    Call call{.method = "PUT",
              .target = "/v1/items/" + it.id + "/data",
              .body = it.enc,
              .token = phone.token};
    if (v) call.headers = {{"Upload-Offset", v}};
    Reply r = Do(std::move(call));
    EXPECT_EQ(r.status, 400) << (v ? v : "missing");
    EXPECT_EQ(r.code(), "invalid_request");
    EXPECT_EQ(r.message(), "invalid Upload-Offset header");
  }

  // A body that stops halfway leaves the item receiving at the new offset.
  base::Json j = Put(it.id, 0, it.enc.substr(0, 100000), phone.token).json();
  EXPECT_EQ(j.value("status", ""), "receiving");
  EXPECT_EQ(j.value("offset", -1), 100000);

  // The wrong offset changes nothing and says where to resume.
  const std::string staging = env_.dest->stagingPath(it.id);
  const std::string before = ingest::testing_::FileHash(staging);
  // Any offset other than the staged 100000, too low or too high, is refused with 409. The reply
  // carries the expected offset, and the staging file's hash stays unchanged.
  for (int64_t off : {0, 99999, 100001}) {
    Reply r = Put(it.id, off, it.enc.substr(off), phone.token);
    EXPECT_EQ(r.status, 409) << off;
    EXPECT_EQ(r.code(), "offset_mismatch");
    EXPECT_EQ(r.message(), "ingest: wrong offset, the agent expects 100000");
    EXPECT_EQ(r.json().value("offset", -1), 100000);
  }
  EXPECT_EQ(ingest::testing_::FileHash(staging), before);

  // The piece that completes the item: "verifying" at once, then filed by the worker.
  j = Put(it.id, 100000, it.enc.substr(100000), phone.token).json();
  EXPECT_EQ(j.value("status", ""), "verifying");
  EXPECT_EQ(j.value("offset", -1), size);
  StartWorker();
  ASSERT_TRUE(WaitForStatus(it.id, phone.token, "stored"));
  auto st = env_.store->Status(it.id);
  ASSERT_TRUE(st);
  EXPECT_EQ(ingest::testing_::FileHash(env_.Abs(st->Path)), base::Sha256Hex(it.content));

  // A phone that sends an item again learns it is stored.
  j = Put(it.id, 0, it.enc, phone.token).json();
  EXPECT_EQ(
      j, base::Json({{"item_id", it.id}, {"status", "stored"}, {"offset", size}, {"size", size}}));

  // More bytes than announced: the announced ones are kept, the rest refused.
  auto big = env_.Make(Content(1000, 2));
  ASSERT_EQ(Post("/v1/items", AnnounceBody(big), phone.token).status, 200);
  // The first 1000 bytes are kept in staging, and only the extra bytes cause the 400.
  Reply r = Put(big.id, 0, big.enc + "extra", phone.token);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "ingest: more bytes than the announced size");
  EXPECT_EQ(ingest::testing_::FileHash(env_.dest->stagingPath(big.id)), base::Sha256Hex(big.enc));

  // Items never announced.
  for (Reply nf : {Put("0b6f3c1e-2f4a-4d5b-8c7e-1a2b3c4d5e6f", 0, "x", phone.token),
                   Get("/v1/items/0b6f3c1e-2f4a-4d5b-8c7e-1a2b3c4d5e6f", phone.token)}) {
    EXPECT_EQ(nf.status, 404);
    EXPECT_EQ(nf.code(), "not_found");
    EXPECT_EQ(nf.message(), "ingest: unknown item");
  }
  // Zero here means every PUT above released its slot, failed ones included.
  EXPECT_EQ(ServerTestHooks::Uploads(server(), phone.device.ID), 0);
}

TEST_F(ApiTest, FailedFilingShowsAttemptsAndError) {
  Paired phone = Pair();
  auto it = env_.Make(Content(2000));
  // The phone announces a hash its bytes do not have.
  base::Json ann = base::ParseJSON(AnnounceBody(it)).value();
  // The wrong hash makes the worker's verification fail. The item goes back to receiving at offset
  // 0, with one attempt recorded and an error set.
  ann["sha256"] = std::string(64, 'b');
  ASSERT_EQ(Post("/v1/items", base::DumpJSON(ann), phone.token).status, 200);
  StartWorker();
  ASSERT_EQ(Put(it.id, 0, it.enc, phone.token).status, 200);
  // The failure is recorded in steps: wait for the last one, back to receiving.
  base::Json j;
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        j = Get("/v1/items/" + it.id, phone.token).json();
        return j.value("attempts", 0) == 1 && j.value("status", "") == "receiving";
      },
      30s))
      << j;
  EXPECT_EQ(j.value("offset", -1), 0);
  EXPECT_FALSE(j.value("error", "").empty());
}

TEST_F(ApiTest, GalleryNeedsTheRightToView) {
  Paired phone = Pair();
  Device d = phone.device;
  httpserver::ResponseRecorder rec;
  detail::LangWriter fr(rec, "fr");
  // The fixture sets no Gallery callback, so galleryFor refuses with 403, and the message is in
  // French because of the "fr" writer.
  EXPECT_EQ(ServerTestHooks::GalleryFor(server(), fr, d), nullptr);
  EXPECT_EQ(rec.code(), 403);
  Reply r{rec.code(), rec.headers(), rec.body()};
  EXPECT_EQ(r.code(), "not_allowed");
  EXPECT_EQ(r.message(),
            "cet appareil n'est pas autorisé à voir les photos (réglage de l'ordinateur)");

  server_.reset();
  cfg_.Gallery = [](const Device&) -> base::Result<gallery::Library*> {
    return base::Fail(ErrUnassigned());
  };
  // With CanView set and a callback that fails, the reply becomes 503 instead of 403.
  d.CanView = true;
  httpserver::ResponseRecorder rec2;
  EXPECT_EQ(ServerTestHooks::GalleryFor(server(), rec2, d), nullptr);
  EXPECT_EQ(rec2.code(), 503);
}

}  // namespace
}  // namespace lan
