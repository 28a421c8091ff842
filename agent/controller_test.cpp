// The local controller over real files in temporary state folders: status, language,
// photos folder, profiles and key export; the status record's JSON as python reads it.
#include "agent/controller.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <set>

#include "agent/ctljson.h"
#include "agent/host/manager.h"
#include "agent/keybackup.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "config/keys.h"
#include "crypto/backup.h"
#include "i18n/i18n.h"
#include "ingest/destination.h"
#include "ingest/errors.h"
#include "lan/devices.h"
#include "secrets/store.h"
#include "testutil/testutil.h"

namespace agent {
namespace {

// An agent's state folder with its configuration and keys, and no service.
struct agentFiles {
  // Members are built in declaration order, so dir must stay first: p resolves the agent's paths
  // under it, and the factory is saved before the constructor body replaces it.
  base::TempDir dir;
  platform::Paths p = *platform::Resolve(dir.Join("etat"));
  // The global factory is captured here so the destructor can put it back and later tests see the
  // factory they started with.
  std::function<base::Result<managerPtr>()> savedFactory = managerFactory;

  explicit agentFiles(std::string_view listenHost = "127.0.0.1") {
    // Swapping the global factory makes every controller built in these tests find no installed
    // service, so Status reports Running false outside the agent.
    managerFactory = newManager;  // "not installed" on this system
    EXPECT_TRUE(p.MkdirAll());
    auto cfg = config::LoadOrCreate(p.config);
    // The listen host goes into the configuration before it is saved; StatusTest uses it to decide
    // whether a console port is reported.
    cfg->listen_host = std::string(listenHost);
    auto keys = config::LoadOrCreateKeys(*secrets::Default(p), *cfg);
    EXPECT_TRUE(keys);
    // Saving comes last so the file on disk holds the listen host set above.
    EXPECT_TRUE(config::Save(p.config, *cfg));
  }
  ~agentFiles() { managerFactory = savedFactory; }

