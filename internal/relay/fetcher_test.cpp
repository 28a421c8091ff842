// The relay fetcher against the fake relay over real TLS on loopback and a real photo
// store in a temporary folder, with items sealed by the age tool as phones do; the
// loop's waits run on a fake clock.
#include "relay/fetcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/file.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "ingest/testfixture.h"
#include "relay/testing/fakerelay.h"
#include "testutil/testutil.h"

namespace relay {
namespace {

using namespace std::chrono_literals;
using ingest::testing_::Env;
using testing::FakeRelay;
using testing::Fault;

// A log that keeps its text lines, safe to read while the fetcher writes.
class LogLines final : public base::Writer {
 public:
  base::Result<void> Write(std::string_view data) override {
    std::lock_guard g(mu_);
    text_.append(data);
    return {};
  }
  // The lines of records with this message.
  std::vector<std::string> With(std::string_view msg) const {
    std::lock_guard g(mu_);
    std::vector<std::string> out;
    for (const std::string& line : base::Split(text_, "\n"))
      if (line.find("msg=\"" + std::string(msg) + "\"") != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// An item sealed the way a phone does it, encrypted by the age tool.
struct Sealed {
  std::string id, content, enc;
};

Sealed SealWithAge(Env& e, size_t size, unsigned seed) {
  static std::atomic<int> n{0};
  Sealed s{protocol::NewUUID(), ingest::testing_::Content(size, seed), ""};
  const int k = ++n;
  auto h = ingest::testing_::HeaderFor(s.content, s.id, "IMG_" + std::to_string(k) + ".JPG");
  std::string plain = e.dir.Join("plain-" + std::to_string(k)), out = plain + ".age";
  EXPECT_TRUE(base::WriteFile(plain, protocol::EncodeEnvelopeHeader(h) + s.content));
  auto r = testutil::Run({"age", "-r", e.keys->Recipient(), "-o", out, plain});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  s.enc = base::ReadFile(out).value_or("");
  return s;
}

// The same bytes with one of them changed.
std::string Corrupt(std::string s) {
  s[s.size() / 2] ^= 0x5a;
  return s;
}

const char kStranger[] = "stranger";  // a device the agent cannot route

class FetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QB_REQUIRE_PROGRAM("openssl");
    QB_REQUIRE_PROGRAM("age");
    std::string why;
    relay_ = FakeRelay::Start(&why);
    ASSERT_TRUE(relay_) << why;
    env_ = std::make_unique<Env>();
    log_ = std::make_shared<LogLines>();
    routed_.clear();
    statuses_.clear();
    links_ = OpenLinks(env_->dir.Join("state/relay-links.json"));
    f_ = NewFetcher();
  }

  std::unique_ptr<Fetcher> NewFetcher() {
    auto f = std::make_unique<Fetcher>();
    f->Links = links_;
    f->HTTP = relay_->HTTP();
    f->Logger = logging::Logger(logging::Text(log_, logging::Level::kDebug));
    f->Clock = &clock_;
    f->Route = [this](std::string_view item_dev,
                      std::string_view link_dev) -> base::Result<Target> {
      {
        std::lock_guard g(mu_);
        routed_.emplace_back(item_dev, link_dev);
      }
      if (item_dev == kStranger) return base::Fail(base::New("unknown test device"));
      return Target{env_->store.get(), {std::string(item_dev), "Pixel"}};
    };
    f->OnStatus = [this](const FetchStatus& s) {
      std::lock_guard g(mu_);
      statuses_.push_back(s);
    };
    return f;
  }

  // A phone link of a new relay account, stored.
  FakeRelay::Account PhoneLink(const std::string& device) {
    FakeRelay::Account a = relay_->AddAccount();
    Link l;
    l.URL = relay_->URL();
    l.AccountID = a.id;
    l.Token = a.token;
    l.DeviceID = device;
    l.LinkedAt = clock_.Now().UTC();
    EXPECT_TRUE(links_->Put(l));
    return a;
  }

  // A zone of a profile that waits for its e-mail confirmation, stored.
  Link PendingZone(const std::string& profile, const std::string& email) {
    Client anon{relay_->URL(), "", relay_->HTTP()};
    auto s = anon.Signup({}, email, "secret", "fr", "agent", profile, "");
    EXPECT_TRUE(s) << s.error().text();
    Link l;
    l.URL = relay_->URL();
    l.Profile = profile;
    l.Email = email;
    l.Claim = s ? s->Claim : "";
    l.ClaimExpires = s && s->ClaimExpires ? *s->ClaimExpires : base::Time();
    EXPECT_TRUE(links_->Put(l));
    return l;
  }

  ingest::Status StoreStatus(const std::string& id) {
    auto st = env_->store->Status(id);
    return st ? *st : ingest::Status{};
  }

  std::vector<FetchStatus> Statuses() {
    std::lock_guard g(mu_);
    return statuses_;
  }
  size_t Passes() { return Statuses().size(); }

  // The Range header of every download of the item, in order ("" for none).
  std::vector<std::string> Ranges(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& r : relay_->RequestsTo("GET /v1/items/" + id + "/download"))
      out.push_back(r.header.Get("Range"));
    return out;
  }

