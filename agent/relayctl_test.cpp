// The relay operations of the local controller against the fake relay over real TLS
// (reached the way the program reaches it: QUILLBROOK_RELAY_URL and a trusted test
// authority), the relay part of the status, and check requests.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
#include <sys/stat.h>

#include "agent/controller.h"
#include "agent/relayglue.h"
#include "agent/relaystatus.h"
#include "agent/runagent.h"
#include "agent/scopedenv_test.h"
#include "base/file.h"
#include "base/path.h"
#include "config/config.h"
#include "relay/client.h"
#include "relay/fetcher.h"
#include "relay/links.h"
#include "relay/testing/fakerelay.h"
#include "testutil/testutil.h"

namespace agent {
namespace {

using relay::testing::FakeRelay;
using relay::testing::Fault;
using testing::ScopedEnv;

// Starts the fake relay and sets up a saved config whose profile Alice speaks German. It also
// opens the link store the controller writes. The two variables it sets point the controller at
// the fake relay and make it trust the relay's test authority. If the relay fails to start, the
// constructor records the failure and stops early, leaving the rest unset.
struct relayFixture {
  base::TempDir dir;
  platform::Paths paths = *platform::Resolve(dir.Join("etat"));
  config::Config cfg;
  config::Profile alice;
  std::unique_ptr<FakeRelay> relay;
  std::shared_ptr<relay::Links> links;
  // Emplaced only after the relay is up, so the variables hold for the fixture's lifetime and are
  // restored when it goes.
  std::optional<ScopedEnv> url, ca;

