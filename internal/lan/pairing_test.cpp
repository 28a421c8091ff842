// Pair codes and device tokens: single use and expiry of codes, their cleaning, tokens
// checked against openssl, only digests on disk, refusals, re-registration after a key
// restore and the last_seen throttle.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "config/config.h"
#include "lan/devices.h"
#include "lan/devices_fixture.h"
#include "protocol/ids.h"

namespace lan {
namespace {

using std::chrono::seconds;

std::string Digest(const std::string& text) {
  auto r = testutil::Run({"openssl", "dgst", "-sha256", "-r"}, text);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out.substr(0, 64);
}

TEST_F(RegistryTest, PairCodeWorksOnceAndUntilTenMinutes) {
  auto code = reg().NewPairCodeFor("");
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_TRUE(protocol::IsValidPairCode(code->code));
  EXPECT_EQ(code->code.size(), 10u);
  EXPECT_TRUE(code->expires.Equal(clock_.Now().Add(seconds(600))));

  auto first = reg().Pair(code->code, "Pixel");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(base::Is(reg().Pair(code->code, "Pixel").error(), ErrBadPairCode()));

  // The last second before expiry still pairs; the expiry second itself does not.
  auto late = reg().NewPairCodeFor("");
  auto expired = reg().NewPairCodeFor("");
  ASSERT_TRUE(late && expired);
  clock_.Advance(seconds(599));
  EXPECT_TRUE(reg().Pair(late->code, "Pixel"));
  clock_.Advance(seconds(1));
  auto refused = reg().Pair(expired->code, "Pixel");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrBadPairCode()));
  EXPECT_EQ(refused.error().text(), "lan: code d'appairage invalide, expiré ou déjà utilisé");

  // Never issued, and well-formed.
  EXPECT_TRUE(base::Is(reg().Pair("ABCDEFGHJK", "Pixel").error(), ErrBadPairCode()));
  auto list = reg().List();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
}

TEST_F(RegistryTest, MalformedCodeIsRefusedWithoutTheDatabase) {
  auto code = reg().NewPairCodeFor("");
  ASSERT_TRUE(code);
  std::string lower = code->code;
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // On a closed registry any query fails with the database's error, so getting the
  // code error proves none was made.
  ASSERT_TRUE(reg().Close());
  for (const std::string& bad : {lower, std::string("ABC"), std::string(33, 'A'),
                                 std::string("ABCDEFGHI!"), std::string()}) {
    EXPECT_TRUE(base::Is(reg().Pair(bad, "Pixel").error(), ErrBadPairCode())) << bad;
  }
  EXPECT_FALSE(base::Is(reg().Pair(code->code, "Pixel").error(), ErrBadPairCode()));
}

TEST_F(RegistryTest, CodesExpiredForADayAreDeletedWhenTheNextIsMade) {
  QB_REQUIRE_PROGRAM("sqlite3");
  auto used = reg().NewPairCodeFor("");
  auto unused = reg().NewPairCodeFor("");
  ASSERT_TRUE(used && unused);
  ASSERT_TRUE(reg().Pair(used->code, "Pixel"));
  clock_.Advance(seconds(3600));
  auto recent = reg().NewPairCodeFor("");  // expires an hour later than the first two
  ASSERT_TRUE(recent);
  ASSERT_TRUE(reg().Pair(recent->code, "Pixel"));

  auto count = [&] { return Sql("SELECT count(*) FROM pair_codes"); };
  // Exactly a day after the first two expired they are still kept.
  clock_.Advance(seconds(600 + 86400 - 3600));
  ASSERT_TRUE(reg().NewPairCodeFor(""));
  EXPECT_EQ(count(), "4");
  clock_.Advance(seconds(1));
  ASSERT_TRUE(reg().NewPairCodeFor(""));
  EXPECT_EQ(count(), "3");
  EXPECT_EQ(Sql("SELECT count(*) FROM pair_codes WHERE code_sha256 IN ('" + hashSecret(used->code) +
                "', '" + hashSecret(unused->code) + "')"),
            "0");
  // The used code that expired less than a day ago stays.
  EXPECT_EQ(Sql("SELECT used_at IS NOT NULL FROM pair_codes WHERE code_sha256 = '" +
                hashSecret(recent->code) + "'"),
            "1");
}

