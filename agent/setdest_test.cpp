// Folders of profiles: item database paths, folder comparison, setDestination and the
// set-dest command run as the built program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/host/hostpath.h"
#include "agent/routing.h"
#include "agent/testprog_test.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "i18n/i18n.h"
#include "ingest/errors.h"
#include "testutil/testutil.h"

namespace agent {
namespace {

using testing::runProgram;

// Each case is checked three ways: the default follows the platform, while the forced exact and
// forced folded comparisons run on every system. This way the case folding of accented letters is
// tested even off Windows.
TEST(SamePathTest, CleanedAndCaseOnlyWhereTheFileSystemIgnoresIt) {
  const std::tuple<std::string, std::string, bool, bool> cases[] = {
      // a, b, same on this system, same ignoring case
      {"/srv/photos", "/srv/photos/", true, true},
      {"/srv/./photos", "/srv/photos", true, true},
      {"/srv//photos/x/..", "/srv/photos", true, true},
      {"/srv/Photos", "/srv/photos", false, true},
      {"/srv/ÉTÉ", "/srv/été", false, true},
      {"/srv/photos", "/srv/photos2", false, false},
      {"/srv/photos", "srv/photos", false, false},
  };
  for (const auto& [a, b, same, folded] : cases) {
    // Windows's file systems ignore case.
    EXPECT_EQ(samePath(a, b), testutil::kWindows ? folded : same) << a << " " << b;
    EXPECT_EQ(samePath(a, b, false), same) << a << " " << b;
    EXPECT_EQ(samePath(a, b, true), folded) << a << " " << b;
  }
  // Either separator on Windows: a folder from a dialog and the same one typed.
  EXPECT_EQ(samePath("C:\\Users\\Ana\\Photos", "c:/users/ana/photos/"), testutil::kWindows);
}

// A temporary state folder "etat" with a saved configuration holding Alice and Bob besides the
// main profile. cfg is the in-memory copy passed to setDestination, and saved() rereads the file,
// so tests can check what actually reached disk.
struct SetDestFixture {
  base::TempDir dir;
  platform::Paths paths = *platform::Resolve(dir.Join("etat"));
  config::Config cfg;
  config::Profile alice, bob;

  SetDestFixture() {
    EXPECT_TRUE(paths.MkdirAll());
    cfg = *config::LoadOrCreate(paths.config);
    alice = *cfg.AddProfile("Alice", "", "");
    bob = *cfg.AddProfile("Bob", "", "");
    EXPECT_TRUE(config::Save(paths.config, cfg));
  }
  std::string folder(std::string_view name) const { return dir.Join(name); }
  config::Config saved() const { return *config::Load(paths.config); }
  // Returns "" when no owner can be read, so an unmarked folder compares equal to an empty id.
  std::string markerOf(std::string_view folder) const {
    auto owner = ingest::MarkerOwner(folder);
    return owner ? *owner : "";
  }
};

TEST(ItemsDBPathTest, MainProfileAndOthers) {
  SetDestFixture f;
  // Both the empty reference and the agent's own id resolve to the main database; a named profile
  // gets its own file under "profils".
  EXPECT_EQ(itemsDBPath(f.paths, "", f.cfg), f.paths.state + "/agent.db");
  EXPECT_EQ(itemsDBPath(f.paths, f.cfg.agent_id, f.cfg), f.paths.state + "/agent.db");
  EXPECT_EQ(itemsDBPath(f.paths, f.alice.id, f.cfg),
            f.paths.state + "/profils/" + f.alice.id + ".db");
}

// The reference "alice" in lower case still resolves to the profile named Alice. The result is
// checked in the returned destination, in the marker, in the saved file and in the in-memory
// configuration.
TEST(SetDestinationTest, GivesTheFolderAndSaves) {
  SetDestFixture f;
  auto d = setDestination(f.paths, f.cfg, false, "alice", f.folder("a"));
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->Root, f.folder("a"));
  EXPECT_EQ(d->AgentID, f.alice.id);
  EXPECT_EQ(f.markerOf(f.folder("a")), f.alice.id);
  EXPECT_EQ(f.saved().Profile(f.alice.id)->dest_dir, f.folder("a"));
  EXPECT_EQ(f.cfg.Profile(f.alice.id)->dest_dir, f.folder("a"));

