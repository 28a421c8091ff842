// The administration and per-user channels over real named pipes (each test on a pipe
// name of its own, with the access lists the service uses): a key exported and restored
// through the administration pipe, a caller bound to its own profiles by its process's
// account, the write proof's owner read from the file, and a caller that never speaks.
#include <windows.h>
// windows.h first
#include <gtest/gtest.h>

#include <thread>

#include "agent/adminchan.h"
#include "agent/host/accounts.h"
#include "agent/logrecorder_test.h"
#include "agent/userpipe.h"
#include "base/file.h"
#include "base/path.h"
#include "base/unicode.h"
#include "config/config.h"
#include "config/keys.h"
#include "secrets/store.h"

namespace agent {
namespace {

std::string uniquePipe(std::string_view what) {
  return "\\\\.\\pipe\\qb-test-" + std::string(what) + "-" + randomToken().substr(0, 12);
}

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

logging::Logger quiet() {
  static testing::recorder logs;
  return logs.logger();
}

// Serves fn on its own thread until the test's end.
struct serving {
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Context::Background());
  base::Result<void> served;
  std::thread t;
  template <typename F>
  explicit serving(F fn) {
    t = std::thread([this, fn] { served = fn(ctx.first); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ~serving() {
    ctx.second();
    t.join();
  }
};

TEST(AdminPipeTest, ExportAndImportOverTheNamedPipe) {
  base::TempDir dir;
  platform::Paths p = *platform::Resolve(dir.Join("etat"));
  ASSERT_TRUE(p.MkdirAll());
  auto cfg = config::LoadOrCreate(p.config);
  ASSERT_TRUE(cfg);
  std::shared_ptr<const secrets::Store> store(secrets::Default(p));
  auto keys = config::LoadOrCreateKeys(*store, *cfg);
  ASSERT_TRUE(keys) << keys.error().text();
  auto transport = namedPipeTransport(uniquePipe("admin"), std::string(kAdminPipeSDDL));
  logging::Logger log = quiet();
  serving s([&](const base::Context& ctx) { return serveAdminOn(ctx, *transport, p, log, store); });

  auto exported = adminCallOn(*transport, {.Op = "export", .Passphrase = "douze caractères"});
  ASSERT_TRUE(exported) << exported.error().text();
  ASSERT_FALSE(exported->Backup.empty());
  EXPECT_TRUE(exported->Backup.starts_with("-----BEGIN AGE ENCRYPTED FILE-----"));
  // Kept for the Linux side, which opens it with age -d when asked to.
  if (const char* out = std::getenv("QB_EXPORTED_KEY")) {
    ASSERT_TRUE(base::WriteFileAtomic(out, exported->Backup));
  }

  auto imported = adminCallOn(*transport, {.Op = "import",
                                           .Passphrase = "douze caractères",
                                           .Backup = exported->Backup,
                                           .CurrentID = cfg->agent_id});
  ASSERT_TRUE(imported) << imported.error().text();
  ASSERT_TRUE(imported->Imported);
  EXPECT_EQ(imported->Imported->AgentID, cfg->agent_id);

  auto wrong = adminCallOn(*transport, {.Op = "import",
                                        .Passphrase = "pas la bonne phrase",
                                        .Backup = exported->Backup,
                                        .CurrentID = cfg->agent_id});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text().find("phrase de passe"), std::string::npos)
      << wrong.error().text();

  auto unknown = adminCallOn(*transport, {.Op = "efface"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "opération inconnue \"efface\"");
}

TEST(AdminPipeTest, NoServiceFailsWithinTheDialTime) {
  auto transport = namedPipeTransport(uniquePipe("absent"), std::string(kAdminPipeSDDL));
  const auto t0 = std::chrono::steady_clock::now();
  auto r = adminCallOn(*transport, {.Op = "export", .Passphrase = "douze caractères"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("le service Fernhollow ne répond pas"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
  userReply u = userCallOn(*transport, {.Op = "status"});
  EXPECT_TRUE(base::Is(u.err, ErrServiceDown()));
}

TEST(AdminPipeTest, AnotherServerOnTheNameIsRefused) {
  const std::string name = uniquePipe("twice");
  auto a = namedPipeTransport(name, std::string(kAdminPipeSDDL));
  auto first = a->Listen();
  ASSERT_TRUE(first) << first.error().text();
  auto second = a->Listen();
  if (second && underWine()) GTEST_SKIP() << "Wine does not refuse a second first instance";
  EXPECT_FALSE(second);
}

// An agent whose main profile belongs to the test's own account and whose profile
// "Autre" belongs to another one.
struct userChannel {
  base::TempDir dir;
  platform::Paths p = *platform::Resolve(dir.Join("etat"));
  std::shared_ptr<adminTransport> transport =
      namedPipeTransport(uniquePipe("user"), std::string(kUserPipeSDDL));
  std::string me, mainID, otherID;
  logging::Logger log = quiet();
  std::unique_ptr<serving> s;

  explicit userChannel(base::Duration deadline = kUserDeadline) {
    auto sid = SystemAccounts().CurrentUserSID();
    EXPECT_TRUE(sid);
    me = sid ? *sid : "";
    EXPECT_TRUE(p.MkdirAll());
    auto cfg = config::LoadOrCreate(p.config);
    EXPECT_TRUE(cfg);
    cfg->target_user_sid = me;
    cfg->name = "Maison";
    auto other = cfg->AddProfile("Autre", "S-1-5-21-1-2-3-1001", "");
    EXPECT_TRUE(other);
    otherID = other->id;
    mainID = cfg->agent_id;
    EXPECT_TRUE(config::Save(p.config, *cfg));
    s = std::make_unique<serving>([this, deadline](const base::Context& ctx) {
      return serveUserOn(ctx, *transport, p, log, {}, deadline);
    });
  }
  pipeController as(std::string profile = "") const { return pipeController(transport, profile); }
};

TEST(UserPipeTest, CallerSeesOnlyItsOwnProfiles) {
  userChannel ch;
  auto list = ch.as().Profiles();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, ch.mainID);

  auto status = ch.as().Status();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_TRUE(status->Running);
  EXPECT_FALSE(status->NoProfile);

  // Another account's profile, named by its identifier: refused, for status too.
  auto theirs = ch.as(ch.otherID).Status();
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error().text(), ErrProfileOfOther().text());
  auto devices = ch.as(ch.otherID).Devices();
  ASSERT_FALSE(devices);
}

TEST(UserPipeTest, ProofFileOwnedByTheCaller) {
  userChannel ch;
  base::TempDir photos;
  const std::string folder = photos.Join("Bob");
  ASSERT_TRUE(base::MkdirAll(folder, 0750));
  auto made = ch.as().CreateProfile("Bob", folder);
  if (!made && made.error().text().find("pas accessible en écriture") != std::string::npos) {
    GTEST_SKIP() << "Wine reports a file owner other than the token's user: "
                 << made.error().text();
  }
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->Name, "Bob");
  auto cfg = config::Load(ch.p.config);
  ASSERT_TRUE(cfg);
  auto bob = cfg->Profile("Bob");
  ASSERT_TRUE(bob);
  EXPECT_TRUE(base::EqualFold(bob->owner_sid, ch.me));
  // The proof file is gone after the call (the profile's own files stay).
  auto left = base::ReadDir(folder);
  ASSERT_TRUE(left);
  for (const base::DirEntry& e : *left) {
    EXPECT_FALSE(std::string_view(e.name).starts_with(kProofPrefix)) << e.name;
  }

  // A proof the service did not issue is refused, whoever made the file.
  ASSERT_TRUE(
      base::WriteFileAtomic(base::JoinPath(folder, ".quillbrook-preuve-0123456789abcdef"), ""));
  auto forged = checkWriteProof(folder, "..\\x", ch.me);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().text(), "preuve d'écriture absente ou invalide");
  auto owned = checkWriteProof(folder, ".quillbrook-preuve-0123456789abcdef", ch.me);
  EXPECT_TRUE(owned) << owned.error().text();
  auto stranger =
      checkWriteProof(folder, ".quillbrook-preuve-0123456789abcdef", "S-1-5-21-1-2-3-1001");
  if (!persistentACLs(folder)) {
    EXPECT_TRUE(stranger);
  } else {
    EXPECT_FALSE(stranger);
  }
}

TEST(UserPipeTest, SilentCallerIsDroppedAfterTheDeadline) {
  userChannel ch(std::chrono::seconds(1));
  auto silent = ch.transport->Dial(kUserDialTimeout);
  ASSERT_TRUE(silent) << silent.error().text();
  // Served meanwhile.
  auto list = ch.as().Profiles();
  ASSERT_TRUE(list) << list.error().text();

  (*silent)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  const auto t0 = std::chrono::steady_clock::now();
  char buf[64];
  auto n = (*silent)->Read(buf);
  const auto took = std::chrono::steady_clock::now() - t0;
  // Dropped without an answer: the end of the stream (or a broken pipe), long before
  // the client's own deadline.
  if (n) {
    EXPECT_EQ(*n, 0u);
  }
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace agent