  // Each call builds a fresh controller outside the agent, with no restart callback; an empty
  // profile selects the main profile, any other text is resolved as an identifier or a name.
  localController ctl(std::string_view profile = "") const {
    return localController(p, false, nullptr, std::string(profile));
  }
  // Loads from disk on every call, so assertions see what the controller saved and not a cached
  // copy.
  config::Config cfg() const { return *config::Load(p.config); }
  // The raw text of agent.json, compared before and after a refused creation to show that nothing
  // was written.
  std::string agentJSON() const { return *base::ReadFile(base::JoinPath(p.config, "agent.json")); }
  // Only builds a path under the temporary folder; nothing is created there.
  std::string folder(std::string_view name) const { return dir.Join(name); }
};

// The keys of a JSON object at every level, in their order, as python's json reads
// them: "a,b,c{d,e}".
std::string pythonKeys(const std::string& json) {
  // The JSON goes through a file because the python script reads its input from its first
  // argument.
  base::TempDir d;
  EXPECT_TRUE(base::WriteFile(d.Join("s.json"), json));
  // object_pairs_hook turns each object into a tuple of its pairs, so keys keep their order; show
  // writes an object's keys with nested objects in braces and, for a list, only its first element.
  // Example: {"a":1,"m":{"b":2},"l":[{"c":3}]} prints "{a,m{b},l{c}}", and [1:-1] strips the outer
  // braces to "a,m{b},l{c}".
  auto r =
      testutil::Run({"python3", "-c",
                     "import json,sys\n"
                     "def show(v):\n"
                     "    if isinstance(v, tuple):\n"
                     "        return '{' + ','.join(k + show(x) for k, x in v[1]) + '}'\n"
                     "    if isinstance(v, list):\n"
                     "        return show(v[0]) if v else ''\n"
                     "    return ''\n"
                     "obj = json.load(open(sys.argv[1]), object_pairs_hook=lambda p: ('o', p))\n"
                     "print(show(obj)[1:-1])\n",
                     d.Join("s.json")});
  // The script's stderr is shown on failure; the output is trimmed of the newline print adds.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return std::string(base::TrimSpace(r.out));
}

TEST(CtlStatusJSONTest, KeysInOrderWithOmissions) {
  QB_REQUIRE_PROGRAM("python3");
  // A default status keeps running, name, agent_id and the other leading keys even when empty or
  // zero, but drops dest_problem, the false flags, a zero console port, the absent records, empty
  // lists and relay_on.
  ctlStatus bare;
  EXPECT_EQ(pythonKeys(base::DumpJSON(ToJSON(bare))),
            "running,name,agent_id,dest,dest_ok,free,devices,received,last_received,"
            "key_exported,profile_id,profile_name,profiles,version,serial");

  ctlStatus full;
  full.Running = full.DestOK = full.KeyExported = true;
  full.Name = "PC";
  full.DestProblem = "x";
  // A large 64-bit value; the read-back below checks that Free comes back unchanged.
  full.Free = uint64_t{1} << 62;
  full.Devices = 2;
  full.Received = 3;
  full.LastReceived = base::Time::Unix(1700000000);
  full.Profiles = 2;
  full.OtherDisk = full.NoProfile = full.DSMSetup = full.DSMWait = full.Console = true;
  full.ConsolePort = 47822;
  moveJob m;
  m.Profile = "p";
  // A failed state with an error text and a renamed entry, so the move record shows error and
  // renamed among its keys.
  m.State = std::string(kMoveFailed);
  m.Err = "disque plein";
  // The renamed map is an object, so its key a.jpg appears in the expected key list as
  // renamed{a.jpg}.
  m.Renamed = {{"a.jpg", "a (2).jpg"}};
  m.Started = base::Time::Unix(1700000000);
  m.Finished = base::Time::Unix(1700000100);
  full.Move = m;
  full.Relay = {{"acc", "Pixel", base::Time::Unix(1700000000)}};
  // Every optional field of the zone is filled, so account_id, pending and linked_at all appear.
  full.RelayZone = ctlRelayZone{"a@b.c", "acc", true, base::Time::Unix(1700000000), "https://r"};
  relay::FetchStatus fs;
  fs.LastError = "hors ligne";
  fs.LastFetched = base::Time::Unix(1700000000);
  full.RelayFetch = fs;
  full.RelayOn = true;
  full.Version = "abc";
  full.Serial = "7";
  full.Notes = {"n1", "n2"};
  const std::string text = base::DumpJSON(ToJSON(full));
  // The move and relay_fetch records list keys for fields left at zero (from, to, files, last_run,
  // waiting), so those records do not omit zero fields the way the status does.
  EXPECT_EQ(pythonKeys(text),
            "running,name,agent_id,dest,dest_ok,dest_problem,free,devices,received,last_received,"
            "key_exported,profile_id,profile_name,profiles,other_disk,no_profile,dsm_setup,"
            "dsm_wait,console,console_port,"
            "move{profile,from,to,delete_old,state,files,done,bytes,done_bytes,error,"
            "renamed{a.jpg},started,finished},"
            "relay{account_id,device,linked_at},"
            "relay_zone{email,account_id,pending,linked_at,url},"
            "relay_fetch{last_run,last_error,fetched,waiting,last_fetched},"
            "relay_on,version,serial,notes");
  // Read back, every field survives.
  auto back = ctlStatusFromJSON(*base::ParseJSON(text));
  // ASSERT, because the lines below dereference the parsed result.
  ASSERT_TRUE(back) << back.error().text();
  // Serialising the parsed record must give the same text byte for byte, which covers key order
  // and omissions at once.
  EXPECT_EQ(base::DumpJSON(ToJSON(*back)), text);
  EXPECT_EQ(back->Free, full.Free);
  ASSERT_TRUE(back->Move);
  EXPECT_EQ(*back->Move, m);
  // The optional records' own omissions, and a value of the wrong type.
  EXPECT_EQ(base::DumpJSON(ToJSON(ctlRelayZone{"a@b.c", "", false, {}, "u"})),
            R"({"email":"a@b.c","url":"u"})");
  // A string where devices needs a number fails the parse, while an unknown key and a null move
  // are accepted.
  EXPECT_FALSE(ctlStatusFromJSON(*base::ParseJSON(R"({"devices":"deux"})")));
  EXPECT_TRUE(ctlStatusFromJSON(*base::ParseJSON(R"({"inconnu":1,"move":null})")));
}

TEST(CtlPairingJSONTest, PNGTravelsAsBase64) {
  // The length is given because the bytes contain a NUL, at which a C-string constructor would
  // stop; six bytes make eight base64 characters with no padding.
  ctlPairing p{"{\"v\":1}", std::string("\x89PNG\0\1", 6), base::Time::Unix(1700000600)};
  base::Json j = ToJSON(p);
  EXPECT_EQ(j["png"], "iVBORwAB");
  auto back = ctlPairingFromJSON(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->PNG, p.PNG);
  EXPECT_EQ(back->Expires, p.Expires);
}

TEST(StatusTest, ProfileWithoutFolderAndTheConsolePort) {
  struct Case {
    const char* host;
    int64_t port;
    int64_t want;
  };
  // Loopback listening gives no console port; the other cases expect 47822 for port 0 and, with
  // port 5000 on a LAN host, 5002, two above the configured port.
  for (Case tc : {Case{"127.0.0.1", 0, 0}, Case{"", 0, 47822}, Case{"192.168.1.5", 5000, 5002}}) {
    SCOPED_TRACE(tc.host);
    // Each case gets its own state folder, so a save in one case cannot leak into the next.
    agentFiles a(tc.host);
    auto cfg = a.cfg();
    cfg.port = tc.port;
    cfg.name = "Salon";
    ASSERT_TRUE(config::Save(a.p.config, cfg));
    auto s = a.ctl().Status();
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->ConsolePort, tc.want);
    // Outside the agent and with no installed service, the agent is reported as not running.
    EXPECT_FALSE(s->Running);
    EXPECT_EQ(s->Name, "Salon");
    EXPECT_EQ(s->AgentID, cfg.agent_id);
    // The main profile's identifier is the agent identifier.
    EXPECT_EQ(s->ProfileID, cfg.agent_id);
    EXPECT_EQ(s->ProfileName, "Principal");
    EXPECT_EQ(s->Profiles, 1);
    EXPECT_TRUE(s->Dest.empty());
    EXPECT_FALSE(s->DestOK);
    EXPECT_TRUE(s->DestProblem.empty());
    EXPECT_EQ(s->Free, 0u);
    EXPECT_FALSE(s->KeyExported);
    EXPECT_FALSE(s->Version.empty());
    // Status reads; it creates no item database.
    EXPECT_FALSE(base::Exists(base::JoinPath(a.p.state, "agent.db")));
    // Only when no console port is reported must the key be absent from the JSON.
    if (tc.want == 0) {
      EXPECT_FALSE(ToJSON(*s).contains("console_port"));
    }
  }
  // Inside the agent it runs by definition.
  agentFiles a;
  // With inService true, Status reports Running without looking for a service.
  auto in = localController(a.p, true, nullptr, "").Status();
  ASSERT_TRUE(in);
  EXPECT_TRUE(in->Running);
}

TEST(StatusTest, DestinationProblemsForPeople) {
  agentFiles a;
  const std::string ok = a.folder("photos");
  // The folder does not exist yet; SetDest without force still makes it usable, and it then
  // reports free space.
  ASSERT_TRUE(a.ctl().SetDest(ok, false));
  auto s = a.ctl().Status();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->DestOK);
  EXPECT_GT(s->Free, 0u);
  EXPECT_TRUE(s->DestProblem.empty());