  std::vector<std::string> LinkAccounts() {
    std::vector<std::string> out;
    for (const Link& l : links_->List().value_or(std::vector<Link>{}))
      out.push_back(l.AccountID);
    return out;
  }

  std::unique_ptr<FakeRelay> relay_;
  std::unique_ptr<Env> env_;
  std::shared_ptr<Links> links_;
  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
  base::FakeClock clock_{base::Time::Unix(1718000000)};
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> routed_;
  std::vector<FetchStatus> statuses_;
  std::unique_ptr<Fetcher> f_;
};

// ---- one pass ----------------------------------------------------------------

TEST_F(FetcherTest, APassFilesItemsAndAcknowledgesOnlyStoredOnes) {
  auto acct = PhoneLink("dev-a");
  std::vector<Sealed> good;
  for (unsigned i = 0; i < 3; ++i) {
    good.push_back(SealWithAge(*env_, 20000 + 70000 * i, i + 1));
    relay_->AddItem(acct.id, "dev-a", good.back().enc, good.back().id);
  }
  // Bytes that are no age file fail every check; a device nobody knows is not routed.
  std::string bad = relay_->AddItem(acct.id, "dev-a", base::RandomString(5000));
  std::string lost = relay_->AddItem(acct.id, kStranger, base::RandomString(100));
  // Already received over the local network: acknowledged without a download.
  Sealed lan = SealWithAge(*env_, 3000, 9);
  ASSERT_EQ(env_->File({lan.id, lan.content, lan.enc, {}}).State, "stored");
  relay_->AddItem(acct.id, "dev-a", lan.enc, lan.id);

  base::Error err = f_->FetchAll({});
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrItemRefused())) << err.text();
  EXPECT_NE(err.text().find("unknown test device"), std::string::npos) << err.text();

  for (const Sealed& s : good) {
    ingest::Status st = StoreStatus(s.id);
    EXPECT_EQ(st.State, "stored");
    EXPECT_NE(st.Path.find("/Pixel/"), std::string::npos) << st.Path;
    EXPECT_EQ(ingest::testing_::FileHash(env_->Abs(st.Path)), base::Sha256Hex(s.content));
    EXPECT_TRUE(relay_->Acked(s.id));
    EXPECT_EQ(Ranges(s.id), std::vector<std::string>{""});
  }
  EXPECT_TRUE(relay_->Acked(lan.id));
  EXPECT_TRUE(Ranges(lan.id).empty());
  EXPECT_EQ(StoreStatus(bad).State, "error");
  EXPECT_EQ(StoreStatus(bad).Attempts, 3);
  EXPECT_EQ(Ranges(bad).size(), 3u);
  EXPECT_EQ(StoreStatus(lost).ItemID, "");  // never announced
  EXPECT_EQ(relay_->Pending(acct.id), (std::vector<std::string>{bad, lost}));
  // Every acknowledgement names an item the store holds.
  for (const auto& r : relay_->RequestsTo("POST /v1/items/")) {
    std::string id = r.target.substr(10, 36);
    EXPECT_EQ(StoreStatus(id).State, "stored") << r.target;
  }
  {
    std::lock_guard g(mu_);
    ASSERT_EQ(routed_.size(), 6u);
    EXPECT_EQ(routed_[0], std::make_pair(std::string("dev-a"), std::string("dev-a")));
  }

  auto st = f_->Status();
  EXPECT_EQ(st.Fetched, 4);
  EXPECT_EQ(st.Waiting, 2);
  EXPECT_EQ(st.LastRun, clock_.Now());
  EXPECT_EQ(st.LastFetched, st.LastRun);
  EXPECT_EQ(st.LastError, i18n::Localize(i18n::Default(), err));
  EXPECT_EQ(Statuses(), std::vector<FetchStatus>{st});
  EXPECT_FALSE(f_->Busy());
  EXPECT_EQ(log_->With("relais : item récupéré").size(), 4u);
  auto later = log_->With("relais : item pas encore récupéré");
  ASSERT_EQ(later.size(), 2u);
  EXPECT_NE(later[0].find("item_id=" + bad), std::string::npos) << later[0];
  EXPECT_NE(
      log_->With("relais : item récupéré")[0].find("taille=" + std::to_string(good[0].enc.size())),
      std::string::npos);

  // The next pass finds the refused item in "error" and leaves it without a download.
  clock_.Advance(1min);
  EXPECT_TRUE(f_->FetchAll({}));
  EXPECT_EQ(Ranges(bad).size(), 3u);
  st = f_->Status();
  EXPECT_EQ(st.Fetched, 4);
  EXPECT_EQ(st.Waiting, 2);
  EXPECT_EQ(st.LastRun, clock_.Now());
  EXPECT_EQ(st.LastFetched, Statuses()[0].LastRun);  // nothing fetched this time
}

