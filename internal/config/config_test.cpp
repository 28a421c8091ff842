/*
 * Tests the agent's configuration record in two parts: the record in memory, and the agent.json
 * file that Save writes and Load reads. The in-memory tests start from Fresh, which sets only a
 * new agent_id, and cover the single main profile, the default ports, and profile lookup,
 * addition, update and removal with their French error texts. The file tests work in a temporary
 * folder and, where key order or nesting matters, read the written JSON back with jq. Load on a
 * folder with no file fails with ErrNotConfigured. LoadOrCreate writes a record that holds only
 * agent_id, and later calls return that same identifier.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/fresh_test.h"
#include "i18n/i18n.h"
#include "protocol/ids.h"
#include "testutil/testutil.h"

namespace config {
namespace {

using testing::Fresh;

// The main profile is built by Main() from the record itself: its id is the agent identifier and
// its name defaults to Principal. It does not live in profiles, so a fresh record counts one
// profile in all.
TEST(ConfigTest, FreshRecordHasOnlyTheMainProfile) {
  Config c = Fresh();
  Profile m = c.Main();
  EXPECT_EQ(m.name, "Principal");
  EXPECT_EQ(m.id, c.agent_id);
  EXPECT_TRUE(m.dest_dir.empty());
  EXPECT_EQ(c.AllProfiles().size(), 1u);
  // With port unset, the listen port defaults to 47820 and the console port sits two above it.
  EXPECT_EQ(c.ListenPort(), 47820);
  EXPECT_EQ(c.ConsolePort(), 47822);
  // The computer's name, as the system's own command says it.
  auto host = testutil::Run({"hostname"});
  // If hostname cannot run, the check is skipped. If it prints only blanks, AgentName uses a fixed
  // fallback name instead.
  if (host.exit_code == 0) {
    std::string h(base::Trim(host.out, " \t\r\n"));
    EXPECT_EQ(c.AgentName(), h.empty() ? "QuillBrook" : h);
  }
  // An explicit name takes precedence over the host name.
  c.name = "Salon";
  EXPECT_EQ(c.AgentName(), "Salon");
}

TEST(ConfigTest, PortsAreNeverNarrowed) {
  // Each case is (stored port, expected listen port, expected console port). 65535 gives a console
  // port of 65537 with no wrapping. 0, 70000 and -1 fall back to the defaults. 1 gives 1 and 3. In
  // every case the console port is the listen port plus two.
  const std::tuple<int64_t, int64_t, int64_t> cases[] = {
      {65535, 65535, 65537}, {0, 47820, 47822}, {70000, 47820, 47822},
      {-1, 47820, 47822},    {1, 1, 3},
  };
  for (auto [port, listen, console] : cases) {
    Config c = Fresh();
    c.port = port;
    EXPECT_EQ(c.ListenPort(), listen) << port;
    EXPECT_EQ(c.ConsolePort(), console) << port;
  }
}

TEST(ConfigTest, ProfileLookupByIdentifierAndName) {
  Config c = Fresh();
  // An empty key and the agent identifier both find the main profile. Names match without regard
  // to case, so principal finds Principal.
  EXPECT_EQ(c.Profile("")->id, c.agent_id);
  EXPECT_EQ(c.Profile(c.agent_id)->id, c.agent_id);
  EXPECT_EQ(c.Profile("principal")->id, c.agent_id);
  auto a = c.AddProfile("Léa", "S-1-5-21-1", "PC\\lea");
  ASSERT_TRUE(a.has_value());
  // A second profile whose name differs only in case, stored by hand (AddProfile refuses it).
  Profile b{protocol::NewUUID(), "LÉA", "", "", "", "", ""};
  c.profiles.push_back(b);
  // Case folding covers accented capitals, so léA matches both stored profiles. Lookup then
  // refuses to choose, reports how many matched, and asks for the identifier.
  auto both = c.Profile("léA");
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().text(), "config: 2 profils s'appellent \"léA\", utiliser l'identifiant");
  // Identifiers still reach each of the two same-named profiles.
  EXPECT_EQ(c.Profile(a->id)->name, "Léa");
  EXPECT_EQ(c.Profile(b.id)->name, "LÉA");
  auto none = c.Profile("nobody");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "config: profil inconnu : \"nobody\"");
  // base::Is sees the wrapped sentinel, so callers can test for an unknown profile without parsing
  // the text.
  EXPECT_TRUE(base::Is(none.error(), ErrUnknownProfile()));
  // A general wrapping: French in every language.
  EXPECT_EQ(i18n::Localize("en", none.error()), "config: profil inconnu : \"nobody\"");
}

TEST(ConfigTest, AddProfileRules) {
  Config c = Fresh();
  // Names are trimmed before the length check: 64 letters with spaces around them pass, while 65
  // letters are refused.
  EXPECT_TRUE(c.AddProfile("  " + std::string(64, 'e') + " ", "", "").has_value());
  EXPECT_FALSE(c.AddProfile(std::string(65, 'f'), "", "").has_value());
  std::string accents;
  for (int i = 0; i < 64; ++i)
    accents += "é";  // 64 code points, 128 bytes
  EXPECT_TRUE(c.AddProfile(accents, "", "").has_value());
  // A name of spaces only trims to empty and gets the same error as an over-long name. Unlike the
  // unknown-profile wrapping, this error has an English text.
  auto spaces = c.AddProfile("   ", "", "");
  ASSERT_FALSE(spaces.has_value());
  EXPECT_EQ(i18n::Localize("en", spaces.error()),
            "config: profile name empty or too long (64 characters at most)");
  // The duplicate check ignores case and includes the main profile. The error quotes the existing
  // name as it is stored.
  auto taken = c.AddProfile("principal", "", "");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().text(), "config: le profil \"Principal\" existe déjà");
  // The result carries the trimmed name and a new valid UUID that differs from the agent's.
  auto p = c.AddProfile(" Tom ", "S-1", "Tom");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->name, "Tom");
  EXPECT_TRUE(protocol::IsValidUUID(p->id));
  EXPECT_NE(p->id, c.agent_id);
}

TEST(ConfigTest, UpdateAndRemove) {
  Config c = Fresh();
  Profile m = c.Main();
  m.name = "Famille";
  m.dest_dir = "/photos";
  // Updating the main profile writes through to the record's own main_profile_name and dest_dir
  // rather than to profiles.
  ASSERT_TRUE(c.UpdateProfile(m).has_value());
  EXPECT_EQ(c.main_profile_name, "Famille");
  EXPECT_EQ(c.dest_dir, "/photos");
  // Restoring the default name makes Encode leave main_profile_name out of the JSON entirely.
  m.name = "Principal";
  ASSERT_TRUE(c.UpdateProfile(m).has_value());
  EXPECT_EQ(c.Main().name, "Principal");
  EXPECT_EQ(Encode(c).find("main_profile_name"), std::string::npos);
  Profile ghost{protocol::NewUUID(), "x", "", "", "", "", ""};
  // An identifier that matches no profile is quoted bare in the error, not in quotes, and still
  // wraps ErrUnknownProfile.
  auto u = c.UpdateProfile(ghost);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().text(), "config: profil inconnu : " + ghost.id);
  EXPECT_TRUE(base::Is(u.error(), ErrUnknownProfile()));

  auto a = *c.AddProfile("A", "", "");
  auto b = *c.AddProfile("B", "", "");
  auto d = *c.AddProfile("C", "", "");
  // Removal keeps the order of the remaining profiles: A, then C.
  ASSERT_TRUE(c.RemoveProfile(b.id).has_value());
  ASSERT_EQ(c.profiles.size(), 2u);
  EXPECT_EQ(c.profiles[0].id, a.id);
  EXPECT_EQ(c.profiles[1].id, d.id);
  // An empty identifier names the main profile, which cannot be removed. Removing an already
  // removed profile reports ErrUnknownProfile.
  EXPECT_EQ(c.RemoveProfile("").error().text(),
            "config: le profil principal ne peut pas être retiré");
  EXPECT_TRUE(base::Is(c.RemoveProfile(b.id).error(), ErrUnknownProfile()));
}

TEST(ConfigTest, OwnedByIgnoresCase) {
  Config c = Fresh();
  c.target_user_sid = "S-1-5-21-AB";
  auto p = *c.AddProfile("Kid", "s-1-5-21-ab", "kid");
  (void)c.AddProfile("Other", "S-1-5-21-CD", "other");
  // The query matches both the record's target_user_sid and the added profile's owner SID despite
  // the difference in case. The main profile comes first, then profiles in stored order. An empty
  // SID matches nothing.
  auto owned = c.OwnedBy("S-1-5-21-ab");
  ASSERT_EQ(owned.size(), 2u);
  EXPECT_EQ(owned[0].id, c.agent_id);
  EXPECT_EQ(owned[1].id, p.id);
  EXPECT_TRUE(c.OwnedBy("").empty());
}

TEST(ConfigFileTest, LoadOrCreateThenLoad) {
  base::TempDir dir;
  std::string folder = dir.Join("conf");
  // With no file yet, Load fails with ErrNotConfigured rather than creating a record.
  EXPECT_TRUE(base::Is(Load(folder).error(), ErrNotConfigured()));
  auto c = LoadOrCreate(folder);
  ASSERT_TRUE(c.has_value());
  // The new file is indented JSON with a final newline. It holds only agent_id because every other
  // field is at its zero value and left out.
  EXPECT_EQ(*base::ReadFile(base::JoinPath(folder, "agent.json")),
            "{\n  \"agent_id\": \"" + c->agent_id + "\"\n}\n");
  EXPECT_EQ(Load(folder)->agent_id, c->agent_id);
#ifndef _WIN32  // Windows rights are access lists, not mode bits
  // The folder is restricted to its owner (0700), and the file to owner read and write (0600).
  EXPECT_EQ(base::Stat(folder)->st_mode & 0777, 0700u);
  EXPECT_EQ(base::Stat(base::JoinPath(folder, "agent.json"))->st_mode & 0777, 0600u);
#endif
  // A second LoadOrCreate reads the existing file instead of making a new identifier.
  auto again = LoadOrCreate(folder);
  EXPECT_EQ(again->agent_id, c->agent_id);
}

TEST(ConfigFileTest, FullRecordRoundTripsInFieldOrder) {
  QB_REQUIRE_PROGRAM("jq");
  base::TempDir dir;
  Config c = Fresh();
  c.dest_dir = "/photos";
  c.name = "Salon";
  c.port = 47900;
  c.listen_host = "127.0.0.1";
  c.public_keys = PublicKeys{"age1xyz", std::string(64, 'a')};
  c.target_user_sid = "S-1-5-21-1";
  c.target_user_name = "PC\\lea";
  c.update_url = "off";
  c.key_exported_at = base::Time::Unix(1700000000, 500000000).In(3600);
  c.dsm = DSMSettings{"/volume1/photo", true, false};
  c.main_profile_name = "Famille";
  c.main_language = "fr";
  c.main_console_hash = "hash";
  (void)c.AddProfile("Tom", "S-2", "tom");
  // restored_devices is given out of order, but the file lists its keys sorted (dev-a before
  // dev-b).
  c.restored_devices = {{"dev-b", "p2"}, {"dev-a", "p1"}};
  c.backup_stale = true;
  ASSERT_TRUE(Save(dir.path(), c).has_value());
  std::string file = dir.Join("agent.json");
  auto keys = testutil::Run({"jq", "-c", "keys_unsorted", file});
  // Top-level keys follow the record's field order, not alphabetical order, and the key pair is
  // stored under public.
  EXPECT_EQ(
      keys.out,
      "[\"agent_id\",\"dest_dir\",\"name\",\"port\",\"listen_host\",\"public\",\"target_user_sid\","
      "\"target_user_name\",\"update_url\",\"key_exported_at\",\"dsm\",\"main_profile_name\","
      "\"main_language\",\"main_console_hash\",\"profiles\",\"restored_devices\",\"backup_stale\"]"
      "\n");
  // The false third DSMSettings flag is left out, while root and the true auto_profiles are
  // written.
  EXPECT_EQ(testutil::Run({"jq", "-c", ".dsm", file}).out,
            "{\"root\":\"/volume1/photo\",\"auto_profiles\":true}\n");
  // 1700000000 s plus 500000000 ns, held at a +3600 s offset, is written in that offset with the
  // fraction trimmed to .5 and the zone as +01:00.
  EXPECT_EQ(testutil::Run({"jq", "-r", ".key_exported_at", file}).out,
            "2023-11-14T23:13:20.5+01:00\n");
  EXPECT_EQ(testutil::Run({"jq", "-c", ".restored_devices|keys_unsorted", file}).out,
            "[\"dev-a\",\"dev-b\"]\n");
  // The added profile omits its empty dest_dir, language and console_hash.
  EXPECT_EQ(testutil::Run({"jq", "-c", ".profiles[0]|keys_unsorted", file}).out,
            "[\"id\",\"name\",\"owner_sid\",\"owner_name\"]\n");
  auto back = Load(dir.path());
  ASSERT_TRUE(back.has_value()) << back.error().text();
  // Equal encodings show that every field survives a save and load.
  EXPECT_EQ(Encode(*back), Encode(c));
  // No temporary file is left behind.
  EXPECT_EQ(base::ReadDir(dir.path())->size(), 1u);
}

TEST(ConfigFileTest, LoadRefusesBadRecords) {
  base::TempDir dir;
  std::string id = protocol::NewUUID();
  // Each case is (file text, expected error). An upper-case agent_id is refused, so only the
  // lower-case form is valid. A profile that reuses the agent's identifier is refused, and so is a
  // non-UUID profile id. A fractional port and non-JSON text both fail with the unreadable-file
  // prefix, which the loop checks with rfind at position 0.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"agent_id\":\"" + base::AsciiUpper(id) + "\"}",
       "config: agent_id invalide dans agent.json"},
      {"{\"agent_id\":\"" + id + "\",\"profiles\":[{\"id\":\"" + id + "\",\"name\":\"x\"}]}",
       "config: identifiant de profil invalide dans agent.json"},
      {"{\"agent_id\":\"" + id + "\",\"profiles\":[{\"id\":\"tom\",\"name\":\"Tom\"}]}",
       "config: identifiant de profil invalide dans agent.json"},
      {"{\"agent_id\":\"" + id + "\",\"port\":1.5}", ""},
      {"not json", ""},
  };
  for (const auto& [text, want] : cases) {
    ASSERT_TRUE(base::WriteFile(dir.Join("agent.json"), text).has_value());
    auto r = Load(dir.path());
    ASSERT_FALSE(r.has_value()) << text;
    if (!want.empty()) {
      EXPECT_EQ(r.error().text(), want);
    } else {
      EXPECT_EQ(r.error().text().rfind("config: agent.json illisible : ", 0), 0u)
          << r.error().text();
    }
  }
  // Unknown keys, nested objects included, are ignored.
  ASSERT_TRUE(
      base::WriteFile(dir.Join("agent.json"), "{\"agent_id\":\"" + id + "\",\"extra\":{\"a\":1}}")
          .has_value());
  EXPECT_TRUE(Load(dir.path()).has_value());
}

TEST(ConfigFileTest, NestedRecordsAndOmissions) {
  QB_REQUIRE_PROGRAM("jq");
  base::TempDir dir;
  Config c = Fresh();
  c.public_keys = PublicKeys{"age1abc", std::string(64, 'b')};
  c.key_exported_at = base::Time::Unix(1700000000, 0).UTC();
  c.dsm = DSMSettings{"", false, true};
  Profile full{protocol::NewUUID(), "Léa", "/photos/lea", "S-1-5-21-9", "PC\\lea", "de", "h"};
  c.profiles.push_back(full);
  c.profiles.push_back(Profile{protocol::NewUUID(), "", "", "", "", "", ""});
  ASSERT_TRUE(Save(dir.path(), c).has_value());
  std::string file = dir.Join("agent.json");
  auto jq = [&](const std::string& filter) {
    return testutil::Run({"jq", "-c", filter, file}).out;
  };
  // Zero port, false flags and empty texts are left out; "agent_id" always stays.
  EXPECT_EQ(jq("keys_unsorted"),
            "[\"agent_id\",\"public\",\"key_exported_at\",\"dsm\",\"profiles\"]\n");
  EXPECT_EQ(jq(".public|keys_unsorted"), "[\"age_recipient\",\"spki_sha256\"]\n");
  EXPECT_EQ(jq(".key_exported_at"), "\"2023-11-14T22:13:20Z\"\n");  // no zero fraction
  EXPECT_EQ(jq(".dsm"), "{\"root\":\"\",\"private\":true}\n");      // root always written
  EXPECT_EQ(jq(".profiles[0]|keys_unsorted"),
            "[\"id\",\"name\",\"dest_dir\",\"owner_sid\",\"owner_name\",\"language\","
            "\"console_hash\"]\n");
  EXPECT_EQ(jq(".profiles[1]|keys_unsorted"), "[\"id\",\"name\"]\n");  // name always written
  // jq -c prints the JSON string, so the single backslash appears doubled.
  EXPECT_EQ(jq(".profiles[0].owner_name"), "\"PC\\\\lea\"\n");
  auto back = Load(dir.path());
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(Encode(*back), Encode(c));
}

TEST(ConfigFileTest, FailedSaveKeepsTheOldFileAndLeavesNoTemporary) {
  base::TempDir dir;
  Config c = Fresh();
  // "agent.json" is a folder with something inside: the rename over it fails.
  ASSERT_TRUE(base::MkdirAll(dir.Join("agent.json/x")).has_value());
  // Save fails because the rename fails. The folder then holds only agent.json with its contents
  // intact, which shows the temporary file was removed.
  ASSERT_FALSE(Save(dir.path(), c).has_value());
  auto names = base::ReadDir(dir.path());
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ((*names)[0].name, "agent.json");
  EXPECT_TRUE(base::Exists(dir.Join("agent.json/x")));
}

}  // namespace
}  // namespace config
