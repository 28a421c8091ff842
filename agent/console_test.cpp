// Remote console sessions: the password hash against the published PBKDF2 vectors and
// openssl, its stored form and check, SetConsolePassword on a real configuration, the
// folder chooser on a real tree with hostile names and planted links, and the session
// controller's limits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/consolectl.h"
#include "agent/consolepw.h"
#include "agent/folderchooser.h"
#include "agent/host/accounts.h"
#include "agent/routing.h"
#include "agent/scopedenv_test.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "ingest/destination.h"
#include "ingest/errors.h"
#include "platform/accounts.h"
#include "testutil/testutil.h"

namespace agent {
namespace {

using testing::ScopedEnv;

// ---- the password hash --------------------------------------------------------------

TEST(ConsolePasswordTest, Pbkdf2MatchesThePublishedVectorsAndOpenssl) {
  // RFC 7914, section 11.
  auto a = pbkdf2SHA256("passwd", "salt", 1, 64);
  // pbkdf2SHA256 returns the raw key bytes, which are hex-encoded for comparison.
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(base::HexEncode(*a),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  auto b = pbkdf2SHA256("Password", "NaCl", 80000, 64);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(base::HexEncode(*b),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");

  // The remaining cases need the openssl program.
  QB_REQUIRE_PROGRAM("openssl");
  struct vec {
    std::string pass, salt;
    int64_t iter;
    size_t len;
  };
  // Covers non-ASCII text, an empty password, an empty salt, and NUL bytes inside both; explicit
  // lengths keep the NULs in the std::string.
  const vec cases[] = {
      {"mot de passe été", "0123456789abcdef", 1000, 32},
      {"", "sel", 2, 16},
      {"sans sel", "", 3, 32},
      {std::string("nul\0au milieu", 13), std::string("\0\1\2\3", 4), 10, 48},
  };
  for (const vec& v : cases) {
    // Password and salt go to openssl as hex, so NUL bytes and spaces reach it intact.
    auto r = testutil::Run({"openssl", "kdf", "-keylen", std::to_string(v.len), "-kdfopt",
                            "digest:SHA256", "-kdfopt", "hexpass:" + base::HexEncode(v.pass),
                            "-kdfopt", "hexsalt:" + base::HexEncode(v.salt), "-kdfopt",
                            "iter:" + std::to_string(v.iter), "PBKDF2"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // openssl prints the key as colon-separated hex; the colons are removed and the letters
    // lowered to match HexEncode.
    std::string want = base::AsciiLower(base::ReplaceAll(base::Trim(r.out, "\n"), ":", ""));
    auto got = pbkdf2SHA256(v.pass, v.salt, v.iter, v.len);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(base::HexEncode(*got), want) << v.pass;
  }
}

// The stored form is four "$"-separated fields: method, iteration count, salt and key in unpadded
// base64; 22 characters hold a 16-byte salt and 43 hold a 32-byte key.
TEST(ConsolePasswordTest, StoredFormAndCheck) {
  auto h1 = hashConsolePassword("correct horse");
  auto h2 = hashConsolePassword("correct horse");
  ASSERT_TRUE(h1 && h2);
  EXPECT_NE(*h1, *h2) << "a new salt each time";
  for (const std::string& h : {*h1, *h2}) {
    std::vector<std::string> f = base::Split(h, "$");
    ASSERT_EQ(f.size(), 4u) << h;
    EXPECT_EQ(f[0], "pbkdf2-sha256");
    EXPECT_EQ(f[1], "600000");
    EXPECT_EQ(f[2].size(), 22u);
    EXPECT_EQ(f[3].size(), 43u);
    EXPECT_TRUE(checkConsolePassword(h, "correct horse"));
    EXPECT_FALSE(checkConsolePassword(h, "correct horsE"));
    EXPECT_FALSE(checkConsolePassword(h, ""));
  }

  // Other counts and sizes are checked as written: here made by openssl itself.
  QB_REQUIRE_PROGRAM("openssl");
  // A 16-byte key with 1000 iterations shows that the check uses the count and key size written in
  // the string, not the defaults.
  auto r = testutil::Run({"openssl", "kdf", "-keylen", "16", "-kdfopt", "digest:SHA256", "-kdfopt",
                          "pass:ancien", "-kdfopt", "hexsalt:01020304", "-kdfopt", "iter:1000",
                          "PBKDF2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string key = *base::HexDecode(base::ReplaceAll(base::Trim(r.out, "\n"), ":", ""));
  // Base64RawEncode writes no padding: these 4 bytes become 6 characters.
  const std::string salt = base::Base64RawEncode("\x01\x02\x03\x04");
  const std::string good = "pbkdf2-sha256$1000$" + salt + "$" + base::Base64RawEncode(key);
  EXPECT_TRUE(checkConsolePassword(good, "ancien"));
  EXPECT_FALSE(checkConsolePassword(good, "ancieN"));

  const std::string k = base::Base64RawEncode(key);
  // Rejected forms: an extra field, another digest, a count of 0, above 10000000, negative, in
  // exponent form or empty, padding on salt or key, a character outside base64, an empty or
  // missing key, and an empty string.
  const std::string bad[] = {
      good + "$x",
      "pbkdf2-sha512$1000$" + salt + "$" + k,
      "pbkdf2-sha256$0$" + salt + "$" + k,
      "pbkdf2-sha256$10000001$" + salt + "$" + k,
      "pbkdf2-sha256$-1000$" + salt + "$" + k,
      "pbkdf2-sha256$1e3$" + salt + "$" + k,
      "pbkdf2-sha256$$" + salt + "$" + k,
      "pbkdf2-sha256$1000$" + salt + "==$" + k,
      "pbkdf2-sha256$1000$" + salt + "$" + k + "==",
      "pbkdf2-sha256$1000$" + salt + "$" + k.substr(0, 5) + "*" + k.substr(6),
      "pbkdf2-sha256$1000$" + salt + "$",
      "pbkdf2-sha256$1000$" + salt,
      "",
  };
  for (const std::string& s : bad)
    EXPECT_FALSE(checkConsolePassword(s, "ancien")) << s;
}

// Fixture with a real state folder: the configuration is created, one profile added and saved;
// file() returns the raw JSON and saved() reloads it from disk.
struct configFixture {
  base::TempDir dir;
  platform::Paths paths = *platform::Resolve(dir.Join("etat"));
  config::Config cfg;
  config::Profile alice;

  configFixture() {
    EXPECT_TRUE(paths.MkdirAll());
    cfg = *config::LoadOrCreate(paths.config);
    alice = *cfg.AddProfile("Alice", "", "");
    EXPECT_TRUE(config::Save(paths.config, cfg));
  }
  std::string file() const { return *base::ReadFile(base::JoinPath(paths.config, "agent.json")); }
  config::Config saved() const { return *config::Load(paths.config); }
  // An empty profile selects the main profile.
  localController local(std::string profile = "") const {
    return localController(paths, true, nullptr, std::move(profile));
  }
};

// The minimum length is counted in characters: "abcdéfg" is 8 bytes but 7 characters, so it is
// refused and nothing is stored.
TEST(SetConsolePasswordTest, SetsReplacesAndClearsThePasswordOfItsProfile) {
  configFixture f;
  auto shortOne = f.local().SetConsolePassword("abcdéfg");
  ASSERT_FALSE(shortOne);
  EXPECT_EQ(shortOne.error().text(), "mot de passe trop court : au moins 8 caractères");
  EXPECT_EQ(f.saved().main_console_hash, "");

  // Eight letters of two bytes each.
  ASSERT_TRUE(f.local().SetConsolePassword("éèêëàâäç"));
  const std::string mainHash = f.saved().main_console_hash;
  EXPECT_TRUE(checkConsolePassword(mainHash, "éèêëàâäç"));
  EXPECT_NE(f.file().find("\"main_console_hash\""), std::string::npos);
  EXPECT_EQ(f.saved().Profile(f.alice.id)->console_hash, "");

  // The lower-case name finds the profile whose name is capitalised, and setting its password
  // leaves the main hash untouched.
  ASSERT_TRUE(f.local("alice").SetConsolePassword("mot de passe d'Alice"));
  const std::string aliceHash = f.saved().Profile(f.alice.id)->console_hash;
  EXPECT_TRUE(checkConsolePassword(aliceHash, "mot de passe d'Alice"));
  EXPECT_EQ(f.saved().main_console_hash, mainHash);
  EXPECT_NE(f.file().find("\"console_hash\""), std::string::npos);

  // The same password again yields a different hash, because a new salt is drawn each time.
  ASSERT_TRUE(f.local().SetConsolePassword("éèêëàâäç"));
  EXPECT_NE(f.saved().main_console_hash, mainHash) << "the same password, a new salt";

  // An empty password clears the main hash, removing its key from the file entirely, and leaves
  // the profile's hash alone.
  ASSERT_TRUE(f.local().SetConsolePassword(""));
  EXPECT_EQ(f.file().find("main_console_hash"), std::string::npos);
  EXPECT_EQ(f.saved().Profile(f.alice.id)->console_hash, aliceHash);

  // The passwords never appear in the file, nor in an error.
  EXPECT_EQ(f.file().find("mot de passe"), std::string::npos);
  // An unknown profile fails with ErrUnknownProfile, and the error text does not echo the
  // password.
  auto unknown = f.local("personne").SetConsolePassword("un secret assez long");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), config::ErrUnknownProfile()));
  EXPECT_EQ(unknown.error().text().find("secret"), std::string::npos);
}

// ---- the folder chooser -------------------------------------------------------------

// Two roots on a real tree, with a link inside one that points outside, and a folder
// outside both.
struct tree {
  // Both roots and the outside folder sit side by side in one temporary folder.
  base::TempDir dir;
  std::string a = dir.Join("racine-a"), b = dir.Join("racine-b"), outside = dir.Join("dehors");

  // The first root holds sorted-order traps (a capital, an accented name), hidden and system-style
  // folders, a file and a link going outside; the outside folder holds a link pointing back into
  // the first root.
  tree() {
    for (const char* d : {"racine-a/alpha", "racine-a/Beta", "racine-a/gamma", "racine-a/zoo",
                          "racine-a/été", "racine-a/.cache", "racine-a/@eaDir", "racine-a/#recycle",
                          "racine-a/alpha/sous", "racine-b", "dehors/secret"}) {
      EXPECT_TRUE(base::MkdirAll(dir.Join(d), 0755));
    }
    EXPECT_TRUE(base::WriteFile(dir.Join("racine-a/photo.jpg"), ""));
    // Links may not be creatable on Windows; tests that need them skip when links is false.
    links = testutil::Symlink(outside, dir.Join("racine-a/vers-dehors")) &&
            testutil::Symlink(dir.Join("racine-a/alpha"), dir.Join("dehors/vers-alpha"));
    if (!testutil::kWindows) {
      EXPECT_TRUE(links);
    }
  }
  // This initialiser runs before the constructor body, so the body's assignment is the value that
  // stays.
  bool links = false;
  std::vector<std::string> roots() const { return {a, b}; }
};

// within matches by whole path components: "racine-a-bis" is not under "racine-a", only under "/";
// a NUL byte matches nothing and leaves root empty.
TEST(FolderChooserTest, WithinAndResolveExisting) {
  tree t;
  if (!t.links) GTEST_SKIP() << "no symbolic link can be made here";
  const std::vector<std::string> roots = {t.a, "/"};
  const std::tuple<std::string, std::string, bool> cases[] = {
      {t.a, t.a, true},
      {t.a + "/alpha", t.a, true},
      {t.a + "-bis", "/", true},  // only under "/"
      {t.a + std::string("/x\0y", 4), "", false},
  };
  for (const auto& [path, root, ok] : cases) {
    withinResult w = within(path, roots);
    EXPECT_EQ(w.ok, ok) << path;
    EXPECT_EQ(w.root, root) << path;
  }
  EXPECT_FALSE(within(t.a + "-bis", {t.a}).ok);
  // A trailing slash on a root still matches, while letter case must match exactly.
  EXPECT_TRUE(within(t.a + "/x", {t.a + "/"}).ok);
  EXPECT_FALSE(within(base::AsciiUpper(t.a) + "/x", {t.a}).ok) << "letter case counts here";

  // resolveExisting follows links in the part of the path that exists and appends the missing tail
  // unchanged.
  EXPECT_EQ(resolveExisting(t.a + "/vers-dehors/secret"), t.outside + "/secret");
  EXPECT_EQ(resolveExisting(t.a + "/vers-dehors/pas/encore"), t.outside + "/pas/encore");
  EXPECT_EQ(resolveExisting(t.a + "/alpha/nouveau"), t.a + "/alpha/nouveau");
  EXPECT_EQ(resolveExisting("/"), "/");
}

// browseFolders returns the folder shown, whether "up" is possible, the parent, the entries and an
// error text; the last two arguments are the texts used for no roots and for an unreadable folder.
TEST(FolderChooserTest, BrowseStaysWithinTheRoots) {
  tree t;
  if (!t.links) GTEST_SKIP() << "no symbolic link can be made here";
  const std::string none = "aucun", unreadable = "illisible";
  // The start with two roots: the roots.
  folderList start = browseFolders("", t.roots(), none, unreadable);
  EXPECT_EQ(start, (folderList{"", false, "", {{t.a, t.a}, {t.b, t.b}}, ""}));
  EXPECT_EQ(browseFolders("", {}, none, unreadable).Err, none);

  // A root: its folders, sorted by lower-case bytes, hidden ones and links left out;
  // up leads back to the roots.
  folderList a = browseFolders(t.a + "/", t.roots(), none, unreadable);
  EXPECT_EQ(a.Dir, t.a);
  // Up with an empty Parent leads back to the list of roots.
  EXPECT_TRUE(a.Up);
  EXPECT_EQ(a.Parent, "");
  std::vector<std::string> names;
  for (const folderEntry& e : a.Entries) {
    names.push_back(e.Name);
    EXPECT_EQ(e.Path, t.a + "/" + e.Name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "gamma", "zoo", "été"}));

  // One root: the start is that root, with no way up; below it, up is the parent.
  folderList one = browseFolders("", {t.a}, none, unreadable);
  EXPECT_EQ(one.Dir, t.a);
  EXPECT_FALSE(one.Up);
  // A path that does not exist yet is walked back to its nearest existing folder.
  folderList deep = browseFolders(t.a + "/alpha/pas/encore/fait", {t.a}, none, unreadable);
  EXPECT_EQ(deep.Dir, t.a + "/alpha") << "the nearest existing folder";
  EXPECT_TRUE(deep.Up);
  EXPECT_EQ(deep.Parent, t.a);
  EXPECT_EQ(deep.Entries, (std::vector<folderEntry>{{"sous", t.a + "/alpha/sous"}}));

  // Ways out: a link, "..", another absolute path, a NUL byte. None shows what lies
  // outside; each falls back to the start.
  const std::string escapes[] = {
      t.a + "/vers-dehors",
      t.a + "/vers-dehors/secret",
      t.a + "/../dehors",
      t.outside,
      "/etc",
      t.a + std::string("\0/../../dehors", 14),
      "relatif/alpha",
  };
  // Each escape shows exactly the start: the list of roots, or the single root.
  for (const std::string& e : escapes) {
    EXPECT_EQ(browseFolders(e, t.roots(), none, unreadable), start) << e;
    folderList single = browseFolders(e, {t.a}, none, unreadable);
    EXPECT_EQ(single.Dir, t.a) << e;
  }
  // A link from outside into a root shows the real folder inside.
  EXPECT_EQ(browseFolders(t.outside + "/vers-alpha", t.roots(), none, unreadable).Dir,
            t.a + "/alpha");
}

// mkdirIn(parent, name, roots) returns the new folder's path; names are checked before the parent
// is.
TEST(FolderChooserTest, MkdirMakesExactlyOneFolderInsideTheRoots) {
  tree t;
  if (!t.links) GTEST_SKIP() << "no symbolic link can be made here";
  const std::string longest(200, 'n');
  const std::string tooLong(201, 'n');
  // Refused names: empty or blank, dot names, either separator, a drive form, a NUL byte, the
  // names the browser hides, and 201 characters (200 is accepted below).
  const std::string invalid[] = {
      "",       "   ",       ".",
      "..",     "a/b",       "/etc",
      "a\\b",   "c:x",       std::string("a\0b", 3),
      ".cache", "@eaDir",    "#recycle",
      tooLong,  "../dehors",
  };
  for (const std::string& n : invalid) {
    auto r = mkdirIn(t.a, n, t.roots());
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().text(), "nom de dossier invalide") << n;
  }
  const std::string outsideParents[] = {
      t.outside, t.a + "/vers-dehors",        t.a + "/../dehors", "relatif",
      "/",       t.a + std::string("\0x", 2),
  };
  for (const std::string& parent : outsideParents) {
    auto r = mkdirIn(parent, "neuf", t.roots());
    ASSERT_FALSE(r) << parent;
    EXPECT_EQ(r.error().text(), "dossier non permis pour ce compte") << parent;
  }
  // Despite all the refused attempts, the outside folder still holds only what the tree made.
  EXPECT_EQ(testutil::Shell("cd " + t.outside + " && find . | sort").out,
            ".\n./secret\n./vers-alpha\n");

  // Spaces around the name are trimmed before the folder is made.
  auto made = mkdirIn(t.a + "/alpha", "  Vacances été  ", t.roots());
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(*made, t.a + "/alpha/Vacances été");
  EXPECT_TRUE(S_ISDIR(base::Stat(*made)->st_mode));
  ASSERT_TRUE(mkdirIn(t.b, longest, t.roots()));
  // A parent reached through a link from outside is the real folder inside.
  ASSERT_TRUE(mkdirIn(t.outside + "/vers-alpha", "par-le-lien", t.roots()));
  EXPECT_TRUE(base::Exists(t.a + "/alpha/par-le-lien"));

  // What is there already is refused: a folder, a file, a link to outside.
  for (const char* there : {"alpha", "photo.jpg", "vers-dehors"}) {
    auto again = mkdirIn(t.a, there, t.roots());
    ASSERT_FALSE(again) << there;
    EXPECT_EQ(again.error().text(), "ce dossier existe déjà") << there;
  }
  // A missing parent is not created: the error is "does not exist".
  auto noParent = mkdirIn(t.a + "/absent", "x", t.roots());
  ASSERT_FALSE(noParent);
  EXPECT_TRUE(base::IsNotExist(noParent.error()));
}

// consoleRoots(profile, storage box, shares, pictures lookup, drives): the parent of the owner's
// pictures folder comes first, then the drives that exist, with links resolved and duplicates
// dropped.
TEST(FolderChooserTest, RootsOfEachSystem) {
  tree t;
  if (!t.links) GTEST_SKIP() << "no symbolic link can be made here";
  config::Profile p;
  p.owner_sid = "S-1";
  // The lookup knows only "S-1"; any other owner fails.
  auto pictures = [&](std::string_view sid) -> base::Result<std::string> {
    if (sid != "S-1") return base::Fail(base::New("inconnu"));
    return t.a + "/Pictures";  // the folder that holds it is the root
  };
  // The owner's home, then the drives that exist, each once, links resolved.
  QB_SYMLINK_OR_SKIP(t.b, t.dir.Join("lien-b"));
  // lien-b resolves to b, absent is dropped, the later b is a duplicate, and "a/" is the home
  // already listed, leaving {a, b}.
  EXPECT_EQ(consoleRoots(p, false, {t.outside}, pictures,
                         {t.dir.Join("lien-b"), t.dir.Join("absent"), t.b, t.a + "/"}),
            (std::vector<std::string>{t.a, t.b}));
  p.owner_sid = "";
  EXPECT_EQ(consoleRoots(p, false, {}, pictures, {t.b}), (std::vector<std::string>{t.b}));
  // A storage box: its shared folders only.
  EXPECT_EQ(consoleRoots(p, true, {t.outside, t.dir.Join("absent")}, pictures, {t.b}),
            (std::vector<std::string>{t.outside}));

  // Drive letters A and B never appear; with an empty system drive the list is the 23 letters D to
  // Z, and with "d:\\" it begins at C:\\.
  EXPECT_EQ(driveRoots("d:\\").front(), "C:\\");
  EXPECT_EQ(driveRoots("").size(), 23u);
  EXPECT_EQ(driveRoots("").front(), "D:\\");
  EXPECT_EQ(driveRoots("").back(), "Z:\\");
#if !defined(_WIN32)
  EXPECT_TRUE(externalRoots().empty()) << "no drive letters here";
#endif
}

// ---- the session's controller -------------------------------------------------------

struct sessionFixture : configFixture {
  // Adds a second profile; every session sees the tree's two roots, whatever its profile.
  tree t;
  config::Profile bob;
  sessionFixture() {
    config::Config c = saved();
    bob = *c.AddProfile("Bob", "", "");
    EXPECT_TRUE(config::Save(paths.config, c));
  }
  consoleController session(std::string profile) const {
    return consoleController(localController(paths, true, nullptr, std::move(profile)),
                             [this](const config::Profile&) { return t.roots(); });
  }
};

// A bound session's WithProfile keeps only an empty request or its own id; names and other ids
// fail, while an unbound session may ask for the main id.
TEST(ConsoleControllerTest, KeepsItsProfile) {
  sessionFixture f;
  const std::string mainID = f.cfg.agent_id;
  struct turn {
    std::string bound, asked;
    bool keeps;
  };
  const turn turns[] = {
      {f.alice.id, "", true},      {f.alice.id, f.alice.id, true}, {f.alice.id, "Alice", false},
      {f.alice.id, mainID, false}, {f.alice.id, f.bob.id, false},  {mainID, mainID, true},
      {"", mainID, true},          {mainID, f.alice.id, false},    {mainID, "Principal", false},
  };
  for (const turn& tr : turns) {
    controllerPtr c = f.session(tr.bound).WithProfile(tr.asked);
    auto got = c->Profiles();
    if (!tr.keeps) {
      ASSERT_FALSE(got) << tr.bound << " asked " << tr.asked;
      EXPECT_TRUE(base::Is(got.error(), config::ErrUnknownProfile()));
      EXPECT_TRUE(
          base::Is(c->SetConsolePassword("assez long !").error(), config::ErrUnknownProfile()));
      // The copy is still a console session: it may not leave the roots either.
      EXPECT_NE(dynamic_cast<const consoleController*>(c.get()), nullptr);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), 1u);
    // An empty binding stands for the main profile.
    EXPECT_EQ(got->front().ID, tr.bound.empty() ? mainID : tr.bound);
  }
  // A session lists only its own profile.
  auto list = f.session(f.alice.id).Profiles();
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<ctlProfile>{{f.alice.id, "Alice", ""}}));

