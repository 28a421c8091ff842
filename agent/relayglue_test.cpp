// The relay glue against the fake relay over real TLS on loopback, real profile stores
// from the routing table and a real device registry: where fetched items are filed,
// the status file and check marker, the period and address settings, the phone API's
// relay callbacks, and a whole run of the agent that fetches a photo.
#include "agent/relayglue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "agent/logrecorder_test.h"
#include "agent/routing.h"
#include "agent/scopedenv_test.h"
#include "base/file.h"
#include "base/path.h"
#include "crypto/keys.h"
#include "httpclient/testpeers.h"
#include "ingest/destination.h"
#include "ingest/store.h"
#include "ingest/testfixture.h"
#include "lan/devices.h"
#include "lan/errors.h"
#include "relay/fetcher.h"
#include "relay/links.h"
#include "relay/testing/fakerelay.h"
#include "testutil/testutil.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using relay::testing::FakeRelay;
using relay::testing::Fault;
using testing::recorder;

using testing::ScopedEnv;

// The files under root whose bytes are content, relative to root.
std::vector<std::string> filesWith(const std::string& root, const std::string& content) {
  std::vector<std::string> out;
  std::error_code ec;
  // Built with an error_code, so a missing or unreadable root ends the walk at once and yields an
  // empty list instead of throwing.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    auto data = base::ReadFile(it->path().string());
    // Only an exact byte match counts, so unreadable files and files with the same bytes plus
    // anything else are not reported.
    if (data && *data == content) {
      // generic_string gives forward slashes, so callers can test a "folder/" prefix the same way
      // on every platform.
      out.push_back(std::filesystem::relative(it->path(), root).generic_string());
    }
  }
  return out;
}

// An agent with a main profile and Alice's, both with folders, two paired phones of
// Alice's and one of the main profile, and the relay parts built over them.
struct glueFixture {
  base::TempDir dir;
  platform::Paths paths = *platform::Resolve(dir.Join("etat"));
  config::Config cfg;
  config::Profile alice;
  std::shared_ptr<const crypto::AgentKeys> keys;
  recorder rec;
  // Started first: if it fails, the constructor returns early and leaves stores and parts empty,
  // which GLUE_FIXTURE then asserts on.
  std::unique_ptr<FakeRelay> relay;
  std::unique_ptr<profileStores> stores;
  // Optional because the registry only exists once OpenDevices has succeeded; the destructor
  // closes it only if it was emplaced.
  std::optional<lan::Devices> devices;
  lan::Device alicePhone, aliceTablet, mainPhone;
  relayParts parts;
  // Opened on the same relay-links.json in the state folder that the relay parts read, so links
  // stored by the helpers below are seen by the fetcher and the phone callbacks.
  std::shared_ptr<relay::Links> links;

  glueFixture() {
    std::string why;
    relay = FakeRelay::Start(&why);
    if (!relay) {
      ADD_FAILURE() << why;
      return;
    }
    EXPECT_TRUE(paths.MkdirAll());
    cfg = *config::LoadOrCreate(paths.config);
    alice = *cfg.AddProfile("Alice", "", "");
    // Both profiles get a photo folder before the stores open; openProfileStores gives a store
    // only to profiles with a destination, and the others would route to a "no photo folder yet"
    // error.
    EXPECT_TRUE(setDestination(paths, cfg, false, "", dir.Join("principal")));
    EXPECT_TRUE(setDestination(paths, cfg, false, "Alice", dir.Join("alice")));
    keys = (*crypto::GenerateAgentKeys())->WithAgentID(cfg.agent_id);
    // Aliasing constructor: the pointer aims at the keys' age identity but shares the keys'
    // ownership, so the identity lives as long as the stores hold it.
    std::shared_ptr<const age::Identity> identity(keys, &keys->Age());
    auto opened = openProfileStores(paths, std::nullopt, rec.logger(), cfg, identity, {});
    EXPECT_TRUE(opened) << opened.error().text();
    stores = std::move(*opened);
    auto d = lan::OpenDevices(base::JoinPath(paths.state, lan::kDevicesFileName));
    EXPECT_TRUE(d) << d.error().text();
    devices.emplace(std::move(*d));
    // Set before any phone is paired below; the whole-run test keeps the same order.
    devices->SetTokenKey(keys->TokenKey());
    alicePhone = pair(alice.id, "Pixel d'Alice");
    aliceTablet = pair(alice.id, "Tablette d'Alice");
    // An empty profile ID stands for the main profile; route and gallery both map it to mainID.
    mainPhone = pair("", "iPhone");
    // Built after the three phones are paired, with the fake relay's own HTTP client for every
    // relay call.
    parts = relaySetup(paths, *keys, *devices, *stores, rec.logger(), relay->HTTP());
    links = relay::OpenLinks(base::JoinPath(paths.state, "relay-links.json"));
  }
  ~glueFixture() {
    // Stores are closed before the registry; the registry's close result is discarded.
    if (stores) stores->close();
    if (devices) (void)devices->Close();
  }