TEST_F(RegistryTest, PairedDeviceJoinsTheCodesProfileWithAFreeFolder) {
  Add("Pixel", "profil-b");
  auto code = reg().NewPairCodeFor("profil-b");
  ASSERT_TRUE(code);
  auto paired = reg().Pair(code->code, "\x01 Pixel \xff");
  ASSERT_TRUE(paired) << paired.error().text();
  const Device& d = paired->device;
  EXPECT_TRUE(protocol::IsValidUUID(d.ID));
  EXPECT_EQ(d.Name, "Pixel");
  EXPECT_EQ(d.ProfileID, "profil-b");
  EXPECT_EQ(d.Folder, "Pixel (2)");
  EXPECT_TRUE(d.CreatedAt.Equal(base::Time::Unix(clock_.Now().Unix())));
  EXPECT_TRUE(d.LastSeen.Equal(d.CreatedAt));
  EXPECT_FALSE(d.Revoked || d.Resend || d.CanView || d.Claimed);
  EXPECT_EQ(d.Settings, DeviceSettings{});
  // What Pair returns is what the registry reads back.
  auto got = reg().Get(d.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, d);

  // The main profile's own folders are apart.
  EXPECT_EQ(Add("Pixel").device.Folder, "Pixel");
}

TEST_F(RegistryTest, TokenMatchesAnIndependentHmacAndOnlyDigestsAreStored) {
  QB_REQUIRE_PROGRAM("openssl");
  QB_REQUIRE_PROGRAM("sqlite3");
  QB_REQUIRE_PROGRAM("basenc");
  auto code = reg().NewPairCodeFor("");
  ASSERT_TRUE(code);
  auto paired = reg().Pair(code->code, "Pixel");
  ASSERT_TRUE(paired);
  const std::string& id = paired->device.ID;
  const std::string& token = paired->token;

  ASSERT_EQ(token.size(), 80u);
  EXPECT_EQ(token.substr(0, 37), id + ".");
  auto mac = testutil::Shell(
      "printf %s " + id + " | openssl dgst -sha256 -mac HMAC -macopt hexkey:" +
      base::HexEncode(kTestTokenKey) + " -binary | basenc --base64url | tr -d '=\\n'");
  ASSERT_EQ(mac.exit_code, 0) << mac.err;
  EXPECT_EQ(token.substr(37), mac.out);
  EXPECT_EQ(token.find_first_of("=+/"), std::string::npos);
  auto computed = reg().tokenFor(id);
  ASSERT_TRUE(computed);
  EXPECT_EQ(*computed, token);

  EXPECT_EQ(Sql("SELECT token_sha256 FROM devices WHERE device_id = '" + id + "'"), Digest(token));
  EXPECT_EQ(Sql("SELECT code_sha256 FROM pair_codes"), Digest(code->code));

  // Neither secret appears anywhere in the files, journal included.
  std::string bytes;
  for (const char* suffix : {"", "-wal"}) {
    auto data = base::ReadFile(Path() + suffix, 64 << 20);
    if (data) bytes += *data;
  }
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find(code->code), std::string::npos);
  EXPECT_EQ(bytes.find(token.substr(37)), std::string::npos);

  auto who = reg().Authenticate(token);
  ASSERT_TRUE(who) << who.error().text();
  EXPECT_EQ(*who, paired->device);
}