  // Again on its own folder: the marker stays as it was.
  auto before = ingest::Destination{f.folder("a"), f.alice.id}.readMarker();
  ASSERT_TRUE(before);
  // The same folder written with a trailing "/" is still the profile's own folder: it is no
  // conflict, and the unchanged CreatedAt shows that the existing marker was kept.
  auto again = setDestination(f.paths, f.cfg, false, f.alice.id, f.folder("a/"));
  ASSERT_TRUE(again) << again.error().text();
  auto after = ingest::Destination{f.folder("a"), f.alice.id}.readMarker();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->CreatedAt, before->CreatedAt);

  // The main profile by the empty reference.
  auto main = setDestination(f.paths, f.cfg, false, "", f.folder("m"));
  ASSERT_TRUE(main) << main.error().text();
  EXPECT_EQ(f.saved().dest_dir, f.folder("m"));
  EXPECT_EQ(f.markerOf(f.folder("m")), f.cfg.agent_id);
}

// The refusal comes from the configuration alone. Bob gets nothing saved, and Alice's marker is
// untouched, so the check runs before any marking. Forcing then clears Alice's folder, gives it to
// Bob and rewrites the marker.
TEST(SetDestinationTest, AnotherProfilesFolder) {
  SetDestFixture f;
  ASSERT_TRUE(setDestination(f.paths, f.cfg, false, "Alice", f.folder("a")));

  auto refused = setDestination(f.paths, f.cfg, false, "Bob", f.folder("a"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ingest::ErrDestinationInUse()));
  EXPECT_EQ(refused.error().text(),
            "ingest: destination déjà utilisée par un autre agent : c'est le dossier du profil "
            "« Alice »");
  EXPECT_EQ(f.saved().Profile("Bob")->dest_dir, "");
  EXPECT_EQ(f.markerOf(f.folder("a")), f.alice.id);

  auto forced = setDestination(f.paths, f.cfg, true, "Bob", f.folder("a"));
  ASSERT_TRUE(forced) << forced.error().text();
  config::Config s = f.saved();
  EXPECT_EQ(s.Profile("Alice")->dest_dir, "");
  EXPECT_EQ(s.Profile("Bob")->dest_dir, f.folder("a"));
  EXPECT_EQ(f.markerOf(f.folder("a")), f.bob.id);
}

// On Windows "Photos" and "photos" are one folder, so Bob is refused unless forced, and forcing
// takes the folder from Alice.
TEST(SetDestinationTest, FoldersThatDifferInCaseAreDifferentFolders) {
  SetDestFixture f;
  ASSERT_TRUE(setDestination(f.paths, f.cfg, false, "Alice", f.folder("Photos")));
  if (testutil::kWindows) {
    // Windows ignores case: it is Alice's folder, refused to Bob unless forced.
    auto d = setDestination(f.paths, f.cfg, false, "Bob", f.folder("photos"));
    ASSERT_FALSE(d);
    EXPECT_TRUE(base::Is(d.error(), ingest::ErrDestinationInUse())) << d.error().text();
    EXPECT_EQ(f.saved().Profile("Bob")->dest_dir, "");
    ASSERT_TRUE(setDestination(f.paths, f.cfg, true, "Bob", f.folder("photos")));
    EXPECT_EQ(f.saved().Profile("Alice")->dest_dir, "");
    EXPECT_EQ(f.markerOf(f.folder("Photos")), f.bob.id);
    return;
  }
  // Not Alice's folder on this system: neither refused nor taken from her, even forced.
  for (bool force : {false, true}) {
    auto d = setDestination(f.paths, f.cfg, force, "Bob", f.folder("photos"));
    ASSERT_TRUE(d) << d.error().text();
    config::Config s = f.saved();
    EXPECT_EQ(s.Profile("Alice")->dest_dir, f.folder("Photos"));
    EXPECT_EQ(s.Profile("Bob")->dest_dir, f.folder("photos"));
  }
  EXPECT_EQ(f.markerOf(f.folder("Photos")), f.alice.id);
  EXPECT_EQ(f.markerOf(f.folder("photos")), f.bob.id);
}