  // Makes a pairing code for the profile and spends it at once; the returned device carries the ID
  // and photo folder the tests check against.
  lan::Device pair(const std::string& profile, const std::string& name) {
    auto code = devices->NewPairCodeFor(profile);
    EXPECT_TRUE(code) << code.error().text();
    auto p = devices->Pair(code->code, name);
    EXPECT_TRUE(p) << p.error().text();
    return p->device;
  }

  // A phone link of a new relay account made by `device`, stored.
  FakeRelay::Account phoneLink(const lan::Device& device) {
    // A link with a DeviceID and no Profile is a phone link; the zone helpers below set Profile
    // and Email instead.
    FakeRelay::Account a = relay->AddAccount();
    relay::Link l;
    l.URL = relay->URL();
    l.AccountID = a.id;
    l.Token = a.token;
    l.DeviceID = device.ID;
    l.LinkedAt = base::Time::Now().UTC();
    EXPECT_TRUE(links->Put(l));
    return a;
  }

  // An open zone of a profile, stored.
  FakeRelay::Account openZone(const std::string& profile, const std::string& email) {
    FakeRelay::Account a = relay->AddAccount(email);
    relay::Link l;
    l.URL = relay->URL();
    l.AccountID = a.id;
    l.Token = a.token;
    l.Profile = profile;
    l.Email = email;
    l.LinkedAt = base::Time::Now().UTC();
    EXPECT_TRUE(links->Put(l));
    return a;
  }

  // A zone of a profile still waiting for its e-mail confirmation, stored.
  void pendingZone(const std::string& profile, const std::string& email) {
    // No account ID or token, only a claim: the zone is pending, so it adds no account and gives
    // phones no zone.
    relay::Link l;
    l.URL = relay->URL();
    l.Profile = profile;
    l.Email = email;
    l.Claim = "claim-" + profile;
    EXPECT_TRUE(links->Put(l));
  }

  // A sealed item waiting on the relay, sent by `device`; its content.
  std::string waitingItem(const FakeRelay::Account& a, const std::string& device, unsigned seed,
                          std::string* id = nullptr) {
    std::string itemID = protocol::NewUUID();
    // The seed changes both the size (3000 + seed bytes) and the bytes, so each item's file can be
    // found alone with filesWith.
    std::string content = ingest::testing_::Content(3000 + seed, seed);
    auto h = ingest::testing_::HeaderFor(content, itemID, "IMG_" + std::to_string(seed) + ".JPG");
    // Sealed to the agent's own recipient key, the one whose identity the stores were opened with,
    // so the fetched item can be opened.
    relay->AddItem(a.id, device, ingest::testing_::Seal(keys->Recipient(), h, content), itemID);
    if (id) *id = itemID;
    return content;
  }

  std::string state(std::string_view name) const { return base::JoinPath(paths.state, name); }
};

// Skips the test when openssl is missing, then stops it if the relay, the stores or the fetcher
// could not be built.
#define GLUE_FIXTURE(f)            \
  QB_REQUIRE_PROGRAM("openssl");   \
  glueFixture f;                   \
  ASSERT_TRUE(f.relay&& f.stores); \
  ASSERT_TRUE(f.parts.fetcher)