  // Profiles cannot be created from a console, even from the main profile's session, so the count
  // stays at two.
  auto created = f.session(mainID).CreateProfile("Carole", f.t.a + "/carole");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text(), "un profil se crée depuis l'ordinateur lui-même");
  EXPECT_EQ(f.saved().profiles.size(), 2u);
}

// SetDest and MoveTo give the same answers: a relative path asks for a full one, and anything
// resolving outside the roots gets the desktop message.
TEST(ConsoleControllerTest, PhotosFoldersOnlyUnderTheRoots) {
  if (testutil::UnderWine()) {
    GTEST_SKIP() << "under Wine the test tree lies under TMPDIR, a path without a drive, "
                    "while the roots are named with theirs";
  }
  sessionFixture f;
  ScopedEnv docker("QUILLBROOK_DOCKER", std::nullopt);
  ScopedEnv qnap("QUILLBROOK_QNAP", std::nullopt);
  consoleController alice = f.session(f.alice.id);
  const std::string desktop =
      "depuis une autre machine, choisir un dossier de votre dossier personnel ou d'un disque "
      "externe ; ailleurs, le choisir depuis l'ordinateur lui-même";
  const std::pair<std::string, std::string> refused[] = {
      {"photos", "donner un chemin complet"},
      {f.t.outside + "/photos", desktop},
      {f.t.a + "/vers-dehors/photos", desktop},
      {f.t.a + "/../dehors", desktop},
  };
  for (const auto& [folder, msg] : refused) {
    auto set = alice.SetDest(folder, false);
    ASSERT_FALSE(set) << folder;
    EXPECT_EQ(set.error().text(), msg) << folder;
    auto moved = alice.MoveTo(folder, true);
    ASSERT_FALSE(moved) << folder;
    EXPECT_EQ(moved.error().text(), msg) << folder;
  }
  {
    // In a container or on a storage box, the refusal names that system's own folder instead.
    ScopedEnv in("QUILLBROOK_DOCKER", "1");
    EXPECT_EQ(alice.SetDest(f.t.outside, false).error().text(),
              "choisir un dossier dans /photos (le dossier du NAS monté dans le conteneur)");
  }
  {
    ScopedEnv in("QUILLBROOK_QNAP", "1");
    EXPECT_EQ(alice.SetDest(f.t.outside, false).error().text(),
              "choisir un dossier partagé du NAS (/share/…)");
  }
  EXPECT_EQ(f.saved().Profile(f.alice.id)->dest_dir, "");

  // Inside a root (reached through a link from outside, kept as the real folder).
  ASSERT_TRUE(alice.SetDest(f.t.outside + "/vers-alpha/alice", false));
  EXPECT_EQ(f.saved().Profile(f.alice.id)->dest_dir, f.t.a + "/alpha/alice");

  // Bob cannot take Alice's folder from the console, force or not.
  consoleController bob = f.session(f.bob.id);
  for (bool force : {false, true}) {
    auto taken = bob.SetDest(f.t.a + "/alpha/alice", force);
    ASSERT_FALSE(taken);
    EXPECT_TRUE(base::Is(taken.error(), ingest::ErrDestinationInUse())) << taken.error().text();
  }
  EXPECT_EQ(f.saved().Profile(f.alice.id)->dest_dir, f.t.a + "/alpha/alice");
  EXPECT_EQ(f.saved().Profile(f.bob.id)->dest_dir, "");
  // A folder left marked by another installation may be taken with force.
  const std::string left = f.t.b + "/ancien-agent";
  ASSERT_TRUE(ingest::InitDestination(left, "0b7c3c1e-0000-4000-8000-000000000000", false));
  ASSERT_FALSE(bob.SetDest(left, false));
  ASSERT_TRUE(bob.SetDest(left, true));
  EXPECT_EQ(f.saved().Profile(f.bob.id)->dest_dir, left);

  // A move goes the same way: recorded only for a folder inside the roots.
  ASSERT_TRUE(alice.MoveTo(f.t.b + "/alice", true));
  EXPECT_EQ(loadMoveJob(f.paths, f.alice.id)->To, f.t.b + "/alice");
}