  relayFixture() {
    std::string why;
    relay = FakeRelay::Start(&why);
    if (!relay) {
      // The test itself is ended by the assertion in RELAY_FIXTURE, which checks the relay before
      // anything else is used.
      ADD_FAILURE() << why;
      return;
    }
    EXPECT_TRUE(paths.MkdirAll());
    cfg = *config::LoadOrCreate(paths.config);
    // The computer's name and the profile's language end up in the sign-up body, as "Bureau —
    // Alice" and "de".
    cfg.name = "Bureau";
    alice = *cfg.AddProfile("Alice", "", "");
    alice.language = "de";
    EXPECT_TRUE(cfg.UpdateProfile(alice));
    EXPECT_TRUE(config::Save(paths.config, cfg));
    // This is the same file in the state folder that the controller opens, so the test sees each
    // change the controller makes.
    links = relay::OpenLinks(base::JoinPath(paths.state, kRelayLinksFile));
    url.emplace("QUILLBROOK_RELAY_URL", relay->URL());
    ca.emplace("QUILLBROOK_RELAY_EXTRA_CA", relay->ca_file());
  }
  // Builds a fresh controller on each call; false marks a controller outside the agent's process,
  // as the check test contrasts with true.
  localController ctl(const std::string& profile = "Alice") const {
    return localController(paths, false, nullptr, profile);
  }
  // Both an unreadable link file and a missing zone come back as no zone.
  std::optional<relay::Link> zone(const std::string& profile) const {
    auto z = links->Profile(profile);
    return z ? *z : std::nullopt;
  }
  // The raw text, empty when unreadable; used to prove a failed call changed nothing and that the
  // password was never stored.
  std::string linkFile() const { return base::ReadFile(links->path()).value_or(""); }
};

// Checks the openssl requirement before the fixture starts the relay, then stops the test if the
// relay did not start.
#define RELAY_FIXTURE(f)         \
  QB_REQUIRE_PROGRAM("openssl"); \
  relayFixture f;                \
  ASSERT_TRUE(f.relay)

// The first activation signs up, leaving a pending zone with a claim and no link time. After the
// address is confirmed, the same call logs in instead.
TEST(RelayControllerTest, ASignUpLeavesAPendingZoneAndALogInOpensIt) {
  RELAY_FIXTURE(f);
  ASSERT_TRUE(f.ctl().RelayActivate("alice@example.org", "mot de passe secret"));
  auto z = f.zone(f.alice.id);
  ASSERT_TRUE(z);
  EXPECT_TRUE(z->Pending());
  EXPECT_EQ(z->URL, f.relay->URL());
  EXPECT_EQ(z->Email, "alice@example.org");
  EXPECT_FALSE(z->Claim.empty());
  EXPECT_TRUE(z->LinkedAt.IsZero());
  // The sign-up names the computer and the profile, in the profile's language.
  auto signup = f.relay->RequestsTo("POST /v1/signup");
  ASSERT_EQ(signup.size(), 1u);
  auto body = base::ParseJSON(signup[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["name"], "Bureau — Alice");
  EXPECT_EQ((*body)["profile"], f.alice.id);
  EXPECT_EQ((*body)["agent_id"], f.cfg.agent_id);
  EXPECT_EQ((*body)["lang"], "de");
  EXPECT_EQ(f.linkFile().find("mot de passe secret"), std::string::npos);

  // Confirmed meanwhile: the address is taken, the log-in opens the zone at once and
  // replaces the pending one.
  f.relay->ConfirmEmail("alice@example.org");
  ASSERT_TRUE(f.ctl().RelayActivate("alice@example.org", "mot de passe secret"));
  z = f.zone(f.alice.id);
  ASSERT_TRUE(z);
  EXPECT_FALSE(z->Pending());
  EXPECT_FALSE(z->Token.empty());
  EXPECT_EQ(z->AccountID, f.relay->AccountOf("alice@example.org")->id);
  EXPECT_FALSE(z->LinkedAt.IsZero());
  // One link in all: the log-in replaced the pending zone rather than adding a second.
  EXPECT_EQ(f.links->List()->size(), 1u);
  EXPECT_EQ(f.relay->RequestsTo("POST /v1/agent/login").size(), 1u);
  EXPECT_EQ(f.linkFile().find("mot de passe secret"), std::string::npos);
}

TEST(RelayControllerTest, ALogInStillWaitingForTheConfirmation) {
  RELAY_FIXTURE(f);
  ASSERT_TRUE(f.ctl().RelayActivate("alice@example.org", "mot de passe secret"));
  // Dropping the pending zone makes the next activation go to the relay again while the address is
  // still unconfirmed.
  ASSERT_TRUE(f.links->RemoveProfile(f.alice.id));
  ASSERT_TRUE(f.ctl().RelayActivate("alice@example.org", "mot de passe secret"));
  auto z = f.zone(f.alice.id);
  ASSERT_TRUE(z);
  EXPECT_TRUE(z->Pending());
  // A zone pending from this path carries no claim expiry.
  EXPECT_TRUE(z->ClaimExpires.IsZero());
}

TEST(RelayControllerTest, FailedActivationsSayWhatToDoAndChangeNothing) {
  RELAY_FIXTURE(f);
  ASSERT_TRUE(f.ctl().RelayActivate("alice@example.org", "mot de passe secret"));
  const std::string before = f.linkFile();
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string email, password;
    const base::Error* want;  // null: the relay's own error
  } cases[] = {
      {"wrong password", nullptr, "alice@example.org", "autre", &errWrongPassword()},
      {"too many tries",
       [&] {
         f.relay->Inject("POST /v1/signup",
                         {.status = 429, .code = "rate_limited", .message = "doucement"});
       },
       "bob@example.org", "secret", &errTooManyTries()},
      {"rate limited log-in",
       [&] {
         f.relay->Inject("POST /v1/agent/login",
                         {.status = 429, .code = "rate_limited", .message = "doucement"});
       },
       "alice@example.org", "mot de passe secret", &errTooManyTries()},
      {"relay down", [&] { f.relay->Inject("POST /v1/signup", {.status = 503}); },
       "bob@example.org", "secret", &errRelayOffline()},
      {"other refusal",
       [&] {
         f.relay->Inject("POST /v1/signup",
                         {.status = 400, .code = "bad_email", .message = "adresse invalide"});
       },
       "pas-une-adresse", "secret", nullptr},
  };
  // All cases share one relay and one zone; each setup injects its fault before its own call.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup) c.setup();
    auto r = f.ctl().RelayActivate(c.email, c.password);
    ASSERT_FALSE(r);
    if (c.want) {
      EXPECT_EQ(r.error(), *c.want) << r.error().text();
    } else {
      // With no mapped error, the relay's own code and message come through, with the code in
      // parentheses at the end.
      EXPECT_TRUE(relay::HasCode(r.error(), "bad_email"));
      EXPECT_TRUE(r.error().text().ends_with(": adresse invalide (bad_email)")) << r.error().text();
    }
    // No failure may touch the stored zone, not even partly.
    EXPECT_EQ(f.linkFile(), before);
  }
  // A relay nobody answers on: a port held bound, never listening, refuses at once
  // (on Windows a port that was free a moment ago).
#ifdef _WIN32
  const int closedPort = testutil::FreePort();
#else
  // The address is zeroed, so port 0 is bound and the system picks a free port. getsockname reads
  // it back. The socket stays bound but never listens, so connections are refused and no other
  // process can take the port meanwhile.
  base::Fd held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(held.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(held.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int closedPort = ntohs(addr.sin_port);
#endif
  // Overrides the fixture's relay address for the rest of the test.
  ScopedEnv closed("QUILLBROOK_RELAY_URL", "https://127.0.0.1:" + std::to_string(closedPort));
  auto r = f.ctl().RelayActivate("alice@example.org", "mot de passe secret");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), errRelayOffline());
  // The exact text the user sees for a relay out of reach.
  EXPECT_EQ(r.error().text(), "relais injoignable (pas d'Internet ?) : réessayer plus tard");
  EXPECT_EQ(f.linkFile(), before);