TEST(RelayGlueTest, FetchedItemsAreFiledUnderTheSendersProfileAndAcknowledged) {
  GLUE_FIXTURE(f);
  // One relay account, linked by the second profile's phone: every item on it that cannot be
  // placed by its own sender goes to that phone.
  auto acct = f.phoneLink(f.alicePhone);
  // A phone that was revoked and one never seen here: both go with the link's owner.
  lan::Device gone = f.pair(f.alice.id, "Ancien téléphone");
  ASSERT_TRUE(f.devices->Revoke(gone.ID));
  struct Case {
    std::string device;
    std::string folder;  // the photo folder it must land in
  };
  // A known sender files into its own folder; the revoked phone and the never-paired ID both fall
  // back to the link's phone folder.
  const Case cases[] = {
      {f.aliceTablet.ID, f.aliceTablet.Folder},
      {gone.ID, f.alicePhone.Folder},
      {"7c1e2d3f-0000-4000-8000-000000000001", f.alicePhone.Folder},
  };
  std::vector<std::string> contents, ids;
  unsigned seed = 1;
  for (const Case& c : cases) {
    std::string id;
    contents.push_back(f.waitingItem(acct, c.device, seed++, &id));
    ids.push_back(id);
  }

  // One fetch pass, run directly without the fetcher's loop.
  base::Error err = f.parts.fetcher->FetchAll(base::Context::Background());
  EXPECT_FALSE(err) << err.text();

  const std::string alicePhotos = ingest::PhotosRoot(f.dir.Join("alice"));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].device);
    EXPECT_TRUE(f.relay->Acked(ids[i]));
    auto found = filesWith(alicePhotos, contents[i]);
    ASSERT_EQ(found.size(), 1u);
    // Each item lands once, under its expected phone folder, inside the second profile's photo
    // root, and nothing lands in the main profile's folder.
    EXPECT_TRUE(found[0].starts_with(cases[i].folder + "/")) << found[0];
    EXPECT_TRUE(filesWith(f.dir.Join("principal"), contents[i]).empty());
  }
  EXPECT_TRUE(f.relay->Pending(acct.id).empty());

  // The pass's status, compact, keys in order, owner-only.
  auto st = base::Stat(f.state("relay-status.json"));
  ASSERT_TRUE(st) << st.error().text();
  // Permission bits are only checked off Windows, where 0600 means owner read and write only.
  if (!testutil::kWindows) {
    EXPECT_EQ(st->st_mode & 0777, 0600u);
  }
  std::string text = base::ReadFile(f.state("relay-status.json")).value_or("");
  relay::FetchStatus s = f.parts.fetcher->Status();
  // With no error in the pass, the text has no last_error key: it holds last_run, fetched 3,
  // waiting 0 and last_fetched, in that order, without spaces.
  EXPECT_EQ(text, "{\"last_run\":\"" + s.LastRun.FormatRFC3339Nano() +
                      "\",\"fetched\":3,\"waiting\":0,\"last_fetched\":\"" +
                      s.LastFetched.FormatRFC3339Nano() + "\"}");
}

TEST(RelayGlueTest, RouteFallsBackToTheLinksDeviceAndKeepsRoutingErrors) {
  GLUE_FIXTURE(f);
  const relay::Fetcher& fetcher = *f.parts.fetcher;

  // The item's own sender wins over the link's device: the main profile's phone sends through the
  // second profile's link and still goes to the main store.
  auto direct = fetcher.Route(f.mainPhone.ID, f.alicePhone.ID);
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(direct->Store, f.stores->byID.at(f.cfg.agent_id)->store.get());
  EXPECT_EQ(direct->Sender.DeviceID, f.mainPhone.ID);
  EXPECT_EQ(direct->Sender.Folder, f.mainPhone.Folder);

  // An unknown sender falls back to the link's device, here the second profile's phone, and to its
  // store.
  auto fallback = fetcher.Route("inconnu", f.alicePhone.ID);
  ASSERT_TRUE(fallback) << fallback.error().text();
  EXPECT_EQ(fallback->Store, f.stores->byID.at(f.alice.id)->store.get());
  EXPECT_EQ(fallback->Sender.DeviceID, f.alicePhone.ID);

  // A zone's items have no link device: an unknown sender cannot be placed.
  auto none = fetcher.Route("inconnu", "");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), lan::ErrUnknownDevice())) << none.error().text();

  // A phone waiting to be attached to a profile files nothing, through either lookup.
  ASSERT_TRUE(f.devices->AssignProfile(f.aliceTablet.ID, lan::kUnassignedProfile));
  for (auto [item, link] : {std::pair{f.aliceTablet.ID, f.alicePhone.ID},
                            std::pair{std::string("inconnu"), f.aliceTablet.ID}}) {
    auto r = fetcher.Route(item, link);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), lan::ErrUnassigned())) << r.error().text();
  }
}