TEST_F(FetcherTest, WrongBytesFailVerificationAndAreFetchedAgain) {
  auto acct = PhoneLink("dev-a");
  struct Case {
    int corrupted;  // downloads answered with damaged bytes
    bool stored;
  };
  for (const Case c : {Case{1, true}, Case{2, true}, Case{3, false}}) {
    SCOPED_TRACE(c.corrupted);
    Sealed s = SealWithAge(*env_, 40000, 3);
    relay_->AddItem(acct.id, "dev-a", s.enc, s.id);
    relay_->Inject("GET /v1/items/" + s.id + "/download",
                   {.kind = Fault::kRaw, .status = 200, .body = Corrupt(s.enc)}, c.corrupted);
    base::Error err = f_->FetchAll({});
    ingest::Status st = StoreStatus(s.id);
    EXPECT_EQ(st.Attempts, c.corrupted);
    // Each turn starts again from the first byte.
    EXPECT_EQ(Ranges(s.id), std::vector<std::string>(std::min(c.corrupted + 1, 3), ""));
    EXPECT_EQ(relay_->Acked(s.id), c.stored);
    if (c.stored) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(st.State, "stored");
    } else {
      EXPECT_TRUE(base::Is(err, ErrItemRefused()));
      EXPECT_EQ(st.State, "error");
      EXPECT_EQ(f_->Status().Waiting, 1);
    }
    relay_->ClearFaults();
    if (!c.stored) {
      ASSERT_TRUE((Client{relay_->URL(), acct.token, relay_->HTTP()}.Ack({}, s.id)));
    }
  }
}

TEST_F(FetcherTest, AnInterruptedItemResumesFromTheStoresOffset) {
  auto acct = PhoneLink("dev-a");
  Sealed s = SealWithAge(*env_, 600000, 4);
  relay_->AddItem(acct.id, "dev-a", s.enc, s.id);
  // An earlier run staged the first bytes before it stopped.
  ASSERT_TRUE(env_->store->BeginFrom(s.id, std::ssize(s.enc), base::Sha256Hex(s.enc), "relay",
                                     {"dev-a", "Pixel"}));
  base::StringReader head(s.enc.substr(0, 200000));
  ASSERT_FALSE(env_->store->Append(s.id, 0, head).Err);
  // And this time the answer is cut after 150000 bytes.
  relay_->Inject("GET /v1/items/", {.kind = Fault::kCutMidBody, .bytes = 150000});

  EXPECT_FALSE(f_->FetchAll({}));
  EXPECT_EQ(Ranges(s.id), (std::vector<std::string>{"bytes=200000-", "bytes=350000-"}));
  ingest::Status st = StoreStatus(s.id);
  EXPECT_EQ(st.State, "stored");
  EXPECT_EQ(st.Attempts, 0);
  EXPECT_EQ(ingest::testing_::FileHash(env_->Abs(st.Path)), base::Sha256Hex(s.content));
  EXPECT_TRUE(relay_->Acked(s.id));
}