  // Unplugged: the folder is gone.
  ASSERT_TRUE(base::RemoveAll(ok));
  s = a.ctl().Status();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->DestOK);
  EXPECT_FALSE(s->OtherDisk);
  EXPECT_EQ(
      s->DestProblem,
      i18n::D("introuvable (disque débranché ?) ; les photos attendent sur les appareils, rien "
              "n'est perdu"));

  // Another disk mounted at the same place: the folder, without its marker.
  ASSERT_TRUE(base::MkdirAll(ok, 0700));
  s = a.ctl().Status();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->OtherDisk);
  EXPECT_EQ(s->DestProblem,
            i18n::D("marqueur Fernhollow absent : est-ce un autre disque monté au même endroit ? "
                    "(« %s set-dest %s » pour l'adopter) ; les photos attendent sur les "
                    "appareils, rien n'est perdu",
                    "quillbrook", ok));

  // Another installation's disk, and then another profile's disk of this agent.
  ASSERT_TRUE(ingest::InitDestination(ok, "0b9d7c2e-6a55-4a57-9f39-0d2b7c1f4a11", true));
  s = a.ctl().Status();
  EXPECT_TRUE(s->OtherDisk);
  EXPECT_EQ(s->DestProblem,
            i18n::D("ce dossier appartient à une autre installation de Fernhollow (« %s set-dest "
                    "--force » pour le reprendre)",
                    "quillbrook"));
  // Once the marker names Léa's profile, the message names both Léa and the main profile, whose
  // disk was expected.
  auto lea = a.ctl().CreateProfile("Léa", a.folder("lea"));
  ASSERT_TRUE(lea) << lea.error().text();
  ASSERT_TRUE(ingest::InitDestination(ok, lea->ID, true));
  s = a.ctl().Status();
  EXPECT_EQ(s->DestProblem,
            i18n::D("le disque branché est celui du profil « %s », pas celui de « %s » : rien n'y "
                    "est écrit, les photos attendent sur les appareils (« Utiliser ce disque "
                    "pour %s » pour l'adopter)",
                    "Léa", "Principal", "Principal"));
  EXPECT_EQ(s->Profiles, 2);
}

