// The per-user channel over a real Unix-domain socket, with the test's own account
// (root) and a second one (nobody, 65534) as callers: who sees and changes which
// profile, the write proof and its refusals, broken and oversized requests, and a
// caller that never speaks.
#include "agent/userpipe.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "agent/ctljson.h"
#include "agent/logrecorder_test.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "config/config.h"
#include "ingest/errors.h"

namespace agent {
namespace {

constexpr std::string_view kRoot = "S-1-22-1-0";
constexpr std::string_view kNobody = "S-1-22-1-65534";

bool waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 500 && !cond(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// An agent whose main profile belongs to root and whose profile "Bob" belongs to
// nobody, serving the channel for the length of a test.
struct channel {
  base::TempDir dir;
  platform::Paths p = *platform::Resolve(dir.Join("etat"));
  std::string sock = dir.Join("run/user.sock");
  std::shared_ptr<adminTransport> transport = unixUserTransport(sock);
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Context::Background());
  testing::recorder logs;
  std::string mainID, bobID;
  base::Result<void> served;
  std::thread server;

  explicit channel(base::Duration deadline = kUserDeadline) {
    EXPECT_TRUE(base::Chmod(dir.path(), 0755));
    EXPECT_TRUE(p.MkdirAll());
    auto cfg = config::LoadOrCreate(p.config);
    EXPECT_TRUE(cfg);
    cfg->target_user_sid = std::string(kRoot);
    cfg->name = "Maison";
    auto bob = cfg->AddProfile("Bob", kNobody, "");
    EXPECT_TRUE(bob);
    bobID = bob->id;
    mainID = cfg->agent_id;
    EXPECT_TRUE(config::Save(p.config, *cfg));
    server = std::thread([this, deadline] {
      served = serveUserOn(ctx.first, *transport, p, logs.logger(), {}, deadline);
    });
    EXPECT_TRUE(waitFor([&] { return base::Exists(sock); }));
  }
  ~channel() {
    ctx.second();
    server.join();
  }
  pipeController as(std::string profile = "") const { return pipeController(transport, profile); }
  config::Config cfg() const { return *config::Load(p.config); }
  // One raw exchange: what the server answers to these bytes.
  std::string raw(std::string_view request) {
    auto c = transport->Dial(kUserDialTimeout);
    EXPECT_TRUE(c);
    if (!c) return "";
    (*c)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    EXPECT_TRUE((*c)->Write(request));
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = (*c)->Read(buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }
  userResponse call(const userRequest& req) {
    auto r = decodeUserResponse(raw(encodeUserRequest(req)));
    EXPECT_TRUE(r);
    return r ? *r : userResponse{};
  }
};

// Runs fn in a child process of account nobody and gives what it printed; nullopt
// when this host cannot change accounts.
std::optional<std::string> asNobody(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    std::string out = fn();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return std::nullopt;
  return out;
}

std::string errText(const base::Error& e) {
  return e ? e.text() : "ok";
}
std::string errText(const base::Result<void>& r) {
  return r ? "ok" : r.error().text();
}

TEST(UserChannelTest, RandomTokenAndRecords) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string t = randomToken();
    ASSERT_EQ(t.size(), 48u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 20u);

  // Only "op" is written when the rest is empty; every field survives the trip.
  EXPECT_EQ(encodeUserRequest({.Op = "status"}), "{\"op\":\"status\"}\n");
  userRequest full{"move", "/d", true, "k", "pw", ".quillbrook-preuve-1", "p1", "n"};
  EXPECT_EQ(encodeUserRequest(full),
            "{\"op\":\"move\",\"path\":\"/d\",\"force\":true,\"id\":\"k\",\"passphrase\":\"pw\","
            "\"proof\":\".quillbrook-preuve-1\",\"profile\":\"p1\",\"name\":\"n\"}\n");
  auto back = decodeUserRequest(encodeUserRequest(full) + "{\"op\":\"suite\"}");
  ASSERT_TRUE(back);
  EXPECT_EQ(encodeUserRequest(*back), encodeUserRequest(full));

  EXPECT_EQ(encodeUserResponse({}), "{}\n");
  userResponse r;
  r.Error = "é";
  r.Status = ctlStatus{.Running = true, .Name = "Maison"};
  r.Devices.push_back({.ID = "d1",
                       .Name = "Tél",
                       .CreatedAt = base::Time::Unix(1700000000),
                       .Settings = {.FreeSpace = true},
                       .CanView = true});
  r.Backup = std::string("\0\xff", 2);
  r.Count = 3;
  r.Trash.push_back({.ItemID = "i", .Pending = true, .CreatedAt = base::Time::Unix(5)});
  r.List = {{"a", "A", "/a"}};
  r.Profile = ctlProfile{"b", "B", ""};
  r.Language = "de";
  auto rb = decodeUserResponse(encodeUserResponse(r));
  ASSERT_TRUE(rb) << rb.error().text();
  EXPECT_EQ(encodeUserResponse(*rb), encodeUserResponse(r));
  EXPECT_EQ(rb->Devices, r.Devices);
  EXPECT_EQ(rb->Trash, r.Trash);
  auto dj = base::DumpJSON(ToJSON(r.Devices[0]));
  EXPECT_NE(dj.find("\"Settings\":{\"free_space\":true,\"pc_deletions\":false"), std::string::npos)
      << dj;
  EXPECT_FALSE(decodeUserResponse("[1]"));
  EXPECT_FALSE(decodeUserRequest("{\"op\":3}"));
}

TEST(UserChannelTest, OwnerIsBoundToOwnProfilesAndProvesFolders) {
  channel c;
  // Root owns the main profile only; nothing is named: bound to it.
  auto list = c.as().Profiles();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, c.mainID);
  EXPECT_TRUE(c.as().SetLanguage("de"));
  EXPECT_EQ(c.as().Language(), "de");
  EXPECT_EQ(c.cfg().main_language, "de");