// The rules of one item's download, on its own: how tries are counted and when the
// relay counts as out of reach.
TEST_F(FetcherTest, DownloadCountsOnlyTurnsThatStageNothing) {
  const std::string data = base::RandomString(300000);
  const int64_t size = std::ssize(data);
  auto acct = relay_->AddAccount();
  std::string id = relay_->AddItem(acct.id, "dev-a", data);
  const Client c{relay_->URL(), acct.token, relay_->HTTP()};

  const Fault normal{.kind = Fault::kCutMidBody, .bytes = int64_t{1} << 40};  // nothing cut
  const Fault stall{.kind = Fault::kHeadersThenClose};
  auto part = [&](int64_t from, int64_t n, int64_t range_from) {
    return Fault{.kind = Fault::kRaw,
                 .status = 206,
                 .body = data.substr(from, n),
                 .headers = {{"Content-Range",
                              base::Sprintf("bytes %d-%d/%d", range_from, from + n - 1, size)}}};
  };
  const Fault empty{.kind = Fault::kEmpty206,
                    .headers = {{"Content-Range", base::Sprintf("bytes 100000-99999/%d", size)}}};
  auto times = [](Fault f, int n) { return std::vector<Fault>(n, f); };
  auto cat = [](std::vector<std::vector<Fault>> parts) {
    std::vector<Fault> out;
    for (auto& p : parts)
      out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  enum Outcome { kDone, kUnreachable, kRange, kRefused };
  struct Case {
    const char* name;
    int64_t start;  // the offset the fetcher believes in; the store holds 100000
    std::vector<Fault> faults;
    Outcome outcome;
    int64_t staged;  // afterwards
    size_t requests;
  };
  const Case cases[] = {
      {"a store ahead realigns without a try", 0, cat({{normal}, times(stall, 3)}), kDone, size, 5},
      {"the fourth stalled turn gives up", 100000, times(stall, 4), kUnreachable, 100000, 4},
      {"progress resets the count", 100000,
       cat({times(stall, 3), {{.kind = Fault::kCutMidBody, .bytes = 50000}}, times(stall, 3)}),
       kDone, size, 8},
      {"a clean partial answer keeps the count", 100000,
       cat({times(stall, 3), {part(100000, 1000, 100000)}, {stall}}), kUnreachable, 101000, 5},
      {"empty parts are stalled turns", 100000, times(empty, 4), kUnreachable, 100000, 4},
      {"three empty parts, then the rest", 100000, times(empty, 3), kDone, size, 4},
      {"a part from elsewhere is never appended", 100000, {part(0, size, 0)}, kRange, 100000, 1},
      {"a refusal comes back as it is",
       100000,
       {{.kind = Fault::kStatus, .status = 404, .code = "not_found", .message = "item inconnu"}},
       kRefused,
       100000,
       1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Env e;
    ASSERT_TRUE(e.store->BeginFrom(id, size, base::Sha256Hex(data), "relay", {}));
    base::StringReader head(data.substr(0, 100000));
    ASSERT_FALSE(e.store->Append(id, 0, head).Err);
    relay_->ClearFaults();
    relay_->ClearRequests();
    for (const Fault& f : k.faults)
      relay_->Inject("GET /v1/items/", f);

    auto r = detail::Download({}, c, *e.store, id, k.start, size);
    EXPECT_EQ(r.has_value(), k.outcome == kDone) << (r ? "" : r.error().text());
    if (!r) {
      EXPECT_EQ(base::Is(r.error(), ErrUnreachable()), k.outcome == kUnreachable)
          << r.error().text();
      if (k.outcome == kUnreachable) {
        EXPECT_TRUE(base::Is(r.error(), base::ErrUnexpectedEOF())) << r.error().text();
      }
      if (k.outcome == kRange) {
        EXPECT_EQ(i18n::AsMsg(r.error())->fr(),
                  "relais : plage de réponse %q au lieu de l'offset %d");
      }
      if (k.outcome == kRefused) {
        EXPECT_TRUE(HasCode(r.error(), "not_found"));
      }
    }
    EXPECT_EQ(e.store->Status(id)->Offset, k.staged);
    EXPECT_EQ(Ranges(id).size(), k.requests);
    if (k.outcome == kDone) {
      auto staged = base::ReadFile(e.dest->stagingPath(id));
      EXPECT_TRUE(staged && *staged == data);
      // After the realignment every request asks for the store's offset.
      for (size_t i = 1; i < Ranges(id).size() && k.start == 0; ++i) {
        EXPECT_EQ(Ranges(id)[i], "bytes=100000-");
      }
    }
  }
}

TEST_F(FetcherTest, ABodyThatStopsEndsTheTryAndTheItemResumes) {
  // The shared client waits a minute; this one, otherwise the same, a moment.
  httpclient::Options o = relay_->ClientOptions();
  o.idle_read_timeout = std::chrono::milliseconds(300);
  f_->HTTP = httpclient::Client(o);
  auto acct = PhoneLink("dev-a");
  Sealed s = SealWithAge(*env_, 600000, 5);
  relay_->AddItem(acct.id, "dev-a", s.enc, s.id);
  relay_->Inject("GET /v1/items/", {.kind = Fault::kStallMidBody, .bytes = 300000});

  EXPECT_FALSE(f_->FetchAll({}));
  const std::vector<std::string> ranges = Ranges(s.id);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "");
  EXPECT_TRUE(ranges[1].starts_with("bytes=")) << ranges[1];
  EXPECT_NE(ranges[1], "bytes=0-");
  EXPECT_EQ(StoreStatus(s.id).State, "stored");
  EXPECT_TRUE(relay_->Acked(s.id));
}

TEST_F(FetcherTest, ARepeatedCursorEndsTheLinksPass) {
  auto looping = PhoneLink("dev-a");
  auto other = PhoneLink("dev-b");
  Sealed s = SealWithAge(*env_, 2000, 6);
  relay_->AddItem(other.id, "dev-b", s.enc, s.id);
  // Every listing of the first account answers the same cursor again.
  relay_->Inject("GET /v1/items$",
                 {.kind = Fault::kRaw, .status = 200, .body = R"({"items":[],"next":"c1"})"}, 2);

  EXPECT_FALSE(f_->FetchAll({}));
  EXPECT_EQ(log_->With("relais : curseur de liste déjà vu, fin du passage pour ce compte").size(),
            1u);
  // Two listings of the first account ("" then "c1"), then the second account's.
  EXPECT_EQ(relay_->RequestsTo("GET /v1/items$").size(), 3u);
  EXPECT_TRUE(relay_->Acked(s.id));
}

TEST_F(FetcherTest, AStoreThatFailsEveryAppendIsReportedAsItIs) {
  auto acct = relay_->AddAccount();
  const std::string data = base::RandomString(5000);
  std::string id = relay_->AddItem(acct.id, "dev-a", data);
  ASSERT_TRUE(env_->store->BeginFrom(id, std::ssize(data), base::Sha256Hex(data), "relay", {}));
  // The destination goes away: every append fails without a byte.
  ASSERT_TRUE(base::Remove(base::JoinPath(env_->dest->Root, ingest::kMarkerName)));
  auto r = detail::Download({}, Client{relay_->URL(), acct.token, relay_->HTTP()}, *env_->store, id,
                            0, std::ssize(data));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ingest::ErrDestinationUnavailable())) << r.error().text();
  EXPECT_FALSE(base::Is(r.error(), ErrUnreachable()));
  EXPECT_EQ(Ranges(id).size(), 4u);
}