// A marker for Alice with no configured folder gives the disk message with both names. A marker
// for an id that no profile has gives the general message, which carries that id and the --force
// hint. Forcing makes the main profile take the folder over.
TEST(SetDestinationTest, MarkedFolders) {
  SetDestFixture f;
  // A disk Alice used before: marked for her, no longer in the configuration.
  ASSERT_TRUE(ingest::InitDestination(f.folder("disque"), f.alice.id, false));
  auto disk = setDestination(f.paths, f.cfg, false, "Bob", f.folder("disque"));
  ASSERT_FALSE(disk);
  EXPECT_TRUE(base::Is(disk.error(), ingest::ErrDestinationInUse()));
  EXPECT_EQ(disk.error().text(),
            "ingest: destination déjà utilisée par un autre agent : c'est le disque du profil "
            "« Alice » (--force pour l'utiliser pour « Bob »)");

  // Another agent's folder.
  const std::string other = "7d0c51e2-95a4-4c2b-8d6f-0a1b2c3d4e5f";
  ASSERT_TRUE(ingest::InitDestination(f.folder("autre"), other, false));
  auto foreign = setDestination(f.paths, f.cfg, false, "", f.folder("autre"));
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(base::Is(foreign.error(), ingest::ErrDestinationInUse()));
  EXPECT_EQ(foreign.error().text(), "ingest: destination déjà utilisée par un autre agent (" +
                                        other +
                                        ").\nRelancer avec --force pour que cet agent la reprenne");
  EXPECT_EQ(f.saved().dest_dir, "");
  EXPECT_EQ(f.markerOf(f.folder("autre")), other);

  auto taken = setDestination(f.paths, f.cfg, true, "", f.folder("autre"));
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_EQ(f.markerOf(f.folder("autre")), f.cfg.agent_id);
  EXPECT_EQ(f.saved().dest_dir, f.folder("autre"));
}

// An unknown profile fails before the folder is created. A folder whose parent doesn't exist is
// refused, and the main profile's folder stays empty.
TEST(SetDestinationTest, UnknownProfileAndMissingParent) {
  SetDestFixture f;
  auto unknown = setDestination(f.paths, f.cfg, false, "Carole", f.folder("c"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), config::ErrUnknownProfile()));
  EXPECT_FALSE(base::Stat(f.folder("c")));

  auto orphan = setDestination(f.paths, f.cfg, false, "", f.folder("absent/photos"));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(f.saved().dest_dir, "");
}

// ---- set-dest through the program -------------------------------------------------

std::string jq(const std::string& filter, const std::string& file) {
  // Runs jq with raw output on a file and returns its trimmed output; a non-zero exit fails the
  // test.
  auto r = testutil::Run({"jq", "-r", filter, file});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return std::string(base::TrimSpace(r.out));
}