TEST(RelayGlueTest, AStatusThatCannotBeWrittenIsIgnored) {
  GLUE_FIXTURE(f);
  // A folder in the file's place: the write fails, the pass does not.
  ASSERT_TRUE(base::MkdirAll(f.state("relay-status.json"), 0700));
  // FetchStatus fields in order: last run time, error text, fetched count, waiting count, and an
  // empty last-fetched time.
  f.parts.fetcher->OnStatus(relay::FetchStatus{base::Time::Now(), "hors ligne", 1, 2, {}});
  // A status that cannot be written does not make the pass itself return an error.
  EXPECT_FALSE(f.parts.fetcher->FetchAll(base::Context::Background()));

  ASSERT_TRUE(base::RemoveAll(f.state("relay-status.json")));
  f.parts.fetcher->OnStatus(relay::FetchStatus{
      *base::Time::ParseRFC3339("2024-05-17T10:30:00Z"), "hors ligne", 1, 2, {}});
  // With the folder gone, the write succeeds; the zero last-fetched time is left out, giving
  // last_run, last_error, fetched 1 and waiting 2 only.
  EXPECT_EQ(
      base::ReadFile(f.state("relay-status.json")).value_or(""),
      R"({"last_run":"2024-05-17T10:30:00Z","last_error":"hors ligne","fetched":1,"waiting":2})");
}

TEST(RelayGlueTest, ACheckRequestIsConsumedAndBringsAPass) {
  GLUE_FIXTURE(f);
  // relayAsked reports the marker once and deletes it: true, then the file is gone, then false.
  EXPECT_FALSE(relayAsked(f.paths));
  ASSERT_TRUE(base::WriteFile(f.state("relay-check"), "", 0600));
  EXPECT_TRUE(relayAsked(f.paths));
  EXPECT_FALSE(base::Stat(f.state("relay-check")));
  EXPECT_FALSE(relayAsked(f.paths));

  // The running fetcher, on a clock that only the test moves.
  base::FakeClock clock;
  relay::Fetcher& fetcher = *f.parts.fetcher;
  // Set before Run starts so every wait of the loop goes through the fake clock.
  fetcher.Clock = &clock;
  auto acct = f.phoneLink(f.alicePhone);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([&fetcher, ctx = ctx] { fetcher.Run(ctx); });
  // Counts the item-listing requests the fake relay received, one per fetch pass.
  auto listings = [&] { return f.relay->RequestsTo("GET /v1/items$").size(); };
  ASSERT_TRUE(testutil::WaitFor([&] { return listings() == 1; }));
  // Waits until the loop sleeps on the clock after its first pass, so the advance below is seen by
  // a sleeping loop.
  ASSERT_TRUE(clock.WaitForSleepers({}, 1));

  std::string id;
  f.waitingItem(acct, f.alicePhone.ID, 7, &id);
  // The marker is written before the clock moves: the wake-up finds it, consumes it and makes
  // exactly one more pass, so the listing count goes from 1 to 2.
  ASSERT_TRUE(base::WriteFile(f.state("relay-check"), "", 0600));
  clock.Advance(relay::kDefaultClaimEvery);
  EXPECT_TRUE(testutil::WaitFor([&] { return f.relay->Acked(id); }, 30s));
  EXPECT_FALSE(base::Stat(f.state("relay-check")));
  EXPECT_EQ(listings(), 2u);
  // Cancelling the context ends Run, which the join waits for.
  cancel();
  loop.join();
}