TEST_F(FetcherTest, AnItemBeingFiledElsewhereIsLeftForTheNextPass) {
  auto acct = PhoneLink("dev-a");
  Sealed s = SealWithAge(*env_, 30000, 5);
  relay_->AddItem(acct.id, "dev-a", s.enc, s.id);
  // The phone sent it over the local network too, and the worker is filing it now.
  env_->Stage(s.id, s.enc);
  std::mutex m;
  std::condition_variable cv;
  bool filing = false, release = false;
  ingest::StoreTestHooks::BeforeRename(*env_->store, [&](const std::string&) {
    std::unique_lock l(m);
    filing = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  });
  std::thread worker([&] { EXPECT_FALSE(env_->store->Process(s.id).Err); });
  {
    std::unique_lock l(m);
    cv.wait(l, [&] { return filing; });
  }
  base::Error err = f_->FetchAll({});
  EXPECT_EQ(i18n::AsMsg(err) ? i18n::AsMsg(err)->fr() : err.text(), "rangement en cours");
  EXPECT_FALSE(relay_->Acked(s.id));
  EXPECT_EQ(f_->Status().Waiting, 1);
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  worker.join();

  EXPECT_FALSE(f_->FetchAll({}));
  EXPECT_TRUE(relay_->Acked(s.id));
  EXPECT_TRUE(Ranges(s.id).empty());
}

// ---- links -------------------------------------------------------------------

TEST_F(FetcherTest, AnAccountLinkedElsewhereIsRemovedAndTheOthersGoOn) {
  auto gone = PhoneLink("dev-a");
  auto kept = PhoneLink("dev-b");
  relay_->AddItem(gone.id, "dev-a", "never fetched");
  Sealed s = SealWithAge(*env_, 10000, 6);
  relay_->AddItem(kept.id, "dev-b", s.enc, s.id);
  relay_->ReplaceToken(gone.id);  // another computer linked the account
  // An entry with a token but no account is refused too, and must not take the
  // sign-ups that wait for their confirmation (no account either) with it.
  PendingZone("p-wait", "ana@example.com");
  Link odd;
  odd.URL = relay_->URL();
  odd.Token = "agt_unknown";
  ASSERT_TRUE(links_->Put(odd));

  EXPECT_FALSE(f_->FetchAll({}));
  EXPECT_EQ(LinkAccounts(), (std::vector<std::string>{kept.id, "", ""}));
  EXPECT_TRUE(links_->Profile("p-wait")->has_value());
  auto revoked = log_->With("relais : liaison révoquée (un autre ordinateur est lié au compte)");
  ASSERT_EQ(revoked.size(), 2u);
  EXPECT_NE(revoked[0].find("compte=" + gone.id), std::string::npos) << revoked[0];
  EXPECT_EQ(revoked[0].find(gone.token), std::string::npos);
  EXPECT_TRUE(relay_->Acked(s.id));
  EXPECT_EQ(f_->Status().Fetched, 1);
}

TEST_F(FetcherTest, AnUnreachableRelayStopsTheLinkAndCountsWhatWaits) {
  struct Case {
    Fault fault;
    bool unreachable;
    int64_t waiting;
  };
  const Case cases[] = {
      // The whole page, and one more, since the rest of the link is unknown.
      {{.kind = Fault::kStatus, .status = 503}, true, 100 + 5 + 1},
      // A refusal with a code is the relay's answer about that item alone.
      {{.kind = Fault::kStatus, .status = 503, .code = "busy", .message = "occupé"},
       false,
       100 + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unreachable);
    SetUp();
    auto first = PhoneLink("dev-a");
    auto second = PhoneLink("dev-b");
    // A first page of items that cannot be routed, then one that is downloaded.
    for (int i = 0; i < 100; ++i)
      relay_->AddItem(first.id, kStranger, "x");
    std::string blocked = relay_->AddItem(first.id, "dev-a", "y");
    for (int i = 0; i < 4; ++i)
      relay_->AddItem(first.id, kStranger, "z");
    Sealed s = SealWithAge(*env_, 10000, 7);
    relay_->AddItem(second.id, "dev-b", s.enc, s.id);
    relay_->Inject("GET /v1/items/" + blocked + "/download", c.fault);

    base::Error err = f_->FetchAll({});
    ASSERT_TRUE(err);
    EXPECT_EQ(base::Is(err, ErrUnreachable()), c.unreachable) << err.text();
    auto st = f_->Status();
    EXPECT_EQ(st.Waiting, c.waiting);
    EXPECT_EQ(st.Fetched, 1);  // the other link still had its turn
    EXPECT_TRUE(relay_->Acked(s.id));
    EXPECT_EQ(relay_->RequestsTo("GET /v1/items$").size(), 3u);  // two pages, one page
    EXPECT_EQ(log_->With("relais : item pas encore récupéré").size(), c.unreachable ? 100u : 105u);
    EXPECT_EQ(relay_->Pending(first.id).size(), 105u);
  }
}