TEST_F(RegistryTest, TokensThatProveNoActiveDeviceAreRefused) {
  Paired a = Add("Pixel");
  Paired b = Add("iPhone");
  std::string last_changed = a.token;
  last_changed.back() = last_changed.back() == 'A' ? 'B' : 'A';
  std::string upper_id = a.token;
  for (size_t i = 0; i < 36; ++i)
    upper_id[i] = static_cast<char>(std::toupper(upper_id[i]));
  const std::string other_mac = b.device.ID + a.token.substr(36);

  const std::string refused[] = {
      last_changed,
      a.token.substr(0, 36) + a.token.substr(37),  // no "."
      a.token + "A",
      a.token.substr(0, 79),
      upper_id,
      other_mac,
      "not-a-uuid." + a.token.substr(37),
      "",
      ".",
  };
  for (const std::string& t : refused) {
    auto r = reg().Authenticate(t);
    ASSERT_FALSE(r) << t;
    EXPECT_TRUE(base::Is(r.error(), ErrUnknownDevice())) << t << ": " << r.error().text();
  }

  ASSERT_TRUE(reg().Revoke(a.device.ID));
  EXPECT_TRUE(base::Is(reg().Authenticate(a.token).error(), ErrUnknownDevice()));
  EXPECT_TRUE(reg().Authenticate(b.token));
  // A revoked device is never registered again.
  auto list = reg().List();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);

  // Another agent's key makes other tokens.
  reg().SetTokenKey(std::string(32, 'z'));
  EXPECT_TRUE(base::Is(reg().Authenticate(b.token).error(), ErrUnknownDevice()));
}

// A token proven once is not computed again, and is checked as strictly: a changed
// byte or another device's proof is refused, a revocation written by another process
// (the sqlite3 program) refuses it at the next call on every connection the registry
// reads through (calls from several threads at once open several), and another key
// refuses it too.
TEST_F(RegistryTest, TokensProvenBeforeAreCheckedAsStrictly) {
  // How many of kCalls calls from each of kThreads threads at once were accepted.
  constexpr int kThreads = 4, kCalls = 25;
  auto at_once = [&](const std::string& token) {
    std::atomic<int> accepted = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kCalls; ++i) {
          if (reg().Authenticate(token)) ++accepted;
        }
      });
    }
    for (auto& t : threads)
      t.join();
    return accepted.load();
  };
  QB_REQUIRE_PROGRAM("sqlite3");
  Paired a = Add("Pixel");
  Paired b = Add("iPhone");
  ASSERT_TRUE(reg().Authenticate(a.token));
  ASSERT_TRUE(reg().Authenticate(b.token));
  std::string last_changed = a.token;
  last_changed.back() = last_changed.back() == 'A' ? 'B' : 'A';
  for (const std::string& t :
       {last_changed, a.token + "A", a.token.substr(0, 79), b.device.ID + a.token.substr(36)}) {
    auto r = reg().Authenticate(t);
    ASSERT_FALSE(r) << t;
    EXPECT_TRUE(base::Is(r.error(), ErrUnknownDevice())) << t;
  }
  EXPECT_EQ(at_once(a.token), kThreads * kCalls);

  Sql("UPDATE devices SET revoked_at = 1 WHERE device_id = '" + a.device.ID + "'");
  EXPECT_TRUE(base::Is(reg().Authenticate(a.token).error(), ErrUnknownDevice()));
  EXPECT_EQ(at_once(a.token), 0);
  EXPECT_EQ(at_once(b.token), kThreads * kCalls);

  reg().SetTokenKey(std::string(32, 'z'));
  EXPECT_TRUE(base::Is(reg().Authenticate(b.token).error(), ErrUnknownDevice()));
}

