// The routing table over real stores in a temporary state folder.
#include "agent/routing.h"

#include <gtest/gtest.h>

#include "age/age.h"
#include "base/file.h"
#include "gallery/gallery.h"
#include "i18n/i18n.h"
#include "ingest/store.h"
#include "ingest/worker.h"
#include "lan/devices.h"
#include "lan/errors.h"
#include "testutil/testutil.h"

namespace agent {
namespace {

struct RoutingFixture {
  base::TempDir dir;
  platform::Paths paths = *platform::Resolve(dir.Join("etat"));
  config::Config cfg;
  config::Profile alice, bob, carole;
  std::shared_ptr<const age::Identity> identity =
      std::make_shared<const age::X25519Identity>(age::X25519Identity::Generate());
  std::shared_ptr<base::StringWriter> logs = std::make_shared<base::StringWriter>();
  logging::Logger log{logging::Text(logs, logging::Level::kDebug)};

  // The main profile and Alice have folders, Bob has none, Carole's is being moved.
  RoutingFixture() {
    EXPECT_TRUE(paths.MkdirAll());
    cfg = *config::LoadOrCreate(paths.config);
    alice = *cfg.AddProfile("Alice", "", "");
    bob = *cfg.AddProfile("Bob", "", "");
    carole = *cfg.AddProfile("Carole", "", "");
    for (auto [ref, folder] : {std::pair{"", "principal"}, {"Alice", "alice"}, {"Carole", "c"}}) {
      EXPECT_TRUE(setDestination(paths, cfg, false, ref, dir.Join(folder)));
    }
  }
  base::Result<std::unique_ptr<profileStores>> open(
      std::optional<ingest::Destination> mainDest = std::nullopt) {
    return openProfileStores(paths, mainDest, log, cfg, identity, {carole.id});
  }
};

lan::Device device(std::string profile) {
  lan::Device d;
  d.ID = "3f6c2d0e-8a4b-4c1d-9e2f-5a6b7c8d9e0f";
  d.ProfileID = std::move(profile);
  return d;
}

TEST(RoutingTest, EachDeviceToItsProfilesStore) {
  RoutingFixture f;
  auto t = f.open();
  ASSERT_TRUE(t) << t.error().text();
  profileStores& r = **t;
  EXPECT_EQ(r.mainID, f.cfg.agent_id);
  EXPECT_EQ(r.byID.size(), 2u);
  EXPECT_EQ(r.names, (std::map<std::string, std::string, std::less<>>{{f.bob.id, "Bob"}}));
  EXPECT_EQ(r.moving, (std::map<std::string, std::string, std::less<>>{{f.carole.id, "Carole"}}));

  struct Case {
    std::string profile;
    std::string owner;  // "" when routing must fail
    std::string folder;
  };
  const Case cases[] = {
      {"", f.cfg.agent_id, "principal"},  // the main profile, as the registry stores it
      {f.cfg.agent_id, f.cfg.agent_id, "principal"},
      {f.alice.id, f.alice.id, "alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    auto got = r.route(device(c.profile));
    ASSERT_TRUE(got) << got.error().text();
    const profileStore& ps = *r.byID.at(c.owner);
    EXPECT_EQ(got->store, ps.store.get());
    EXPECT_EQ(got->worker, ps.worker.get());
    EXPECT_EQ(got->store->config().DBPath, itemsDBPath(f.paths, c.owner, f.cfg));
    EXPECT_EQ(got->store->config().Dest->Root, f.dir.Join(c.folder));
    EXPECT_EQ(got->store->config().Dest->AgentID, c.owner);
  }
  EXPECT_FALSE(r.busy());

  // The databases are real SQLite files where the other commands look for them.
  for (std::string db :
       {f.paths.state + "/agent.db", f.paths.state + "/profils/" + f.alice.id + ".db"}) {
    QB_REQUIRE_PROGRAM("sqlite3");
    auto q = testutil::Run({"sqlite3", db, "PRAGMA user_version;"});
    EXPECT_EQ(q.exit_code, 0) << db << q.err;
    EXPECT_NE(q.out, "0\n") << db;
  }
  EXPECT_FALSE(base::Stat(f.paths.state + "/profils/" + f.bob.id + ".db"));
  EXPECT_FALSE(base::Stat(f.paths.state + "/profils/" + f.carole.id + ".db"));
}

TEST(RoutingTest, DevicesThatCannotBeRouted) {
  RoutingFixture f;
  auto t = f.open();
  ASSERT_TRUE(t) << t.error().text();
  profileStores& r = **t;

  // The placeholder is refused even though the main profile has a store.
  auto unassigned = r.route(device("unassigned"));
  ASSERT_FALSE(unassigned);
  EXPECT_TRUE(base::Is(unassigned.error(), lan::ErrUnassigned()));

  auto noFolder = r.route(device(f.bob.id));
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(noFolder.error().text(), "le profil Bob n'a pas encore de dossier des photos");

  auto moving = r.route(device(f.carole.id));
  ASSERT_FALSE(moving);
  EXPECT_TRUE(base::Is(moving.error(), errMoveInProgress()));

  auto unknown = r.route(device("9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), lan::ErrUnassigned()));
}

TEST(RoutingTest, GalleryOfEachProfile) {
  RoutingFixture f;
  auto t = f.open();
  ASSERT_TRUE(t) << t.error().text();
  profileStores& r = **t;

  auto lib = r.gallery(device(""));
  ASSERT_TRUE(lib) << lib.error().text();
  EXPECT_EQ((*lib)->Root(), f.dir.Join("principal/Fernhollow"));
  EXPECT_EQ((*lib)->Cache(), f.paths.state + "/miniatures/" + f.cfg.agent_id);
  // Made once, then the same library...
  EXPECT_EQ(r.gallery(device(f.cfg.agent_id))->get(), lib->get());
  // ...until the photos folder under the destination changes.
  ASSERT_TRUE(base::MkdirAll(f.dir.Join("principal/QuillBrook"), 0750));
  auto moved = r.gallery(device(""));
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->get(), lib->get());
  EXPECT_EQ((*moved)->Root(), f.dir.Join("principal/QuillBrook"));

  EXPECT_EQ((*r.gallery(device(f.alice.id)))->Root(), f.dir.Join("alice/Fernhollow"));

  for (std::string profile : {f.bob.id, std::string("unassigned"), std::string("inconnu")}) {
    auto none = r.gallery(device(profile));
    ASSERT_FALSE(none) << profile;
    EXPECT_TRUE(base::Is(none.error(), lan::ErrUnassigned())) << profile;
  }
  auto moving = r.gallery(device(f.carole.id));
  ASSERT_FALSE(moving);
  EXPECT_TRUE(base::Is(moving.error(), errMoveInProgress()));

  // A disk that went away: still routed (the store refuses items itself), no gallery.
  ASSERT_TRUE(base::Remove(f.dir.Join("alice/.quillbrook-volume")));
  EXPECT_TRUE(r.route(device(f.alice.id)));
  auto gone = r.gallery(device(f.alice.id));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "dossier des photos indisponible (disque débranché ?)");
}

TEST(RoutingTest, DestinationsAtStart) {
  RoutingFixture f;
  // Alice's disk is unplugged: a warning, and her store opens all the same.
  ASSERT_TRUE(base::RemoveAll(f.dir.Join("alice")));
  // The main destination the run loop opened replaces the configured folder.
  ASSERT_TRUE(base::MkdirAll(f.dir.Join("defaut"), 0750));
  auto mainDest = ingest::InitDestination(f.dir.Join("defaut"), f.cfg.agent_id, false);
  ASSERT_TRUE(mainDest);
  // Unavailable too, but the run loop has reported that already.
  ASSERT_TRUE(base::Remove(f.dir.Join("defaut/.quillbrook-volume")));
  f.cfg.dest_dir.clear();
  auto t = f.open(*mainDest);
  ASSERT_TRUE(t) << t.error().text();
  auto main = (*t)->route(device(""));
  ASSERT_TRUE(main);
  EXPECT_EQ(main->store->config().Dest->Root, f.dir.Join("defaut"));
  EXPECT_TRUE((*t)->route(device(f.alice.id)));

  const std::string& logs = f.logs->str();
  EXPECT_NE(logs.find("destination indisponible pour l'instant"), std::string::npos) << logs;
  EXPECT_NE(logs.find("profil=Alice"), std::string::npos) << logs;
  // One record only: the run loop reports the main destination itself.
  const std::string msg = "msg=\"destination indisponible pour l'instant\"";
  EXPECT_NE(logs.find(msg), std::string::npos) << logs;
  EXPECT_EQ(logs.find(msg), logs.rfind(msg)) << logs;
}

TEST(RoutingTest, MainProfileWithoutFolder) {
  RoutingFixture f;
  f.cfg.dest_dir.clear();
  auto t = f.open();
  ASSERT_TRUE(t) << t.error().text();
  auto r = (*t)->route(device(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "le profil Principal n'a pas encore de dossier des photos");
  EXPECT_TRUE(base::Is((*t)->gallery(device("")).error(), lan::ErrUnassigned()));
}

TEST(RoutingTest, AStoreThatCannotOpenStopsTheStart) {
  RoutingFixture f;
  // Alice's item database path is taken by a folder.
  ASSERT_TRUE(base::MkdirAll(itemsDBPath(f.paths, f.alice.id, f.cfg), 0700));
  auto t = f.open();
  ASSERT_FALSE(t);
  EXPECT_TRUE(i18n::AsMsg(t.error()) != nullptr);
  EXPECT_TRUE(t.error().text().starts_with("profil Alice : ")) << t.error().text();
}

}  // namespace
}  // namespace agent