TEST_F(FetcherTest, ClaimsOpenConfirmedZonesAndDropExpiredOnes) {
  auto phone = PhoneLink("dev-a");
  Link opened = PendingZone("p-open", "ana@example.com");
  Link expired = PendingZone("p-expired", "bea@example.com");
  Link waiting = PendingZone("p-wait", "cleo@example.com");
  // A waiting entry without a profile must not take the phone links with it.
  Link orphan = PendingZone("p-orphan", "dan@example.com");
  ASSERT_TRUE(links_->RemoveProfile("p-orphan"));
  orphan.Profile.clear();
  ASSERT_TRUE(links_->Put(orphan));
  relay_->ConfirmEmail("ana@example.com");
  relay_->ExpireClaim(expired.Claim);
  relay_->ExpireClaim(orphan.Claim);
  auto ana = relay_->AccountOf("ana@example.com");
  ASSERT_TRUE(ana);
  Sealed s = SealWithAge(*env_, 8000, 8);
  relay_->AddItem(ana->id, "dev-z", s.enc, s.id);

  // The pass polls the claims first, and fetches from the zone it opened.
  clock_.Advance(90min);
  EXPECT_FALSE(f_->FetchAll({}));
  EXPECT_TRUE(relay_->Acked(s.id));
  {
    std::lock_guard g(mu_);
    ASSERT_EQ(routed_.size(), 1u);
    EXPECT_EQ(routed_[0], std::make_pair(std::string("dev-z"), std::string()));
  }

  auto all = links_->List();
  ASSERT_TRUE(all);
  std::vector<std::string> keys;
  for (const Link& l : *all)
    keys.push_back(l.Key());
  EXPECT_EQ(keys, (std::vector<std::string>{"a:" + phone.id, "p:p-open", "p:p-wait", "a:"}));
  auto zone = links_->Profile("p-open");
  ASSERT_TRUE(zone && *zone);
  EXPECT_EQ((*zone)->AccountID, ana->id);
  EXPECT_EQ((*zone)->Token, ana->token);
  EXPECT_EQ((*zone)->Email, "ana@example.com");
  EXPECT_EQ((*zone)->Claim, "");
  EXPECT_TRUE((*zone)->ClaimExpires.IsZero());
  EXPECT_EQ((*zone)->LinkedAt, clock_.Now().UTC());
  EXPECT_EQ(links_->Profile("p-wait")->value().Claim, waiting.Claim);

  auto open_log = log_->With("relais : zone ouverte (adresse confirmée)");
  ASSERT_EQ(open_log.size(), 1u);
  EXPECT_NE(open_log[0].find("compte=" + ana->id), std::string::npos);
  EXPECT_NE(open_log[0].find("profil=p-open"), std::string::npos);
  EXPECT_EQ(open_log[0].find(ana->token), std::string::npos);
  auto expired_log = log_->With("relais : inscription expirée sans confirmation");
  ASSERT_EQ(expired_log.size(), 2u);
  EXPECT_NE(expired_log[0].find("profil=p-expired"), std::string::npos);

  // Nothing left to open.
  EXPECT_FALSE(f_->Claims({}));
  relay_->ConfirmEmail("cleo@example.com");
  EXPECT_TRUE(f_->Claims({}));
}

TEST_F(FetcherTest, RevocationsLeaveTheQueueOnlyOnceAccepted) {
  auto acct = PhoneLink("dev-a");
  Link l = links_->List()->front();
  ASSERT_TRUE(links_->Update(l, [](Link& x) { x.Revoke = {"d1", "d2", "d3"}; }));
  relay_->Inject("DELETE /v1/agent/devices/d1", {.kind = Fault::kStatus, .status = 503});

  EXPECT_FALSE(f_->FetchAll({}));  // a revocation that failed does not fail the pass
  EXPECT_EQ(relay_->Revoked(acct.id), (std::vector<std::string>{"d2", "d3"}));
  EXPECT_EQ(links_->List()->front().Revoke, std::vector<std::string>{"d1"});

  EXPECT_FALSE(f_->FetchAll({}));
  EXPECT_EQ(relay_->Revoked(acct.id), (std::vector<std::string>{"d2", "d3", "d1"}));
  EXPECT_TRUE(links_->List()->front().Revoke.empty());
  EXPECT_EQ(relay_->RequestsTo("DELETE /v1/agent/devices/").size(), 4u);
}

// ---- status ------------------------------------------------------------------

TEST_F(FetcherTest, StatusOfPassesWithoutLinksAndWithAnUnreadableLinkFile) {
  EXPECT_FALSE(f_->FetchAll({}));
  FetchStatus st = f_->Status();
  EXPECT_EQ(st, (FetchStatus{clock_.Now(), "", 0, 0, {}}));
  EXPECT_EQ(Statuses(), std::vector<FetchStatus>{st});

  ASSERT_TRUE(base::WriteFile(links_->path(), "{not json"));
  base::Error err = f_->FetchAll({});
  ASSERT_TRUE(err);
  EXPECT_EQ(i18n::AsMsg(err)->fr(), "relais : liaisons illisibles : %w");
  EXPECT_EQ(f_->Status().LastError, i18n::Localize(i18n::Default(), err));
  EXPECT_EQ(Passes(), 2u);

  // A new fetcher starts from nothing.
  EXPECT_EQ(NewFetcher()->Status(), FetchStatus{});
}

