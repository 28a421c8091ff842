// What the run prepares: listen addresses, the loopback rule, the identity and keys
// with the restore hint, and the main destination.
#include "agent/runagent.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "agent/logrecorder_test.h"
#include "base/file.h"
#include "config/keys.h"
#include "crypto/keys.h"
#include "i18n/i18n.h"
#include "ingest/destination.h"
#include "secrets/store.h"
#include "testutil/testutil.h"

namespace agent {
namespace {

using testing::recorder;

// Each host is checked two ways at once: how it is written into the listen address and whether it
// counts as loopback only; the empty host gives ":47820" and is not loopback.
TEST(ListenAddressTest, HostsAndTheLoopbackRule) {
  const struct {
    std::string host;
    std::string addr;
    bool loopback;
  } cases[] = {
      {"", ":47820", false},
      {"127.0.0.1", "127.0.0.1:47820", true},
      {"127.8.9.10", "127.8.9.10:47820", true},
      {"::1", "[::1]:47820", true},
      {"::ffff:127.0.0.1", "[::ffff:127.0.0.1]:47820", true},
      {"localhost", "localhost:47820", true},
      {"LOCALHOST", "LOCALHOST:47820", false},
      {"0.0.0.0", "0.0.0.0:47820", false},
      {"::", "[::]:47820", false},
      {"192.168.1.20", "192.168.1.20:47820", false},
      {"fe80::1", "[fe80::1]:47820", false},
      {"nas.local", "nas.local:47820", false},
      {"128.0.0.1", "128.0.0.1:47820", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listenAddress(c.host, 47820), c.addr) << c.host;
    EXPECT_EQ(loopbackOnly(c.host), c.loopback) << c.host;
  }
}

TEST(KeysHintTest, OnlyForKeysOfAnotherAgent) {
  // The error is wrapped first, so the test shows that the hint still finds ErrOtherAgentKeys
  // beneath a wrapping.
  base::Error other = base::Errorf("%w (a, configuration : b)", config::ErrOtherAgentKeys());
  base::Error hinted = keysHint(other);
  EXPECT_TRUE(base::Is(hinted, config::ErrOtherAgentKeys()));
  // The French text is the original message followed by the hint, with the program name filled in
  // as "quillbrook".
  EXPECT_EQ(i18n::Localize("fr", hinted),
            other.text() + " ; restaurer la bonne clé avec « quillbrook import-key »");
  base::Error plain = base::New("autre");
  // Any other error comes back equal to the one passed in.
  EXPECT_EQ(keysHint(plain), plain);
}

// Each instance is its own temporary folder with the state under "etat", so two instances are two
// separate agents.
struct Folders {
  base::TempDir dir;
  platform::Paths paths = *platform::Resolve(dir.Join("etat"));
};

TEST(PrepareAgentTest, FirstStartThenTheSameIdentity) {
  Folders f;
  auto first = prepareAgent(f.paths);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_FALSE(first->cfg.agent_id.empty());
  // The key set and the configuration must agree on the agent identifier.
  EXPECT_EQ(first->keys->AgentID(), first->cfg.agent_id);
  // The public halves are saved for the phones' pairing and the status.
  auto saved = config::Load(f.paths.config);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->agent_id, first->cfg.agent_id);
  ASSERT_TRUE(saved->public_keys);
  EXPECT_EQ(saved->public_keys->spki_sha256, first->keys->SPKISHA256());
  EXPECT_EQ(saved->public_keys->age_recipient, first->keys->Recipient());

  // A second start in the same folders must reuse the identity and keys, not make new ones.
  auto again = prepareAgent(f.paths);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->cfg.agent_id, first->cfg.agent_id);
  EXPECT_EQ(again->keys->SPKISHA256(), first->keys->SPKISHA256());
}

TEST(PrepareAgentTest, KeysOfAnotherAgentStopTheStartWithTheHint) {
  Folders a, b;
  ASSERT_TRUE(prepareAgent(a.paths));
  ASSERT_TRUE(prepareAgent(b.paths));
  // b's key file replaced by a's.
  auto keys = secrets::Default(a.paths)->Load();
  ASSERT_TRUE(keys);
  ASSERT_TRUE(secrets::Default(b.paths)->Save(*keys));
  auto r = prepareAgent(b.paths);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), config::ErrOtherAgentKeys()));
  EXPECT_NE(i18n::Localize("fr", r.error()).find("« quillbrook import-key »"), std::string::npos)
      << r.error().text();
}