  // Another account's profile, for any op, reading ones included.
  for (std::string op : {"status", "profiles", "language", "set_language"}) {
    auto resp = c.call({.Op = op, .Profile = c.bobID, .Name = "fr"});
    EXPECT_EQ(resp.Error, ErrProfileOfOther().text()) << op;
  }
  EXPECT_EQ(errText(c.as(c.bobID).SetLanguage("fr")), ErrProfileOfOther().text());
  EXPECT_EQ(c.cfg().Profile(c.bobID)->language, "");

  // A folder of root's own: the proof is made, accepted and removed afterwards.
  std::string photos = c.dir.Join("photos");
  ASSERT_TRUE(base::MkdirAll(photos, 0755));
  EXPECT_EQ(errText(c.as().SetDest(photos, false)), "ok");
  EXPECT_EQ(c.cfg().dest_dir, photos);
  auto left = base::ReadDir(photos);
  ASSERT_TRUE(left);
  for (const auto& e : *left)
    EXPECT_FALSE(e.name.starts_with(kProofPrefix)) << e.name;

  // A move target that does not exist is made by the caller first.
  std::string target = c.dir.Join("neuf/photos");
  auto moved = c.as().MoveTo(target, false);
  EXPECT_TRUE(base::Exists(target));
  (void)moved;  // the move itself is the move job's business