std::string modeOf(const std::string& path) {
  // Prints the octal permission bits through stat -c; called only off Windows.
  auto r = testutil::Run({"stat", "-c", "%a", path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return std::string(base::TrimSpace(r.out));
}

// A first run on a state folder that doesn't exist yet. The output has no profile line, the new
// agent id has 36 characters, and it is both saved and written into the destination's marker. Off
// Windows, the state folder, configuration, destination and marker get modes 700, 600, 750 and
// 600.
TEST(SetDestCommandTest, FreshStateFolder) {
  QB_REQUIRE_PROGRAM("jq");
  base::TempDir dir;
  std::string state = dir.Join("etat"), dest = dir.Join("Images");
  auto r = runProgram({"set-dest", "--state-dir", state, dest});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The layout is written the system's way, whatever separators the folder came with.
  EXPECT_EQ(r.out, "Destination : " + dest + "\nLes photos seront rangées dans " +
                       hostPath(dest + "/Fernhollow/<dossier>/AAAA/AAAA-MM-JJ") +
                       " (dossier d'origine, puis date)\n"
                       "Si l'agent tourne au premier plan (quillbrook run), le relancer pour en "
                       "tenir compte.\n");

  std::string json = state + "/agent.json";
  std::string id = jq(".agent_id", json);
  EXPECT_EQ(id.size(), 36u) << id;
  EXPECT_EQ(jq(".dest_dir", json), dest);
  EXPECT_EQ(jq(".agent_id", dest + "/.quillbrook-volume"), id);
  if (!testutil::kWindows) {
    EXPECT_EQ(modeOf(state), "700");
    EXPECT_EQ(modeOf(json), "600");
    EXPECT_EQ(modeOf(dest), "750");
    EXPECT_EQ(modeOf(dest + "/.quillbrook-volume"), "600");
  }

  // The same folder again keeps the agent and its marker.
  std::string created = jq(".created_at", dest + "/.quillbrook-volume");
  // The single-dash "-state-dir=" form is accepted too, and a second run keeps the same agent id
  // and marker date.
  auto again = runProgram({"set-dest", "-state-dir=" + state, dest});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(jq(".agent_id", json), id);
  EXPECT_EQ(jq(".created_at", dest + "/.quillbrook-volume"), created);
}

// Runs the program on the fixture's state folder: first a profile's output and saved folder, then
// a refusal that must leave the configuration file byte for byte unchanged, then a forced
// take-over, then an unknown profile.
TEST(SetDestCommandTest, ProfilesAndRefusals) {
  QB_REQUIRE_PROGRAM("jq");
  SetDestFixture f;
  const std::string state = f.paths.state;
  auto a = runProgram({"set-dest", "--profile", "alice", "--state-dir", state, f.folder("a")});
  ASSERT_EQ(a.exit_code, 0) << a.err;
  EXPECT_TRUE(a.out.starts_with("Profil : Alice\nDestination : " + f.folder("a") + "\n")) << a.out;
  std::string json = state + "/agent.json";
  // The "// \"\"" fallback makes jq print an empty string when Alice's folder is missing or null,
  // as it is after the forced take-over.
  std::string filter = ".profiles[] | select(.name==\"Alice\") | .dest_dir // \"\"";
  EXPECT_EQ(jq(filter, json), f.folder("a"));

  // Bob on Alice's folder: refused, nothing changed.
  std::string before = *base::ReadFile(json, 1 << 20);
  auto b = runProgram({"set-dest", "--state-dir", state, "--profile", "Bob", f.folder("a")});
  EXPECT_EQ(b.exit_code, 1);
  EXPECT_EQ(b.out, "");
  // The program name prefixes the error, and the refusal writes nothing to standard output.
  EXPECT_EQ(b.err,
            "quillbrook set-dest : ingest: destination déjà utilisée par un autre agent : c'est "
            "le dossier du profil « Alice »\n");
  EXPECT_EQ(*base::ReadFile(json, 1 << 20), before);

  auto forced =
      runProgram({"set-dest", "--force", "--state-dir", state, "--profile", "Bob", f.folder("a")});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(jq(filter, json), "");
  EXPECT_EQ(jq(".profiles[] | select(.name==\"Bob\") | .dest_dir", json), f.folder("a"));
  EXPECT_EQ(jq(".agent_id", f.folder("a") + "/.quillbrook-volume"), f.bob.id);

  auto unknown = runProgram({"set-dest", "--state-dir", state, "--profile", "Zoé", f.folder("z")});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "quillbrook set-dest : config: profil inconnu : \"Zoé\"\n");
}

// No path, two paths, an unknown flag and -h each exit with 2. Each prints the usage heading and
// the --force description on standard error, and none of them writes agent.json.
TEST(SetDestCommandTest, WrongArgumentCounts) {
  base::TempDir dir;
  const std::string heading =
      "Usage : quillbrook set-dest [--force] [--profile P] [--state-dir DIR] <chemin>\n";
  const std::vector<std::string> cases[] = {
      {"set-dest", "--state-dir", dir.path()},
      {"set-dest", "--state-dir", dir.path(), "a", "b"},
      {"set-dest", "--nope", "a"},
      {"set-dest", "-h"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(base::JoinStrings(args, " "));
    auto r = runProgram(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(heading), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  -force\n    \treprendre une destination marquée par un autre agent\n"),
              std::string::npos)
        << r.err;
  }
  // Nothing was written.
  EXPECT_FALSE(base::Stat(dir.Join("agent.json")));
}

}  // namespace
}  // namespace agent