// A full disk on a small file system of its own: the folder checks out with no free
// byte left. Made in a mount namespace of a child process.
TEST(StatusTest, FullDisk) {
#ifdef _WIN32
  GTEST_SKIP() << "the small file system is a tmpfs in a mount namespace (fork), Linux's";
#else
  agentFiles a;
  const std::string mnt = a.folder("petit");
  ASSERT_TRUE(base::MkdirAll(mnt, 0700));
  // The child's gtest failures would not reach the parent, so the child reports one line of text
  // through this pipe.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // fork keeps the new mount namespace and the small mount to the child alone.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    // say writes its text and leaves with _exit, so the child runs none of the destructors or exit
    // handlers of the state it inherited; only the parent tears that down.
    auto say = [&](const std::string& s) {
      (void)!::write(pipefd[1], s.data(), s.size());
      ::_exit(0);
    };
    // A private mount namespace keeps the tmpfs from showing outside the child; 256k is small
    // enough to fill quickly. Any failure here, such as missing privileges, makes the parent skip.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0) {
      say("skip");
    }
    // The photos folder sits inside the tmpfs, so the filled file system is the destination's own.
    if (!a.ctl().SetDest(mnt + "/photos", false)) say("setdest");
    std::string block(4096, 'x');
    auto fd = base::OpenFile(mnt + "/remplissage", O_WRONLY | O_CREAT, 0600);
    // Writes 4096-byte blocks until a write fails, which leaves no free byte.
    while (base::WriteAll(fd->get(), block)) {
    }
    auto s = a.ctl().Status();
    if (!s) say("status");
    // The expected reply "true 0 " means the folder checks out, has 0 bytes free and has no
    // problem text; the trailing space comes from the empty %s.
    say(base::Sprintf("%t %d %s", s->DestOK, s->Free, s->DestProblem));
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[512];
  // Reads to end of file; the parent closed its own write end first, otherwise read would never
  // see it.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;)
    got.append(buf, n);
  ::close(pipefd[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Any reply other than skip or the expected line, such as setdest or status, fails the check
  // below.
  if (got == "skip") GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(got, "true 0 ");
#endif
}

TEST(StatusTest, StaleBackupAndUnknownProfile) {
  agentFiles a;
  auto cfg = a.cfg();
  // A recorded export time alone makes KeyExported true.
  cfg.key_exported_at = base::Time::Unix(1700000000);
  ASSERT_TRUE(config::Save(a.p.config, cfg));
  EXPECT_TRUE(a.ctl().Status()->KeyExported);
  // A stale backup turns KeyExported off despite the export time and adds a note at the end of
  // Notes.
  cfg.backup_stale = true;
  ASSERT_TRUE(config::Save(a.p.config, cfg));
  auto s = a.ctl().Status();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->KeyExported);
  ASSERT_FALSE(s->Notes.empty());
  EXPECT_EQ(s->Notes.back(),
            i18n::D("Des profils ont changé depuis la dernière clé de secours : la télécharger de "
                    "nouveau (elle garde les profils et leurs appareils)."));

  // An unknown profile name fails Status with the name quoted, while Language just returns empty.
  auto unknown = a.ctl("Personne").Status();
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), config::ErrUnknownProfile()));
  EXPECT_EQ(unknown.error().text(), "config: profil inconnu : \"Personne\"");
  EXPECT_EQ(a.ctl("Personne").Language(), "");

  // Without configuration: the command's message that the agent is not configured.
  base::TempDir empty;
  // Paths resolved for a folder never created, so there is no configuration to load.
  localController none(*platform::Resolve(empty.Join("rien")), false, nullptr, "");
  auto missing = none.Status();
  ASSERT_FALSE(missing);
  // Either the error's identity or its message text is accepted as proof.
  EXPECT_TRUE(base::Is(missing.error(), config::ErrNotConfigured()) ||
              missing.error().text().find("pas encore configuré") != std::string::npos)
      << missing.error().text();
}