// On a desktop the key is never exported from a console; in a container only the main profile's
// session gets past that check.
TEST(ConsoleControllerTest, TheRescueKeyOnlyForTheMainProfileOfAStorageBox) {
  sessionFixture f;
  ScopedEnv qnap("QUILLBROOK_QNAP", std::nullopt);
  {
    ScopedEnv docker("QUILLBROOK_DOCKER", std::nullopt);
    ctlBackup b = f.session(f.cfg.agent_id).ExportKey("une phrase de passe assez longue");
    EXPECT_EQ(b.File, "");
    ASSERT_TRUE(b.Err);
    EXPECT_EQ(b.Err.text(), "la clé de secours se télécharge depuis l'ordinateur lui-même");
  }
  ScopedEnv docker("QUILLBROOK_DOCKER", "1");
  ctlBackup alice = f.session(f.alice.id).ExportKey("une phrase de passe assez longue");
  EXPECT_EQ(alice.File, "");
  ASSERT_TRUE(alice.Err);
  EXPECT_EQ(alice.Err.text(),
            "la clé de secours se télécharge depuis la session du profil principal");
  // The main profile's session reaches the export itself (which here has no key set).
  ctlBackup main = f.session(f.cfg.agent_id).ExportKey("une phrase de passe assez longue");
  if (main.Err) {
    EXPECT_NE(main.Err.text(),
              "la clé de secours se télécharge depuis la session du profil principal");
  }
}