  // An unknown profile fails on the profile itself, even with the unreachable relay address still
  // set.
  auto unknown = f.ctl("Zoé").RelayActivate("a@example.org", "x");
  EXPECT_TRUE(base::Is(unknown.error(), config::ErrUnknownProfile()));
}

// Sets up a phone link, Alice's zone and the main profile's zone, and checks that disconnecting
// Alice keeps the other two.
TEST(RelayControllerTest, DisconnectingRemovesOnlyTheProfilesZone) {
  RELAY_FIXTURE(f);
  relay::Link phone;
  phone.URL = f.relay->URL();
  phone.AccountID = "acct-phone";
  phone.Token = "tok";
  phone.DeviceID = "dev-1";
  ASSERT_TRUE(f.links->Put(phone));
  ASSERT_TRUE(f.ctl().RelayActivate("alice@example.org", "secret"));
  // An empty profile name means the main profile, whose zone is keyed by the agent's ID.
  ASSERT_TRUE(f.ctl("").RelayActivate("main@example.org", "secret"));

  ASSERT_TRUE(f.ctl().RelayDisconnect());
  EXPECT_FALSE(f.zone(f.alice.id));
  EXPECT_TRUE(f.zone(f.cfg.agent_id));
  EXPECT_EQ(f.links->List()->size(), 2u);
  // Nothing to remove is no failure either, and the relay is not told.
  ASSERT_TRUE(f.ctl().RelayDisconnect());
  // No request matching DELETE reached the relay in either disconnect.
  EXPECT_TRUE(f.relay->RequestsTo("DELETE").empty());
}

// Outside the agent, a check leaves an empty, owner-only marker, which relayAsked consumes once.
// Inside the agent with a fetcher running, no marker is written.
TEST(RelayControllerTest, ACheckKicksTheAgentsFetcherOrLeavesTheMarker) {
  base::TempDir dir;
  platform::Paths p = *platform::Resolve(dir.Join("etat"));
  ASSERT_TRUE(p.MkdirAll());
  const std::string marker = base::JoinPath(p.state, kRelayCheckFile);
  localController outside(p, false, nullptr, "");
  ASSERT_TRUE(outside.RelayCheck());
  auto st = base::Stat(marker);
  ASSERT_TRUE(st);
  if (!testutil::kWindows) {
    // The permission bits are only checked off Windows.
    EXPECT_EQ(st->st_mode & 0777, 0600u);
  }
  EXPECT_EQ(st->st_size, 0);
  EXPECT_TRUE(relayAsked(p));
  EXPECT_FALSE(base::Exists(marker));

  // Inside the agent, with its fetcher running: a pass is asked of it directly.
  auto fetcher = std::make_shared<relay::Fetcher>();
  // currentFetcher is process-wide; a controller built as inside the agent uses it.
  currentFetcher().store(fetcher);
  localController inside(p, true, nullptr, "");
  ASSERT_TRUE(inside.RelayCheck());
  EXPECT_FALSE(base::Exists(marker));
  // A controller outside the agent's process writes the marker even then.
  ASSERT_TRUE(outside.RelayCheck());
  EXPECT_TRUE(base::Exists(marker));
  // Cleared before the test ends so no later test finds a fetcher here.
  currentFetcher().store(nullptr);
  ASSERT_TRUE(base::Remove(marker));
  // Inside the agent once its fetcher is gone: the marker again.
  ASSERT_TRUE(inside.RelayCheck());
  EXPECT_TRUE(base::Exists(marker));
}

// relayStatus combines the profile's phone links, its zone and the last fetch pass. Each part is
// dropped when its file cannot be read.
TEST(RelayStatusTest, LinksOfTheProfilesPhonesItsZoneAndTheLastPass) {
  base::TempDir dir;
  platform::Paths p = *platform::Resolve(dir.Join("etat"));
  ASSERT_TRUE(p.MkdirAll());
  auto links = relay::OpenLinks(base::JoinPath(p.state, kRelayLinksFile));
  lan::Device mine{.ID = "dev-mine", .Name = "Pixel"};
  lan::Device other{.ID = "dev-other", .Name = "iPhone"};
  // Only mine is passed in, so only its link may be shown, under the device's name.
  const std::vector<lan::Device> devices = {mine};

  // Nothing stored yet.
  auto r = relayStatus(p, "prof", devices);
  EXPECT_TRUE(r.links.empty());
  EXPECT_FALSE(r.zone);
  EXPECT_FALSE(r.fetch);

  relay::FetchStatus pass;
  // Fixed times, so the status read back compares equal.
  pass.LastRun = base::Time::Unix(1718000000).UTC();
  pass.Fetched = 3;
  pass.Waiting = 1;
  // This pass stays hidden until a link of the profile's phone is stored below.
  ASSERT_TRUE(writeRelayStatus(p, pass));

  // Only a pending zone: shown, but no pass to show.
  relay::Link zone;
  zone.URL = "https://relais.example.org";
  zone.Profile = "prof";
  zone.Email = "a@example.org";
  zone.Claim = "claim";
  ASSERT_TRUE(links->Put(zone));
  r = relayStatus(p, "prof", devices);
  ASSERT_TRUE(r.zone);
  // Pending, with no account and a zero link time yet.
  EXPECT_EQ(*r.zone, (ctlRelayZone{"a@example.org", "", true, base::Time(), zone.URL}));
  EXPECT_FALSE(r.fetch);
  // relayZone gives the same zone as the full status.
  EXPECT_EQ(relayZone(p, "prof"), r.zone);

  // Phone links: the profile's phone is listed by name, another profile's is not.
  const base::Time linked = base::Time::Unix(1717000000).UTC();
  for (const lan::Device& d : {mine, other}) {
    relay::Link l;
    l.URL = zone.URL;
    l.AccountID = "acct-" + d.ID;
    l.Token = "tok";
    l.DeviceID = d.ID;
    l.LinkedAt = linked;
    ASSERT_TRUE(links->Put(l));
  }
  r = relayStatus(p, "prof", devices);
  EXPECT_EQ(r.links, (std::vector<ctlRelayLink>{{"acct-dev-mine", "Pixel", linked}}));
  ASSERT_TRUE(r.fetch);
  EXPECT_EQ(*r.fetch, pass);

  // An unreadable status file shows no pass; another profile sees neither zone nor link.
  ASSERT_TRUE(base::WriteFile(base::JoinPath(p.state, kRelayStatusFile), "{pas du json"));
  r = relayStatus(p, "prof", devices);
  EXPECT_FALSE(r.fetch);
  EXPECT_EQ(r.links.size(), 1u);
  // Another profile with no devices sees neither zone nor link.
  r = relayStatus(p, "autre", {});
  EXPECT_TRUE(r.links.empty());
  EXPECT_FALSE(r.zone);

  // An unreadable link file: nothing at all.
  ASSERT_TRUE(base::WriteFile(links->path(), "[pas du json"));
  r = relayStatus(p, "prof", devices);
  EXPECT_TRUE(r.links.empty());
  EXPECT_FALSE(r.zone);
  EXPECT_FALSE(relayZone(p, "prof"));
}

}  // namespace
}  // namespace agent