// What another process changes in a device's row, or deletes, is what the next call
// sees, however often the row was read before.
TEST_F(RegistryTest, AChangeByAnotherProcessIsSeenAtTheNextCall) {
  QB_REQUIRE_PROGRAM("sqlite3");
  Paired a = Add("Pixel");
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(reg().Authenticate(a.token)->CanView, false);
  Sql("UPDATE devices SET can_view = 1, name = 'Pixel 9' WHERE device_id = '" + a.device.ID + "'");
  auto d = reg().Authenticate(a.token);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_TRUE(d->CanView);
  EXPECT_EQ(d->Name, "Pixel 9");
  // A commit that leaves the row as it was changes nothing the call sees.
  Sql("INSERT INTO pair_codes (code_sha256, expires_at) VALUES ('x', 0)");
  EXPECT_EQ(reg().Authenticate(a.token)->Name, "Pixel 9");
  Sql("DELETE FROM devices WHERE device_id = '" + a.device.ID + "'");
  auto gone = reg().Authenticate(a.token);
  // A proven token whose row is gone is registered again (as after a key restore).
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_EQ(gone->Name, kRestoredDeviceName);
}

TEST_F(RegistryTest, WithoutTokenKeyNothingAuthenticatesAndTheCodeSurvives) {
  QB_REQUIRE_PROGRAM("sqlite3");
  Paired a = Add("Pixel");
  auto code = reg().NewPairCodeFor("");
  ASSERT_TRUE(code);
  Open();
  reg().SetTokenKey("");  // an empty key is none
  auto paired = reg().Pair(code->code, "Pixel");
  ASSERT_FALSE(paired);
  EXPECT_TRUE(base::Is(paired.error(), ErrNoTokenKey()));
  EXPECT_EQ(paired.error().text(), "lan: clé des jetons absente");
  EXPECT_TRUE(base::Is(reg().Authenticate(a.token).error(), ErrNoTokenKey()));
  EXPECT_TRUE(base::Is(reg().tokenFor(a.device.ID).error(), ErrNoTokenKey()));
  EXPECT_EQ(Sql("SELECT count(*) FROM pair_codes WHERE used_at IS NULL"), "1");
  EXPECT_EQ(Sql("SELECT count(*) FROM devices"), "1");

  reg().SetTokenKey(kTestTokenKey);
  EXPECT_TRUE(reg().Pair(code->code, "Pixel"));
}

TEST_F(RegistryTest, FailedPairingRollsBackTheCode) {
  QB_REQUIRE_PROGRAM("sqlite3");
  auto code = reg().NewPairCodeFor("");
  ASSERT_TRUE(code);
  Sql("CREATE TRIGGER refuse BEFORE INSERT ON devices BEGIN SELECT RAISE(ABORT, 'refusé'); END;");
  auto paired = reg().Pair(code->code, "Pixel");
  ASSERT_FALSE(paired);
  EXPECT_FALSE(base::Is(paired.error(), ErrBadPairCode()));
  EXPECT_NE(paired.error().text().find("refusé"), std::string::npos) << paired.error().text();
  EXPECT_EQ(Sql("SELECT count(*) FROM pair_codes WHERE used_at IS NULL"), "1");

  Sql("DROP TRIGGER refuse");
  EXPECT_TRUE(reg().Pair(code->code, "Pixel"));
}

// Two tasks of the agent share one connection; a command process has its own.
TEST_F(RegistryTest, OnlyOneOfTwoSimultaneousPairingsWithOneCode) {
  auto other = OpenDevices(Path(), &clock_);
  ASSERT_TRUE(other) << other.error().text();
  other->SetTokenKey(kTestTokenKey);
  for (int round = 0; round < 20; ++round) {
    auto code = reg().NewPairCodeFor("");
    ASSERT_TRUE(code);
    std::atomic<int> ok{0}, bad{0};
    auto attempt = [&](const Devices* registry) {
      auto r = registry->Pair(code->code, "Pixel");
      if (r) {
        ++ok;
      } else if (base::Is(r.error(), ErrBadPairCode())) {
        ++bad;
      } else {
        ADD_FAILURE() << r.error().text();
      }
    };
    const Devices* second = round % 2 ? &reg() : &*other;
    std::thread t1(attempt, &reg()), t2(attempt, second);
    t1.join();
    t2.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(bad.load(), 1);
  }
  auto list = reg().List();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 20u);
}