// The profile's phones that are not revoked count; a registry that cannot be read
// leaves the count at zero without failing the status.
TEST(StatusTest, DevicesOfTheProfile) {
  agentFiles a;
  auto lea = a.ctl().CreateProfile("Léa", a.folder("lea"));
  ASSERT_TRUE(lea);
  {
    auto reg = lan::OpenDevices(base::JoinPath(a.p.state, "devices.db"));
    ASSERT_TRUE(reg);
    // The registry needs the token key from the agent's keys before it can pair.
    reg->SetTokenKey((*config::LoadKeys(*secrets::Default(a.p)))->TokenKey());
    // Pairs one phone through a fresh code for the given profile; an empty profile is the main
    // one.
    auto pair = [&](std::string_view profile) {
      return reg->Pair(reg->NewPairCodeFor(profile)->code, "Téléphone")->device;
    };
    (void)pair("");
    (void)pair(lea->ID);
    // The main profile gets one phone and Léa three, one of which is revoked below, so the counts
    // expected are 1 and 2.
    lan::Device gone = pair(lea->ID);
    (void)pair(lea->ID);
    ASSERT_TRUE(reg->Revoke(gone.ID));
    (void)reg->Close();
  }
  EXPECT_EQ(a.ctl().Status()->Devices, 1);
  EXPECT_EQ(a.ctl("Léa").Status()->Devices, 2);

  // Overwriting the registry with plain text makes it unreadable; Status still succeeds, with no
  // devices, no relay links and the relay off.
  ASSERT_TRUE(base::WriteFile(base::JoinPath(a.p.state, "devices.db"), "pas une base"));
  auto s = a.ctl("Léa").Status();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->Devices, 0);
  EXPECT_TRUE(s->Relay.empty());
  EXPECT_FALSE(s->RelayOn);
  EXPECT_EQ(s->ProfileName, "Léa");
}

// A folder move recorded for the profile shows in its status, and only in its own.
TEST(StatusTest, AMovePending) {
  agentFiles a;
  auto lea = a.ctl().CreateProfile("Léa", a.folder("lea"));
  ASSERT_TRUE(lea);
  moveJob job;
  job.Profile = lea->ID;
  job.From = a.folder("lea");
  job.To = a.folder("nouveau");
  job.State = std::string(kMoveRunning);
  job.Files = 10;
  job.Done = 4;
  job.Bytes = 1000;
  // Four of ten files and 400 of 1000 bytes both give 40 percent.
  job.DoneBytes = 400;
  job.Started = base::Time::Unix(1700000000);
  ASSERT_TRUE(saveMoveJob(a.p, job));
  auto s = a.ctl("Léa").Status();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Move);
  EXPECT_EQ(s->Move->To, job.To);
  EXPECT_EQ(s->Move->Percent(), 40);
  EXPECT_TRUE(ToJSON(*s).contains("move"));
  // The job names Léa's profile, so the main profile's status shows no move.
  EXPECT_FALSE(a.ctl().Status()->Move);
}