TEST(RelayGlueTest, TheFetchPeriodComesFromTheEnvironment) {
  struct Case {
    const char* text;
    base::Duration want;  // zero: the fetcher's defaults
  };
  // Only a positive duration with a unit is taken: "10" without a unit, "0", a negative value,
  // text, empty or unset all give no period, read here as zero.
  const Case cases[] = {
      {"10s", 10s}, {"1h30m", 90min}, {"0", 0s}, {"0s", 0s},    {"-5s", 0s},
      {"abc", 0s},  {"10", 0s},       {"", 0s},  {nullptr, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(unset)");
    EXPECT_EQ(relayEvery(c.text).value_or(0s), c.want);
  }

  QB_REQUIRE_PROGRAM("openssl");
  for (const char* text : {"10s", "-5s", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(text ? text : "(unset)");
    // The variable is set, or removed when text is null, for the fixture's whole life, so
    // relaySetup reads it.
    ScopedEnv env("QUILLBROOK_RELAY_EVERY", text ? std::optional<std::string>(text) : std::nullopt);
    glueFixture f;
    ASSERT_TRUE(f.parts.fetcher);
    // Of the three values, only "10s" is a valid period; the other two leave the fetcher's
    // defaults, read as zero.
    const base::Duration want = text && text == std::string_view("10s") ? 10s : 0s;
    // One period sets the pass interval, the retry backoff and the claim interval alike;
    // MaxBackoff is never taken from it.
    EXPECT_EQ(f.parts.fetcher->Every, want);
    EXPECT_EQ(f.parts.fetcher->Backoff, want);
    EXPECT_EQ(f.parts.fetcher->ClaimEvery, want);
    EXPECT_EQ(f.parts.fetcher->MaxBackoff, 0s);
  }
}

TEST(RelayGlueTest, TheRelayAddressFallsBackToTheDefault) {
  const std::string def(relay::DefaultURL());
  struct Case {
    const char* env;
    std::string want;
  };
  // A trailing slash is trimmed; plain http is kept for the loopback address here but not for a
  // named host; a path or text that is no address falls back to the default.
  const Case cases[] = {
      {nullptr, def},
      {"", def},
      {"https://relais.example.org/", "https://relais.example.org"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://relais.example.org", def},
      {"https://relais.example.org/chemin", def},
      {"pas une adresse", def},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    ScopedEnv env("QUILLBROOK_RELAY_URL", c.env ? std::optional<std::string>(c.env) : std::nullopt);
    EXPECT_EQ(relayURL(), c.want);
  }
}

TEST(RelayGlueTest, APhoneLinksTheComputerToARelayAccount) {
  GLUE_FIXTURE(f);
  // The running fetcher, on a clock that only the test moves: only a kick brings a
  // second pass.
  base::FakeClock clock;
  relay::Fetcher& fetcher = *f.parts.fetcher;
  fetcher.Clock = &clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([&fetcher, ctx = ctx] { fetcher.Run(ctx); });
  // Waits for the loop's first sleep, so any later pass must come from the link's kick, not the
  // clock.
  ASSERT_TRUE(clock.WaitForSleepers({}, 1));

  FakeRelay::Account acct = f.relay->AddAccount();
  std::string code = f.relay->AddLinkCode(acct.id), itemID;
  // The item waits on the account before the link exists; only the pass that follows the link can
  // fetch it.
  std::string content = f.waitingItem(acct, f.alicePhone.ID, 4, &itemID);
  // The address is given with a trailing slash; the stored link's URL, checked below, has none.
  auto linked = f.parts.link(ctx, f.alicePhone, f.relay->URL() + "/", code);
  ASSERT_TRUE(linked) << linked.error().text();
  EXPECT_EQ(*linked, acct.id);

  auto all = f.links->List();
  ASSERT_TRUE(all && all->size() == 1u);
  const relay::Link& l = (*all)[0];
  EXPECT_EQ(l.URL, f.relay->URL());
  EXPECT_EQ(l.AccountID, acct.id);
  EXPECT_FALSE(l.Token.empty());
  EXPECT_EQ(l.DeviceID, f.alicePhone.ID);
  // A link made by a phone is a phone link, with no profile of its own.
  EXPECT_EQ(l.Profile, "");
  EXPECT_FALSE(l.LinkedAt.IsZero());
  auto logged = f.rec.with("relais : ordinateur lié au compte");
  ASSERT_EQ(logged.size(), 1u) << f.rec.text();
  EXPECT_EQ(recorder::attr(logged[0], "compte"), acct.id);
  EXPECT_EQ(recorder::attr(logged[0], "appareil"), "Pixel d'Alice");
  // The account token never appears anywhere in the log text.
  EXPECT_EQ(f.rec.text().find(l.Token), std::string::npos);

  // The kick: the waiting photo comes home without the clock moving.
  EXPECT_TRUE(testutil::WaitFor([&] { return f.relay->Acked(itemID); }, 30s));
  EXPECT_EQ(filesWith(ingest::PhotosRoot(f.dir.Join("alice")), content).size(), 1u);
  cancel();
  loop.join();
}

TEST(RelayGlueTest, LinkFailuresTellTheRefusalFromTheRelayOutOfReach) {
  GLUE_FIXTURE(f);
  // An https address on a free loopback port, for the unreachable case.
  const std::string closed = "https://127.0.0.1:" + std::to_string(testutil::FreePort());
  struct Case {
    const char* name;
    std::string url;
    const base::Error& want;
    std::function<void()> before;
  };
  // A rate-limit answer counts as the relay being out of reach, not as a refusal; a code the relay
  // does not know is a refusal; plain http to a named host is rejected before any call.
  const Case cases[] = {
      {"bad code", f.relay->URL(), lan::ErrRelayRefused(), nullptr},
      {"rate limited", f.relay->URL(), lan::ErrComputerUnreachable(),
       [&] {
         f.relay->Inject("POST /v1/agent/link",
                         {.status = 429, .code = "rate_limited", .message = "trop de demandes"});
       }},
      {"out of reach", closed, lan::ErrComputerUnreachable(), nullptr},
      {"not https", "http://relais.example.org", relay::ErrBadURL(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The injected fault is set up just before its own case runs.
    if (c.before) c.before();
    auto r = f.parts.link(base::Context::Background(), f.alicePhone, c.url, "AAAA-BBBB");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), c.want)) << r.error().text();
  }
  // The relay's own reason stays in the text and reachable.
  auto r = f.parts.link(base::Context::Background(), f.alicePhone, f.relay->URL(), "AAAA-BBBB");
  ASSERT_FALSE(r);
  EXPECT_TRUE(relay::HasCode(r.error(), "bad_link_code"));
  EXPECT_TRUE(r.error().text().starts_with(lan::ErrRelayRefused().text() + " : "))
      << r.error().text();
  EXPECT_TRUE(r.error().text().ends_with("(bad_link_code)")) << r.error().text();
  // No failing case stores a link or logs a successful link.
  EXPECT_TRUE(f.links->List()->empty());
  EXPECT_EQ(f.rec.count("relais : ordinateur lié au compte"), 0u);
}

// A plain-http service listening on loopback that counts who connected to it (and
// hangs up on them).
struct loopbackService {
  std::atomic<int> count{0};
  // The callback runs on each accepted connection; the listener then hangs up.
  httpclient::testpeers::Listener listener{[this](int) { ++count; }};
  // Declared after the listener, so it is initialized once the listener exists.
  int port = listener.port();
  int accepted() const { return count; }
};

TEST(RelayGlueTest, APhoneNamesOnlyHttpsOrTheAgentsOwnRelay) {
  GLUE_FIXTURE(f);
  loopbackService svc;
  const std::string plain = "http://127.0.0.1:" + std::to_string(svc.port);
  // With no relay address configured, plain http is refused for both the loopback IP and
  // localhost.
  testing::ScopedEnv unset("QUILLBROOK_RELAY_URL", std::nullopt);
  for (std::string url : {plain, "http://localhost:" + std::to_string(svc.port)}) {
    auto r = f.parts.link(base::Context::Background(), f.alicePhone, url, "AAAA-BBBB");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), relay::ErrBadURL())) << r.error().text();
  }
  // A count of zero shows both refusals came before any connection was made.
  EXPECT_EQ(svc.accepted(), 0);
  {
    // Another plain-http address than the configured one is still refused.
    testing::ScopedEnv other("QUILLBROOK_RELAY_URL", "http://127.0.0.1:1");
    auto r = f.parts.link(base::Context::Background(), f.alicePhone, plain, "AAAA-BBBB");
    EXPECT_TRUE(base::Is(r.error(), relay::ErrBadURL()));
    EXPECT_EQ(svc.accepted(), 0);
  }
  // The agent's own relay, named exactly: the call goes there.
  testing::ScopedEnv own("QUILLBROOK_RELAY_URL", plain + "/");
  // Waits until the service has seen the connection, so the count reflects the link attempt before
  // the test ends.
  std::thread closer([&] { testutil::WaitFor([&] { return svc.accepted() > 0; }); });
  auto r = f.parts.link(base::Context::Background(), f.alicePhone, plain, "AAAA-BBBB");
  closer.join();
  ASSERT_FALSE(r);
  // The call fails because the service hangs up, but not as a rejected address.
  EXPECT_FALSE(base::Is(r.error(), relay::ErrBadURL())) << r.error().text();
}