  // Proofs the service did not issue, or that are not what they claim.
  std::string other = c.dir.Join("autre");
  ASSERT_TRUE(base::MkdirAll(other, 0755));
  const std::string bad = "preuve d'écriture absente ou invalide";
  std::string issued = c.call({.Op = "proof", .Path = other}).Proof;
  ASSERT_TRUE(issued.starts_with(kProofPrefix)) << issued;
  ASSERT_EQ(issued.size(), kProofPrefix.size() + 16);
  std::string elsewhere = c.call({.Op = "proof", .Path = other}).Proof;
  ASSERT_NE(elsewhere, issued);
  ASSERT_TRUE(base::WriteFile(base::JoinPath(photos, elsewhere), ""));
  ASSERT_TRUE(base::WriteFile(base::JoinPath(other, ".quillbrook-preuve-0000000000000000"), ""));
  ASSERT_TRUE(base::WriteFile(base::JoinPath(other, issued), ""));
  struct {
    std::string proof, path, want;
  } cases[] = {
      {"", other, bad},
      {"sous/" + issued, other, bad},
      {"preuve-" + issued, other, bad},
      {".quillbrook-preuve-0000000000000000", other, bad},  // never issued
      {elsewhere, photos, bad},                             // issued for another folder
      {issued, other, "ok"},
      {issued, other, bad},  // good once
  };
  for (const auto& k : cases) {
    auto resp = c.call({.Op = "set_dest", .Path = k.path, .Proof = k.proof});
    EXPECT_EQ(resp.Error.empty() ? "ok" : resp.Error, k.want) << k.proof << " in " << k.path;
  }

  // A proof planted as a link, under the very name the service issued.
  std::string linked = c.dir.Join("lien");
  ASSERT_TRUE(base::MkdirAll(linked, 0755));
  std::string name = c.call({.Op = "proof", .Path = linked}).Proof;
  ASSERT_EQ(::symlink(c.dir.Join("etat/agent.json").c_str(), base::JoinPath(linked, name).c_str()),
            0);
  EXPECT_EQ(c.call({.Op = "set_dest", .Path = linked, .Proof = name}).Error, bad);

  // A folder that is itself a link is not proved through.
  std::string via = c.dir.Join("via");
  ASSERT_EQ(::symlink(other.c_str(), via.c_str()), 0);
  name = c.call({.Op = "proof", .Path = via}).Proof;
  ASSERT_TRUE(base::WriteFile(base::JoinPath(other, name), ""));
  EXPECT_TRUE(c.call({.Op = "set_dest", .Path = via, .Proof = name})
                  .Error.starts_with("preuve d'écriture introuvable : "));

  // Unknown ops, broken and oversized requests.
  EXPECT_EQ(c.call({.Op = "effacer"}).Error, "opération inconnue \"effacer\"");
  EXPECT_EQ(c.raw("pas du json\n"), "");
  EXPECT_EQ(c.raw("{\"op\":\"status\",\"name\":\"" + std::string(kUserMaxMessage, 'x') + "\"}\n"),
            "");
  EXPECT_TRUE(c.as().Status());