TEST(LanguageTest, SetChecksTheCodeAndEmptyClears) {
  agentFiles a;
  auto lea = a.ctl().CreateProfile("Léa", a.folder("lea"));
  ASSERT_TRUE(lea);
  struct Case {
    const char* profile;
    const char* code;
    bool ok;
    const char* stored;
  };
  // Profile names match without case, so "léa" finds Léa; the unknown code "xx" is refused and
  // leaves "de" stored, and the empty code clears the main profile's language.
  for (Case tc : {Case{"", "de", true, "de"}, Case{"léa", "it", true, "it"},
                  Case{"", "xx", false, "de"}, Case{"", "", true, ""}}) {
    SCOPED_TRACE(std::string(tc.profile) + "/" + tc.code);
    auto r = a.ctl(tc.profile).SetLanguage(tc.code);
    EXPECT_EQ(static_cast<bool>(r), tc.ok);
    if (!r) {
      EXPECT_EQ(r.error().text(), "langue inconnue");
    }
    EXPECT_EQ(a.ctl(tc.profile).Language(), tc.stored);
  }
  // Clearing the main language does not touch Léa's.
  EXPECT_EQ(a.cfg().main_language, "");
  EXPECT_EQ(a.cfg().Profile(lea->ID)->language, "it");
}

TEST(ProfilesTest, CreateNamesAndRefusals) {
  agentFiles a;
  // With inService true and a callback, each successful creation requests exactly one restart;
  // refused ones request none.
  int restarts = 0;
  localController c(
      a.p, true, [&] { ++restarts; }, "");
  struct Case {
    std::string name, ownerSID, ownerName, folder;
    std::string want;  // the name made, or the error's text
  };
  // 65 characters, one over the 64 allowed.
  const std::string tooLong(65, 'a');
  // An empty name becomes Profil, then Profil (2); with an owner, the part after a backslash or
  // slash names the profile, and the first owner takes over the main profile instead of adding
  // one. PROFIL clashes with Profil despite case, blank counts as empty, and p1 is already
  // Profil's folder.
  const Case cases[] = {
      {"", "", "", "p1", "Profil"},
      {"", "", "", "p2", "Profil (2)"},
      {"", "S-1-5-21-1", "PC\\lea", "lea", "lea"},  // takes over the main profile
      {"", "S-1-5-21-2", "DOMAINE/lea", "lea2", "lea (2)"},
      {"Tom", "S-1-5-21-3", "tom", "tom", "Tom"},
      {"PROFIL", "", "", "x1", "config: le profil \"Profil\" existe déjà"},
      {"  ", "", "", "x2", "config: nom de profil vide ou trop long (64 caractères au plus)"},
      {tooLong, "", "", "x3", "config: nom de profil vide ou trop long (64 caractères au plus)"},
      {"Zoé", "", "", "p1",
       "ingest: destination déjà utilisée par un autre agent : c'est le dossier du profil « "
       "Profil »"},
  };
  int made = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    // Snapshot of agent.json, compared after a refusal to show nothing was saved.
    const std::string before = a.agentJSON();
    auto p = c.createProfile(tc.name, a.folder(tc.folder), tc.ownerSID, tc.ownerName);
    if (tc.want.starts_with("config:") || tc.want.starts_with("ingest:")) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().text(), tc.want);
      EXPECT_EQ(a.agentJSON(), before);  // nothing saved
      continue;
    }
    ASSERT_TRUE(p) << p.error().text();
    ++made;
    EXPECT_EQ(p->Name, tc.want);
    EXPECT_EQ(p->Dest, a.folder(tc.folder));
    // The new profile's folder carries a marker naming the profile's identifier.
    EXPECT_EQ(*ingest::MarkerOwner(p->Dest), p->ID);
  }
  EXPECT_EQ(restarts, made);
  auto all = c.Profiles();
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const auto& p : *all)
    names.push_back(p.Name);
  // The main profile, taken over by its first owner, stays first; no profile was added
  // for it.
  EXPECT_EQ(names, (std::vector<std::string>{"lea", "Profil", "Profil (2)", "lea (2)", "Tom"}));
  // The first profile listed is the main one, whose identifier is the agent's.
  EXPECT_EQ((*all)[0].ID, a.cfg().agent_id);
  EXPECT_EQ(a.cfg().main_profile_name, "lea");
  EXPECT_EQ(a.cfg().target_user_sid, "S-1-5-21-1");
  EXPECT_FALSE(a.cfg().backup_stale);  // no key was exported yet

  // Once a key was exported, a new profile makes it stale.
  auto cfg = a.cfg();
  cfg.key_exported_at = base::Time::Now();
  ASSERT_TRUE(config::Save(a.p.config, cfg));
  // Creating a profile once a key has been exported marks the backup stale.
  ASSERT_TRUE(c.CreateProfile("Nina", a.folder("nina")));
  EXPECT_TRUE(a.cfg().backup_stale);
}