TEST(RelayGlueTest, TheAgentsAccountsAreThoseOfEveryLink) {
  GLUE_FIXTURE(f);
  EXPECT_TRUE(f.parts.accounts().empty());
  auto zone = f.openZone(f.cfg.agent_id, "principal@example.org");
  f.pendingZone(f.alice.id, "alice@example.org");
  auto phone = f.phoneLink(f.alicePhone);
  // The pending zone has no account, so only the open zone's and the phone link's accounts are
  // listed.
  EXPECT_EQ(f.parts.accounts(), (std::vector<std::string>{zone.id, phone.id}));

  // An unreadable links file gives no accounts and exactly one warning, with a non-empty error
  // attribute.
  ASSERT_TRUE(base::WriteFile(f.state("relay-links.json"), "{pas du json", 0600));
  EXPECT_TRUE(f.parts.accounts().empty());
  auto warned = f.rec.with("relais : liaisons illisibles");
  ASSERT_EQ(warned.size(), 1u) << f.rec.text();
  EXPECT_EQ(warned[0].level, logging::Level::kWarn);
  EXPECT_NE(recorder::attr(warned[0], "erreur"), "");
}

TEST(RelayGlueTest, APhoneGetsItsProfilesOpenZoneOnly) {
  GLUE_FIXTURE(f);
  auto zone = f.openZone(f.cfg.agent_id, "principal@example.org");
  f.pendingZone(f.alice.id, "alice@example.org");
  const auto bg = base::Context::Background();

  // The main profile's phone, stored without a profile.
  EXPECT_EQ(f.parts.zone(f.mainPhone), zone.id);
  // Access gives the relay address, the zone's account, the phone token the relay registered for
  // this phone, and the zone's e-mail.
  auto access = f.parts.access(bg, f.mainPhone);
  ASSERT_TRUE(access) << access.error().text();
  EXPECT_EQ(access->URL, f.relay->URL());
  EXPECT_EQ(access->AccountID, zone.id);
  EXPECT_EQ(access->PhoneToken, f.relay->PhoneTokens(zone.id).at(f.mainPhone.ID));
  EXPECT_EQ(access->Email, "principal@example.org");

  // Alice's zone waits for its confirmation: no zone yet.
  EXPECT_EQ(f.parts.zone(f.alicePhone), "");
  auto none = f.parts.access(bg, f.alicePhone);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), lan::ErrRelayNotEnabled());

  // A revoked phone and one waiting for a profile get nothing, without the link file
  // being read (an unreadable one would otherwise be the answer).
  auto revoked = f.devices->Revoke(f.mainPhone.ID);
  ASSERT_TRUE(revoked);
  // A copy with the tablet's ID, not revoked, placed on the unassigned profile.
  lan::Device unassigned = f.mainPhone;
  unassigned.ID = f.aliceTablet.ID;
  unassigned.Revoked = false;
  unassigned.ProfileID = std::string(lan::kUnassignedProfile);
  // The links file is broken before both calls, so an answer of ErrRelayNotEnabled shows the file
  // was never read.
  ASSERT_TRUE(base::WriteFile(f.state("relay-links.json"), "{pas du json", 0600));
  for (const lan::Device& d : {*revoked, unassigned}) {
    SCOPED_TRACE(d.ID);
    EXPECT_EQ(f.parts.zone(d), "");
    auto r = f.parts.access(bg, d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), lan::ErrRelayNotEnabled());
  }
  // For any other phone, the unreadable file is the failure itself.
  auto broken = f.parts.access(bg, f.alicePhone);
  ASSERT_FALSE(broken);
  EXPECT_FALSE(base::Is(broken.error(), lan::ErrRelayNotEnabled())) << broken.error().text();
}