// Browsing outside the roots falls back to the start, which lists the two roots.
TEST(ConsoleControllerTest, BrowseAndMkdirUseTheRoots) {
  if (testutil::UnderWine()) {
    GTEST_SKIP() << "under Wine the test tree lies under TMPDIR, a path without a drive, "
                    "while the roots are named with theirs";
  }
  sessionFixture f;
  consoleController alice = f.session(f.alice.id);
  EXPECT_EQ(alice.Browse(f.t.outside).Entries.size(), 2u) << "the two roots";
  EXPECT_EQ(alice.Browse(f.t.a + "/alpha").Dir, f.t.a + "/alpha");
  ASSERT_TRUE(alice.Mkdir(f.t.a, "neuf"));
  EXPECT_EQ(alice.Mkdir(f.t.outside, "neuf").error().text(), "dossier non permis pour ce compte");

  // Without roots the chooser says so in the process's language.
  consoleController lost(localController(f.paths, true, nullptr, "personne"));
  EXPECT_TRUE(lost.roots().empty());
  folderList none = lost.Browse("");
  EXPECT_EQ(none.Err, i18n::D("aucun dossier disponible"));
  EXPECT_TRUE(none.Entries.empty());
}

// Once the profile's owner is the current user, the first root is the resolved parent of that
// user's pictures folder.
TEST(ConsoleControllerTest, TheOwnersHomeIsTheRootOnThisSystem) {
  sessionFixture f;
  ScopedEnv docker("QUILLBROOK_DOCKER", std::nullopt);
  ScopedEnv qnap("QUILLBROOK_QNAP", std::nullopt);
  config::Config c = f.saved();
  config::Profile alice = *c.Profile(f.alice.id);
#ifdef _WIN32
  auto sid = SystemAccounts().CurrentUserSID();
  ASSERT_TRUE(sid) << sid.error().text();
  alice.owner_sid = *sid;
#else
  alice.owner_sid = std::to_string(::geteuid());
#endif
  ASSERT_TRUE(c.UpdateProfile(alice));
  ASSERT_TRUE(config::Save(f.paths.config, c));
  auto pics = platform::DefaultPictures(alice.owner_sid);
  ASSERT_TRUE(pics) << pics.error().text();
  const std::string home = base::DirName(*pics);
  // Skipped where that home folder does not exist.
  if (!base::Exists(home)) GTEST_SKIP() << "no home folder " << home;
  consoleController session(localController(f.paths, true, nullptr, f.alice.id));
  const std::vector<std::string> roots = session.roots();
  ASSERT_FALSE(roots.empty());
  EXPECT_EQ(roots.front(), resolveExisting(home));
#ifdef _WIN32
  // Then the other drives of the machine, each a root of its own.
  for (size_t i = 1; i < roots.size(); ++i)
    EXPECT_TRUE(roots[i].size() == 3 && roots[i].ends_with(":\\")) << roots[i];
#else
  EXPECT_EQ(roots.size(), 1u) << roots.back();
#endif
}

}  // namespace
}  // namespace agent