struct DestFixture {
  Folders f;
  config::Config cfg;
  recorder rec;
  // Each fixture has fresh state folders, a newly created configuration and a recorder for
  // counting log records.
  DestFixture() {
    EXPECT_TRUE(f.paths.MkdirAll());
    cfg = *config::LoadOrCreate(f.paths.config);
  }
};

TEST(OpenDestinationTest, TheConfiguredFolderEvenWhenUnavailable) {
  DestFixture t;
  std::string photos = t.f.dir.Join("photos");
  ASSERT_TRUE(ingest::InitDestination(photos, t.cfg.agent_id, false));
  t.cfg.dest_dir = photos;
  auto d = openDestination(t.f.paths, t.cfg, t.rec.logger());
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_TRUE(d->has_value());
  EXPECT_EQ((*d)->Root, photos);
  EXPECT_EQ((*d)->AgentID, t.cfg.agent_id);
  // A marked, present folder logs nothing at all.
  EXPECT_EQ(t.rec.records().size(), 0u) << t.rec.text();

  // Unplugged: still the destination, with a warning; the agent starts anyway.
  t.cfg.dest_dir = t.f.dir.Join("unplugged");
  d = openDestination(t.f.paths, t.cfg, t.rec.logger());
  ASSERT_TRUE(d && d->has_value());
  EXPECT_EQ((*d)->Root, t.cfg.dest_dir);
  auto warned = t.rec.with("destination indisponible pour l'instant");
  // Exactly one warning: openDestination logs once per call and does not fail.
  ASSERT_EQ(warned.size(), 1u) << t.rec.text();
  EXPECT_EQ(warned[0].level, logging::Level::kWarn);
}

TEST(OpenDestinationTest, NoFolderAndNoOwner) {
  for (bool headless : {false, true}) {
    DestFixture t;
    if (headless) {
      // With QUILLBROOK_QNAP at "1" and QUILLBROOK_DOCKER unset, the test expects the console
      // message; with both unset, it expects the tray icon message.
      testutil::SetEnv("QUILLBROOK_QNAP", "1");
    } else {
      testutil::SetEnv("QUILLBROOK_QNAP", std::nullopt);
    }
    testutil::SetEnv("QUILLBROOK_DOCKER", std::nullopt);
    auto d = openDestination(t.f.paths, t.cfg, t.rec.logger());
    // Cleared right after the call, so later tests do not see it.
    testutil::SetEnv("QUILLBROOK_QNAP", std::nullopt);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_FALSE(d->has_value());
    const char* want =
        headless ? "pas encore de profil : le créer sur la console, https://<adresse du NAS>:47822"
                 : "pas encore d'utilisateur ni de dossier : « Créer mon profil » dans l'icône";
    EXPECT_EQ(t.rec.count(want), 1u) << t.rec.text();
  }
}

TEST(OpenDestinationTest, AnOwnerWithoutAUsablePicturesFolderStopsTheStart) {
  // No such account; an account whose home does not exist ("nobody", Linux's).
  std::vector<std::pair<std::string, std::string>> cases = {
      {"987654", "pas de destination ("},
  };
  if (testutil::kWindows)
    cases.emplace_back("S-1-5-21-1-2-3-987654", "pas de destination (");
  else
    cases.emplace_back("65534", "dossier Images par défaut inutilisable (");
  for (const auto& [sid, want] : cases) {
    DestFixture t;
    t.cfg.target_user_sid = sid;
    auto d = openDestination(t.f.paths, t.cfg, t.rec.logger());
    ASSERT_FALSE(d) << sid;
    std::string text = i18n::Localize("fr", d.error());
    EXPECT_EQ(text.rfind(want, 0), 0u) << text;
    EXPECT_NE(text.find("lancer « quillbrook set-dest <chemin> »"), std::string::npos) << text;
    // On failure nothing is saved: the configuration is changed only after InitDestination
    // succeeds.
    EXPECT_TRUE(config::Load(t.f.paths.config)->dest_dir.empty());
  }
}

}  // namespace
}  // namespace agent