// The keys were restored on a new computer: its registry is empty but the phones'
// tokens still prove them.
TEST_F(RegistryTest, MissingRowIsRegisteredAgainWhereTheBackupSays) {
  Paired a = Add("Pixel");
  Paired b = Add("iPhone");
  Paired c = Add("Tablette");

  base::TempDir other;
  auto fresh = OpenDevices(other.Join("devices.db"), &clock_);
  ASSERT_TRUE(fresh) << fresh.error().text();
  fresh->SetTokenKey(kTestTokenKey);
  config::Config cfg;
  cfg.agent_id = "agent";
  cfg.profiles.push_back(config::Profile{.id = "profil-b", .name = "Bob"});
  cfg.restored_devices = {{a.device.ID, "profil-b"}, {b.device.ID, "profil-b"}};
  fresh->UseRestoreSettingsOf(cfg);

  clock_.Advance(seconds(100));
  auto ra = fresh->Authenticate(a.token);
  ASSERT_TRUE(ra) << ra.error().text();
  EXPECT_EQ(ra->ID, a.device.ID);
  EXPECT_EQ(ra->Name, kRestoredDeviceName);
  EXPECT_EQ(ra->ProfileID, "profil-b");
  EXPECT_EQ(ra->Folder, kRestoredDeviceName);
  EXPECT_TRUE(ra->CreatedAt.Equal(base::Time::Unix(clock_.Now().Unix())));
  EXPECT_FALSE(ra->Revoked || ra->Resend || ra->CanView || ra->Claimed);

  auto rb = fresh->Authenticate(b.token);
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->Folder, std::string(kRestoredDeviceName) + " (2)");
  auto rc = fresh->Authenticate(c.token);
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->ProfileID, kUnassignedProfile);
  EXPECT_EQ(rc->Folder, kRestoredDeviceName);

  // The second call finds the row.
  auto again = fresh->Authenticate(a.token);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *ra);
  auto list = fresh->List();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 3u);
}

TEST_F(RegistryTest, MissingRowGoesToTheMainProfileWhenItIsTheOnlyOne) {
  Paired a = Add("Pixel");
  base::TempDir other;
  auto fresh = OpenDevices(other.Join("devices.db"), &clock_);
  ASSERT_TRUE(fresh);
  fresh->SetTokenKey(kTestTokenKey);
  config::Config cfg;
  cfg.agent_id = "agent";
  cfg.restored_devices = {{a.device.ID, "profil-b"}};  // stale: that profile is gone
  fresh->UseRestoreSettingsOf(cfg);
  auto r = fresh->Authenticate(a.token);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->ProfileID, "");
  EXPECT_EQ(r->Name, kRestoredDeviceName);
}

TEST_F(RegistryTest, LastSeenIsWrittenAtMostOncePerMinute) {
  QB_REQUIRE_PROGRAM("sqlite3");
  Paired a = Add("Pixel");
  const int64_t paired_at = a.device.LastSeen.Unix();
  auto stored = [&] { return Sql("SELECT last_seen FROM devices"); };
  // The fixture moved the clock one second past the pairing.
  clock_.Advance(seconds(29));
  auto r = reg().Authenticate(a.token);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->LastSeen.Unix(), paired_at);
  EXPECT_EQ(stored(), std::to_string(paired_at));
  clock_.Advance(seconds(30));  // exactly 60 s: not more than a minute
  r = reg().Authenticate(a.token);
  ASSERT_TRUE(r);
  EXPECT_EQ(stored(), std::to_string(paired_at));
  clock_.Advance(seconds(1));
  r = reg().Authenticate(a.token);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->LastSeen.Unix(), paired_at + 61);
  EXPECT_EQ(stored(), std::to_string(paired_at + 61));
  EXPECT_EQ(*r, *reg().Get(a.device.ID));
}

}  // namespace
}  // namespace lan