TEST(RelayGlueTest, AccessFailuresAndARevokedAgentToken) {
  GLUE_FIXTURE(f);
  auto zone = f.openZone(f.cfg.agent_id, "principal@example.org");
  auto phone = f.phoneLink(f.alicePhone);
  const auto bg = base::Context::Background();

  // A rate limit on the device-registration call is reported as the relay out of reach, with the
  // relay's code kept, and the zone link stays stored.
  f.relay->Inject("POST /v1/agent/devices",
                  {.status = 429, .code = "rate_limited", .message = "trop de demandes"});
  auto limited = f.parts.access(bg, f.mainPhone);
  ASSERT_FALSE(limited);
  EXPECT_TRUE(base::Is(limited.error(), lan::ErrComputerUnreachable())) << limited.error().text();
  EXPECT_TRUE(relay::HasCode(limited.error(), "rate_limited"));
  EXPECT_TRUE(f.links->Profile(f.cfg.agent_id)->has_value());

  // Another computer took the account over: the relay refuses this agent's token,
  // and the zone goes (phone links stay).
  f.relay->ReplaceToken(zone.id);
  auto refused = f.parts.access(bg, f.mainPhone);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), lan::ErrRelayNotEnabled());
  EXPECT_FALSE(f.links->Profile(f.cfg.agent_id)->has_value());
  // Only the phone link's account remains, and the main phone no longer has a zone.
  EXPECT_EQ(f.parts.accounts(), (std::vector<std::string>{phone.id}));
  EXPECT_EQ(f.parts.zone(f.mainPhone), "");
}