  // Reads of the state leave no trace; every other op, refused or not, leaves one.
  const size_t before = c.logs.count("réglage depuis l'icône");
  EXPECT_TRUE(c.as().Profiles());
  EXPECT_TRUE(c.as().Status());
  EXPECT_EQ(c.logs.count("réglage depuis l'icône"), before);
  EXPECT_TRUE(c.as().Devices());
  (void)c.as(c.bobID).Revoke("x");
  auto recs = c.logs.with("réglage depuis l'icône");
  ASSERT_EQ(recs.size(), before + 2);
  EXPECT_EQ(testing::recorder::attr(recs.back(), "opération"), "revoke");
  EXPECT_EQ(testing::recorder::attr(recs.back(), "profil"), c.bobID);
  EXPECT_EQ(testing::recorder::attr(recs.back(), "erreur"), ErrProfileOfOther().text());
}

TEST(UserChannelTest, IssuedProofNames) {
  proofNames names;
  std::string first = names.Issue("a", "/d");
  std::vector<std::string> later;
  for (size_t i = 0; i < kProofsPerAccount; ++i)
    later.push_back(names.Issue("a", "/d"));
  std::string other = names.Issue("b", "/d");
  EXPECT_FALSE(names.Take("a", "/d", first));  // dropped for the newer ones
  EXPECT_FALSE(names.Take("a", "/d", other));  // another account's, and used up by trying
  EXPECT_FALSE(names.Take("b", "/d", other));
  EXPECT_FALSE(names.Take("A", "/d", later[0]));
  EXPECT_FALSE(names.Take("a", "/d", later[0]));
  EXPECT_TRUE(names.Take("a", "/d", later.back()));
  EXPECT_FALSE(names.Take("a", "/d", later.back()));
  EXPECT_FALSE(names.Take("a", "/e", later[1]));
}

TEST(UserChannelTest, FolderSwappedAfterTheProofIsRefused) {
  base::TempDir d;
  std::string folder = d.Join("photos"), elsewhere = d.Join("ailleurs");
  ASSERT_TRUE(base::MkdirAll(folder, 0755));
  ASSERT_TRUE(base::MkdirAll(elsewhere, 0755));
  const std::string name = std::string(kProofPrefix) + "0123456789abcdef";
  ASSERT_TRUE(base::WriteFile(base::JoinPath(folder, name), ""));
  auto seen = checkWriteProof(folder, name, "s-1-22-1-" + std::to_string(::geteuid()));
  ASSERT_TRUE(seen) << seen.error().text();
  EXPECT_TRUE(sameFolder(folder, *seen));
  // Between the proof and the write the caller puts a link in the folder's place.
  ASSERT_TRUE(base::Rename(folder, d.Join("vieux")));
  ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
  EXPECT_FALSE(sameFolder(folder, *seen));
  ASSERT_TRUE(base::Remove(folder));
  ASSERT_TRUE(base::MkdirAll(folder, 0755));  // another folder under the same name
  EXPECT_FALSE(sameFolder(folder, *seen));
}

TEST(UserChannelTest, SecondAccountSeesAndChangesOnlyItsOwn) {
  channel c;
  std::string mine = c.dir.Join("bob");
  for (const std::string& d : {mine, mine + "2"}) {
    ASSERT_TRUE(base::MkdirAll(d, 0755));
    ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
  }
  std::string rootOnly = c.dir.Join("root-only");
  ASSERT_TRUE(base::MkdirAll(rootOnly, 0755));

  auto out = asNobody([&] {
    std::string s;
    auto list = c.as().Profiles();
    s += "profiles=" +
         (list ? std::to_string(list->size()) + ":" + (*list)[0].Name : list.error().text()) + "\n";
    s += "main=" + errText(c.as(c.mainID).SetLanguage("it")) + "\n";
    s += "own=" + errText(c.as().SetLanguage("es")) + "\n";
    s += "rootonly=" + errText(c.as().SetDest(rootOnly, false)) + "\n";
    s += "mine=" + errText(c.as().SetDest(mine, false)) + "\n";
    s += "export=" + errText(c.as().ExportKey("une phrase assez longue").Err) + "\n";
    return s;
  });
  if (!out) GTEST_SKIP() << "cannot change accounts here";
  EXPECT_TRUE(
      out->starts_with("profiles=1:Bob\n"
                       "main=ce profil appartient à un autre compte de l'ordinateur\n"
                       "own=ok\n"
                       "rootonly=impossible d'écrire dans " +
                       rootOnly + " avec votre compte : "))
      << *out;
  // The rest of the text names the random file; check the other lines apart.
  auto at = out->find("\nmine=");
  ASSERT_NE(at, std::string::npos) << *out;
  EXPECT_EQ(out->substr(at),
            "\nmine=ok\n"
            "export=la clé de secours se télécharge depuis le compte du profil principal (ou "
            "par un administrateur)\n");
  config::Config cfg = c.cfg();
  EXPECT_EQ(cfg.main_language, "");
  EXPECT_EQ(cfg.Profile(c.bobID)->language, "es");
  EXPECT_EQ(cfg.Profile(c.bobID)->dest_dir, mine);
  EXPECT_EQ(cfg.dest_dir, "");

  // A proof that root made in the folder nobody cannot write, under a name issued to
  // nobody: its owner is not the caller.
  out = asNobody([&] {
    userRequest ask{.Op = "proof", .Path = rootOnly};
    userReply issued = userCallOn(*c.transport, ask);
    return issued.resp.Proof;
  });
  ASSERT_TRUE(out && out->starts_with(kProofPrefix));
  std::string name = *out;
  ASSERT_TRUE(base::WriteFile(base::JoinPath(rootOnly, name), ""));
  out = asNobody([&] {
    userReply r = userCallOn(*c.transport, {.Op = "set_dest", .Path = rootOnly, .Proof = name});
    return errText(r.err);
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "ce dossier n'est pas accessible en écriture à l'utilisateur de Fernhollow : choisir "
            "un dossier à vous ou un disque externe");

  // Nor through a link it plants in its own folder under the issued name, pointing at
  // a file that root owns.
  out = asNobody([&] {
    userReply issued = userCallOn(*c.transport, {.Op = "proof", .Path = mine});
    std::string link = base::JoinPath(mine, issued.resp.Proof);
    if (issued.err || ::symlink(base::JoinPath(rootOnly, name).c_str(), link.c_str()) != 0) {
      return std::string("no link");
    }
    userReply r =
        userCallOn(*c.transport, {.Op = "set_dest", .Path = mine, .Proof = issued.resp.Proof});
    (void)base::Remove(link);
    return errText(r.err);
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "preuve d'écriture absente ou invalide");

  // A caller with no profile at all.
  auto cfg2 = c.cfg();
  ASSERT_TRUE(cfg2.RemoveProfile(c.bobID));
  ASSERT_TRUE(config::Save(c.p.config, cfg2));
  out = asNobody([&] {
    auto st = c.as().Status();
    std::string s = st ? (st->NoProfile && st->Running && st->Name == "Maison" ? "none" : "bound")
                       : st.error().text();
    auto pairing = c.as().Pair();
    s += "|" + (pairing ? std::string("paired") : pairing.error().text());
    // Bob's old folder is marked for the profile that was removed: the refusal keeps
    // its identity across the channel, and the proof file is gone afterwards.
    auto taken = c.as().CreateProfile("Bob 2", mine);
    s += "|" + std::string(!taken && base::Is(taken.error(), ingest::ErrDestinationInUse())
                               ? "in use"
                               : "?");
    auto entries = base::ReadDir(mine);
    if (!entries) return s + "|" + entries.error().text();
    for (const auto& e : *entries) {
      if (e.name.starts_with(kProofPrefix)) s += "|left " + e.name;
    }
    auto made = c.as().CreateProfile("Bob 2", mine + "2");
    s += "|" + (made ? made->Name : made.error().text());
    return s;
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "none|" + ErrNoProfileYet().text() + "|in use|Bob 2");
  auto owned = c.cfg().OwnedBy(kNobody);
  ASSERT_EQ(owned.size(), 1u);
  EXPECT_EQ(owned[0].dest_dir, mine + "2");
}

TEST(UserChannelTest, SilentCallerIsDroppedWhileOthersAreServed) {
  channel c(std::chrono::milliseconds(500));
  auto silent = c.transport->Dial(kUserDialTimeout);
  ASSERT_TRUE(silent);
  (*silent)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  // Served while the silent one holds its connection.
  EXPECT_EQ(c.as().Language(), "");
  EXPECT_TRUE(c.as().Profiles());
  // Then the silent caller is closed without an answer.
  char buf[16];
  auto n = (*silent)->Read(buf);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 0u);
}

TEST(UserChannelTest, NoServiceAndNoServing) {
  base::TempDir d;
  pipeController pc(unixUserTransport(d.Join("run/user.sock")), "");
  auto st = pc.Status();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Running);
  EXPECT_TRUE(base::Is(pc.Profiles().error(), ErrServiceDown()));
  EXPECT_EQ(pc.Language(), "");

  // This system's agent never serves it: it does not run as the Windows service.
  platform::Paths p = *platform::Resolve(d.Join("etat"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  EXPECT_TRUE(serveUser(ctx, p, logging::Logger(), {}));
}

}  // namespace
}  // namespace agent