// Two processes creating profiles at the same moment keep every one of them.
TEST(ProfilesTest, ConcurrentCreationsFromTwoProcessesAreAllKept) {
#ifdef _WIN32
  GTEST_SKIP() << "the two processes are made with fork";
#else
  agentFiles a;
  std::vector<pid_t> kids;
  for (const char* who : {"a", "b"}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Inside the agent with no restart callback, a creation asks for no restart.
      localController c(a.p, true, nullptr, "");
      // Each process adds 50 profiles; 100 distinct names remain only if no save overwrote the
      // other process's additions.
      for (int i = 0; i < 50; ++i) {
        std::string name = base::Sprintf("%s-%d", who, i);
        if (!c.CreateProfile(name, a.folder(name))) ::_exit(1);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  auto cfg = a.cfg();
  std::set<std::string> names;
  for (const auto& p : cfg.profiles)
    names.insert(p.name);
  EXPECT_EQ(names.size(), 100u);
#endif
}

TEST(SetDestTest, GivesTheFolderAndRestarts) {
  agentFiles a;
  int restarts = 0;
  localController c(
      a.p, true, [&] { ++restarts; }, "");
  // A successful change of folder inside the agent requests one restart.
  ASSERT_TRUE(c.SetDest(a.folder("photos"), false));
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(a.cfg().dest_dir, a.folder("photos"));
  auto lea = c.CreateProfile("Léa", a.folder("lea"));
  ASSERT_TRUE(lea);
  // Léa's controller may not take the main profile's folder without force.
  auto other = c.WithProfile("LÉA");
  auto refused = other->SetDest(a.folder("photos"), false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ingest::ErrDestinationInUse()));
  // The refused SetDest requested no restart; the second one came from creating the profile.
  EXPECT_EQ(restarts, 2);  // the profile's creation only
  // With force, Léa's profile takes the folder and the main profile is left without one.
  ASSERT_TRUE(other->SetDest(a.folder("photos"), true));
  EXPECT_EQ(a.cfg().Profile(lea->ID)->dest_dir, a.folder("photos"));
  EXPECT_EQ(a.cfg().dest_dir, "");
}

TEST(ExportKeyTest, LengthIsCountedInCharactersAndTheExportIsRecorded) {
  agentFiles a;
  auto cfg = a.cfg();
  // Marked stale first, so a successful export must clear it.
  cfg.backup_stale = true;
  ASSERT_TRUE(config::Save(a.p.config, cfg));

  // Eleven characters are refused: no file is returned and no export time is recorded.
  ctlBackup shortOne = a.ctl().ExportKey("onze-caract");
  EXPECT_TRUE(shortOne.File.empty());
  ASSERT_TRUE(shortOne.Err);
  EXPECT_EQ(shortOne.Err.text(), "phrase de passe trop courte (au moins 12 caractères)");
  EXPECT_FALSE(a.cfg().key_exported_at);

  // Twelve accented characters take 24 bytes and are accepted, so the minimum length is counted in
  // characters, not bytes.
  const std::string accented = "éééééééééééé";  // 12 characters, 24 bytes
  ctlBackup b = a.ctl().ExportKey(accented);
  ASSERT_FALSE(b.Err) << b.Err.text();
  EXPECT_TRUE(b.File.starts_with("-----BEGIN AGE ENCRYPTED FILE-----"));
  EXPECT_TRUE(a.cfg().key_exported_at);
  EXPECT_FALSE(a.cfg().backup_stale);
  base::StringReader r(b.File);
  // The file decrypts with the same passphrase to keys carrying this agent's identifier and
  // recipient.
  auto back = crypto::ImportKeysExtra(r, accented);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->keys->AgentID(), a.cfg().agent_id);
  EXPECT_EQ(back->keys->Recipient(), a.cfg().public_keys->age_recipient);
}

}  // namespace
}  // namespace agent