TEST(FetchStatusTest, JSONKeepsItsKeysInOrderAndOmitsWhatIsEmpty) {
  const base::Time run = *base::Time::ParseRFC3339("2024-06-10T08:00:00.5+02:00");
  const base::Time got = *base::Time::ParseRFC3339("2024-06-10T07:55:00Z");
  struct Case {
    FetchStatus s;
    std::string json;
  };
  const Case cases[] = {
      {{}, R"({"last_run":"0001-01-01T00:00:00Z","fetched":0,"waiting":0})"},
      {{run, "relais injoignable", 12, 3, got},
       R"({"last_run":"2024-06-10T08:00:00.5+02:00","last_error":"relais injoignable",)"
       R"("fetched":12,"waiting":3,"last_fetched":"2024-06-10T07:55:00Z"})"},
      {{run, "", 1, 0, run},
       R"({"last_run":"2024-06-10T08:00:00.5+02:00","fetched":1,"waiting":0,)"
       R"("last_fetched":"2024-06-10T08:00:00.5+02:00"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::DumpJSON(ToJSON(c.s)), c.json);
    auto back = ParseFetchStatus(std::string_view(c.json));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.s);
  }
  auto extra =
      ParseFetchStatus(std::string_view(R"({"fetched":2,"other":true,"last_error":null})"));
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->Fetched, 2);
  for (const char* bad : {R"({"fetched":"2"})", R"({"last_run":"hier"})", "[1]", "{"})
    EXPECT_FALSE(ParseFetchStatus(std::string_view(bad))) << bad;
}

// ---- the loop ----------------------------------------------------------------

// Runs the fetcher's loop on its own thread until the test ends or stops it.
class Loop {
 public:
  explicit Loop(Fetcher& f) {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel_ = cancel;
    t_ = std::thread([&f, ctx = ctx, this] {
      f.Run(ctx);
      returned_ = true;
    });
  }
  ~Loop() { Stop(); }
  void Cancel() { cancel_(); }
  void Stop() {
    cancel_();
    if (t_.joinable()) t_.join();
  }
  bool Returned() const { return returned_.load(); }

 private:
  base::CancelFunc cancel_;
  std::thread t_;
  std::atomic<bool> returned_{false};
};

class FetcherLoopTest : public FetcherTest {
 protected:
  // Waits until the loop sleeps, then moves the clock.
  void Step(base::Duration d) {
    ASSERT_TRUE(clock_.WaitForSleepers({}, 1));
    clock_.Advance(d);
  }
  void WaitPasses(size_t n) {
    ASSERT_TRUE(testutil::WaitFor([&] { return Passes() >= n; })) << Passes() << " < " << n;
  }
  // The next pass comes exactly d after the last one, not a second sooner.
  void ExpectNextPassAfter(base::Duration d) {
    const size_t n = Passes();
    Step(d - 1s);
    Step(1s);
    WaitPasses(n + 1);
    auto all = Statuses();
    EXPECT_EQ(all[n].LastRun.Sub(all[n - 1].LastRun), d) << base::FormatDuration(d);
  }
  // A failing item on a phone link makes every pass fail until it is acknowledged.
  void FailPasses(const FakeRelay::Account& a) {
    failing_ = relay_->AddItem(a.id, kStranger, "no route");
  }
  void StopFailing(const FakeRelay::Account& a) {
    ASSERT_TRUE((Client{relay_->URL(), a.token, relay_->HTTP()}.Ack({}, failing_)));
  }
  std::string failing_;
};

TEST_F(FetcherLoopTest, PassesComeAtOnceThenEveryPeriodAndBackOffAfterFailures) {
  f_->Every = 5min;
  f_->ClaimEvery = 1000h;  // no ticks in this test
  f_->MaxBackoff = 4min;
  auto acct = PhoneLink("dev-a");
  const base::Time start = clock_.Now();
  Loop loop(*f_);
  WaitPasses(1);
  EXPECT_EQ(Statuses()[0].LastRun, start);
  ExpectNextPassAfter(5min);

  FailPasses(acct);
  ExpectNextPassAfter(5min);  // the first failure
  for (base::Duration d : std::vector<base::Duration>{30s, 1min, 2min, 4min, 4min})
    ExpectNextPassAfter(d);
  auto warned = log_->With("relais : récupération interrompue, nouvel essai plus tard");
  ASSERT_TRUE(testutil::WaitFor([&] {
    warned = log_->With("relais : récupération interrompue, nouvel essai plus tard");
    return warned.size() >= 6;
  }));
  EXPECT_NE(warned[0].find("dans=30s"), std::string::npos) << warned[0];
  EXPECT_NE(warned[1].find("dans=1m0s"), std::string::npos) << warned[1];
  EXPECT_NE(warned[5].find("dans=4m0s"), std::string::npos) << warned[5];

  // A kick passes at once and starts the back-off again.
  const size_t n = Passes();
  ASSERT_TRUE(clock_.WaitForSleepers({}, 1));
  f_->Kick();
  WaitPasses(n + 1);
  EXPECT_EQ(Statuses()[n].LastRun, Statuses()[n - 1].LastRun);
  ExpectNextPassAfter(30s);
  StopFailing(acct);
  ExpectNextPassAfter(1min);
  EXPECT_TRUE(Statuses().back().LastError.empty());
  ExpectNextPassAfter(5min);
}