TEST(RelayGlueTest, BuiltTasksSetUpTheRelay) {
  // The agent's built-in tasks include the relay set-up.
  EXPECT_TRUE(builtTasks().relaySetup);
}

// A whole run: a phone link left in the state folder makes the agent fetch the photo
// waiting on the relay into the phone's folder.
TEST(RelayGlueTest, TheRunningAgentFetchesWhatWaitsOnTheRelay) {
  QB_REQUIRE_PROGRAM("openssl");
  std::string why;
  auto relay = FakeRelay::Start(&why);
  ASSERT_TRUE(relay) << why;
  base::TempDir dir;
  platform::Paths paths = *platform::Resolve(dir.Join("etat"));
  ASSERT_TRUE(paths.MkdirAll());
  auto cfg = *config::LoadOrCreate(paths.config);
  std::string photos = dir.Join("photos");
  // Initializes the photo destination for the main profile before the config points to it.
  ASSERT_TRUE(ingest::InitDestination(photos, cfg.agent_id, false));
  cfg.dest_dir = photos;
  cfg.listen_host = "127.0.0.1";
  // A free loopback port, so the agent's own listener does not clash with other tests.
  cfg.port = testutil::FreePort();
  ASSERT_TRUE(config::Save(paths.config, cfg));

  FakeRelay::Account acct = relay->AddAccount();
  const std::string content = ingest::testing_::Content(5000, 3);
  std::string itemID = protocol::NewUUID();
  std::string folder;
  // Only relaySetup is set, replacing the agent's relay set-up for this run.
  agentTasks t;
  // The agent's own relay set-up, trusting the test relay; the phone is paired and
  // its link stored just before, as if done in an earlier run.
  t.relaySetup = [&](const platform::Paths& p, const crypto::AgentKeys& keys, lan::Devices& devices,
                     const profileStores& stores, const logging::Logger& log) {
    // Set before pairing, as in the fixture.
    devices.SetTokenKey(keys.TokenKey());
    auto code = devices.NewPairCodeFor("");
    EXPECT_TRUE(code);
    auto phone = devices.Pair(code->code, "Pixel");
    EXPECT_TRUE(phone);
    folder = phone->device.Folder;
    // Aggregate order: URL, account, token, device, link time; there is no profile, so it is a
    // phone link.
    relay::Link l{relay->URL(), acct.id, acct.token, phone->device.ID, base::Time::Now().UTC()};
    EXPECT_TRUE(relay::OpenLinks(base::JoinPath(p.state, "relay-links.json"))->Put(l));
    auto h = ingest::testing_::HeaderFor(content, itemID);
    relay->AddItem(acct.id, phone->device.ID, ingest::testing_::Seal(keys.Recipient(), h, content),
                   itemID);
    // After the set-up above, the real relay set-up runs with the fake relay's HTTP client.
    return relaySetup(p, keys, devices, stores, log, relay->HTTP());
  };

  recorder rec;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error result;
  std::thread run(
      [&, ctx = ctx] { result = runAgent(ctx, paths, rec.logger(), nullptr, false, t); });
  // Up to 60 s for the whole agent start and its first pass; the log is printed on timeout.
  EXPECT_TRUE(testutil::WaitFor([&] { return relay->Acked(itemID); }, 60s)) << rec.text();
  cancel();
  run.join();
  // Cancelling the context ends the run without an error.
  EXPECT_FALSE(result) << result.text();
  auto found = filesWith(ingest::PhotosRoot(photos), content);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].starts_with(folder + "/")) << found[0];
  // The pass left its status file in the state folder.
  EXPECT_TRUE(base::Stat(base::JoinPath(paths.state, "relay-status.json")));
}

}  // namespace
}  // namespace agent