TEST_F(FetcherLoopTest, KicksDuringAPassMergeIntoOneMorePass) {
  f_->ClaimEvery = 1000h;
  std::atomic<int> calls{0};
  auto on_status = f_->OnStatus;
  f_->OnStatus = [&, on_status](const FetchStatus& s) {
    EXPECT_TRUE(f_->Busy());
    if (calls++ == 0) {
      f_->Kick();
      f_->Kick();
    }
    on_status(s);
  };
  Loop loop(*f_);
  WaitPasses(2);
  // Sleeping means no kick is pending: a third pass would have come first.
  ASSERT_TRUE(clock_.WaitForSleepers({}, 1));
  EXPECT_EQ(Passes(), 2u);
  EXPECT_FALSE(f_->Busy());
}

TEST_F(FetcherLoopTest, TicksPollClaimsAndAskedWithoutMovingThePendingWait) {
  f_->Every = 60s;
  f_->ClaimEvery = 25s;
  std::atomic<int> asked{0};
  std::atomic<bool> ask{false};
  f_->Asked = [&] {
    ++asked;
    return ask.exchange(false);
  };
  auto acct = PhoneLink("dev-a");
  const base::Time t0 = clock_.Now();
  auto at = [&](size_t i) { return Statuses()[i].LastRun.Sub(t0); };
  Loop loop(*f_);
  WaitPasses(1);

  // Ticks at 25 s and 50 s that find nothing; the pass still comes at 60 s.
  Step(25s);
  ASSERT_TRUE(testutil::WaitFor([&] { return asked == 1; }));
  Step(25s);
  ASSERT_TRUE(testutil::WaitFor([&] { return asked == 2; }));
  Step(10s);
  WaitPasses(2);
  EXPECT_EQ(at(1), 60s);

  // Asked says yes at the 75 s tick: a pass at once.
  ask = true;
  Step(15s);
  WaitPasses(3);
  EXPECT_EQ(at(2), 75s);
  EXPECT_EQ(asked, 3);

  // Failing passes back off; a zone opened by the claim poll brings a pass at once
  // but does not start the back-off again.
  FailPasses(acct);
  Step(25s);  // tick at 100 s
  ASSERT_TRUE(testutil::WaitFor([&] { return asked == 4; }));
  Step(25s);  // tick at 125 s
  ASSERT_TRUE(testutil::WaitFor([&] { return asked == 5; }));
  Step(10s);  // the pass at 135 s fails: the next one is due at 165 s
  WaitPasses(4);
  EXPECT_EQ(at(3), 135s);
  PendingZone("p1", "ana@example.com");
  relay_->ConfirmEmail("ana@example.com");
  Step(15s);  // tick at 150 s opens the zone
  WaitPasses(5);
  EXPECT_EQ(at(4), 150s);
  EXPECT_EQ(asked, 5);  // a zone opened: no need to ask
  EXPECT_NE(links_->Profile("p1")->value().Token, "");
  ExpectNextPassAfter(1min);  // not 30 s
}

TEST_F(FetcherLoopTest, CancellingEndsTheLoopPromptlyAndTheNextRunResumes) {
  auto acct = PhoneLink("dev-a");
  Sealed s = SealWithAge(*env_, 6 << 20, 11);
  relay_->AddItem(acct.id, "dev-a", s.enc, s.id);
  relay_->Inject("GET /v1/items/", {.kind = Fault::kStallMidBody, .bytes = 5 << 20});
  {
    Loop loop(*f_);
    // Once 4 MiB are staged the download is under way.
    ASSERT_TRUE(testutil::WaitFor([&] { return StoreStatus(s.id).Offset >= (4 << 20); }));
    EXPECT_TRUE(f_->Busy());
    loop.Cancel();
    ASSERT_TRUE(testutil::WaitFor([&] { return loop.Returned(); }));
  }
  EXPECT_EQ(Passes(), 1u);  // the interrupted pass is still recorded
  EXPECT_TRUE(log_->With("relais : récupération interrompue, nouvel essai plus tard").empty());
  const int64_t staged = StoreStatus(s.id).Offset;
  EXPECT_GE(staged, 4 << 20);
  EXPECT_LT(staged, std::ssize(s.enc));
  EXPECT_FALSE(relay_->Acked(s.id));

  auto next = NewFetcher();
  {
    Loop loop(*next);
    ASSERT_TRUE(testutil::WaitFor([&] { return relay_->Acked(s.id); }));
    // Between passes too, cancelling ends the loop at once.
    ASSERT_TRUE(clock_.WaitForSleepers({}, 1));
    loop.Cancel();
    ASSERT_TRUE(testutil::WaitFor([&] { return loop.Returned(); }));
  }
  EXPECT_EQ(Ranges(s.id), (std::vector<std::string>{"", "bytes=" + std::to_string(staged) + "-"}));
  EXPECT_EQ(StoreStatus(s.id).State, "stored");
}

}  // namespace
}  // namespace relay
