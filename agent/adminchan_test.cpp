// The administration channel, server and client over a real Unix-domain socket: the
// two operations, the one error that keeps its identity, unknown operations, broken
// requests, callers from another account, and a service that does not answer.
#include "agent/adminchan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "config/keys.h"
#include "crypto/keys.h"
#include "i18n/i18n.h"
#include "protocol/ids.h"

namespace agent {
namespace {

const std::string kPass = "phrase du canal d'administration";

// A service's key store and the channel it serves, for the length of a test.
struct channel {
  base::TempDir dir;
  platform::Paths p = *platform::Resolve(dir.Join("etat"));
  std::shared_ptr<const secrets::Store> store =
      std::make_shared<secrets::File>(dir.Join("etat/keys.json"));
  std::string sock = dir.Join("admin/admin.sock");
  std::shared_ptr<adminTransport> transport = unixAdminTransport(sock);
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Context::Background());
  base::Result<void> served;
  std::thread server;

  channel() {
    EXPECT_TRUE(p.MkdirAll());
    auto keys = crypto::GenerateAgentKeys();
    EXPECT_TRUE(config::SaveKeys(*store, **keys));
    server = std::thread(
        [this] { served = serveAdminOn(ctx.first, *transport, p, logging::Logger(), store); });
    EXPECT_TRUE(testutil_wait([&] { return base::Exists(sock); }));
  }
  ~channel() {
    ctx.second();
    server.join();
  }
  static bool testutil_wait(const std::function<bool()>& cond) {
    for (int i = 0; i < 500 && !cond(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return cond();
  }
  std::string agentID() const { return (*config::LoadKeys(*store))->AgentID(); }
  // One raw exchange: what the server answers to these bytes.
  std::string raw(std::string_view request) {
    auto c = transport->Dial(kAdminDialTimeout);
    EXPECT_TRUE(c);
    // The import derives its key from the passphrase first: slow on a busy machine.
    (*c)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::minutes(5));
    EXPECT_TRUE((*c)->Write(request));
    std::string got;
    char buf[4096];
    for (;;) {
      auto n = (*c)->Read(buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    return got;
  }
};

TEST(AdminMessagesTest, KeysOmissionsAndBytes) {
  adminRequest req;
  req.Op = "export";
  EXPECT_EQ(encodeAdminRequest(req), "{\"op\":\"export\",\"passphrase\":\"\"}\n");
  req = {"import", "p", std::string("\x01\x02\xff", 3), "id", true};
  const std::string text = encodeAdminRequest(req);
  EXPECT_EQ(text,
            "{\"op\":\"import\",\"passphrase\":\"p\",\"backup\":\"AQL/\",\"current_id\":\"id\","
            "\"allow_replace\":true}\n");
  auto back = decodeAdminRequest(text + "{\"suite\":1}");  // only the first value counts
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Backup, req.Backup);
  EXPECT_TRUE(back->AllowReplace);

  adminResponse resp;
  EXPECT_EQ(encodeAdminResponse(resp), "{}\n");
  resp.Imported = importResult{"a", "age1x", "00", "{\"profiles\":[]}"};
  EXPECT_EQ(encodeAdminResponse(resp),
            "{\"imported\":{\"agent_id\":\"a\",\"age_recipient\":\"age1x\",\"spki_sha256\":\"00\","
            "\"extra\":{\"profiles\":[]}}}\n");
  auto r = decodeAdminResponse(encodeAdminResponse(resp));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->Imported, *resp.Imported);
  EXPECT_FALSE(decodeAdminResponse("[1]"));
}

TEST(AdminChannelTest, ExportAndImportThroughTheService) {
  channel c;
  EXPECT_EQ(base::Stat(c.dir.Join("admin"))->st_mode & 0777, 0700u);

  adminRequest exp{"export", kPass, "", "", false};
  auto exported = adminCallOn(*c.transport, exp);
  ASSERT_TRUE(exported) << exported.error().text();
  EXPECT_TRUE(exported->Backup.starts_with("-----BEGIN AGE ENCRYPTED FILE-----"));

  // The service now holds another agent's keys: the file exported above is another
  // agent's. Refused unless replacing is allowed; the refusal travels as its code and
  // comes back as the error itself.
  const std::string exportedID = c.agentID();
  ASSERT_TRUE(config::SaveKeys(*c.store, **crypto::GenerateAgentKeys()));
  const std::string currentID = c.agentID();
  adminRequest imp{"import", kPass, exported->Backup, currentID, false};
  auto reply = base::ParseJSON(c.raw(encodeAdminRequest(imp)));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["code"], "would_replace");
  EXPECT_EQ((*reply)["error"], ErrOtherAgentBackup().text());
  EXPECT_EQ(decodeAdminResponse(base::DumpJSON(*reply))->Error, ErrOtherAgentBackup().text());
  EXPECT_EQ(c.agentID(), currentID);  // nothing stored

  imp.AllowReplace = true;
  auto done = adminCallOn(*c.transport, imp);
  ASSERT_TRUE(done) << done.error().text();
  ASSERT_TRUE(done->Imported);
  EXPECT_EQ(done->Imported->AgentID, exportedID);
  EXPECT_EQ(c.agentID(), exportedID);
  EXPECT_EQ(done->Imported->AgeRecipient, (*config::LoadKeys(*c.store))->Recipient());

  // The service's other failures come back as plain errors in their French text.
  imp.Passphrase = "pas la bonne phrase";
  auto wrong = adminCallOn(*c.transport, imp);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "crypto: phrase de passe incorrecte");
  EXPECT_EQ(i18n::AsMsg(wrong.error()), nullptr);
}

// The client turns the code back into the error itself, so that the command can tell it
// from the others; a code it does not know leaves a plain error.
TEST(AdminChannelTest, KnownCodesComeBackAsTheirError) {
  struct fakeService final : adminTransport {
    std::string answer;
    base::Result<std::unique_ptr<adminListener>> Listen() override {
      return base::Fail(base::New("no"));
    }
    base::Result<std::unique_ptr<adminConn>> Dial(base::Duration) override {
      struct conn final : adminConn {
        std::string answer;
        bool read = false;
        base::Result<size_t> Read(std::span<char> buf) override {
          if (read) return size_t{0};
          read = true;
          std::copy(answer.begin(), answer.end(), buf.begin());
          return answer.size();
        }
        base::Result<void> Write(std::string_view) override { return {}; }
        void SetDeadline(std::chrono::steady_clock::time_point) override {}
      };
      auto c = std::make_unique<conn>();
      c->answer = answer;
      return std::unique_ptr<adminConn>(std::move(c));
    }
  };
  fakeService svc;
  svc.answer = "{\"error\":\"texte du service\",\"code\":\"would_replace\"}\n";
  auto r = adminCallOn(svc, adminRequest{"import", kPass, "x", "id", false});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrOtherAgentBackup()));
  svc.answer = "{\"error\":\"texte du service\",\"code\":\"autre\"}\n";
  r = adminCallOn(svc, adminRequest{"import", kPass, "x", "id", false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "texte du service");
  EXPECT_FALSE(base::Is(r.error(), ErrOtherAgentBackup()));
}

TEST(AdminChannelTest, UnknownOperationsBrokenRequestsAndStrangers) {
  channel c;
  EXPECT_EQ(c.raw("{\"op\":\"effacer\",\"passphrase\":\"\"}\n"),
            "{\"error\":\"opération inconnue \\\"effacer\\\"\"}\n");
  auto unknown = adminCallOn(*c.transport, adminRequest{"ef\"facer", "", "", "", false});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "opération inconnue \"ef\\\"facer\"");

  // A request that does not read: closed without an answer.
  EXPECT_EQ(c.raw("pas du json\n"), "");
  EXPECT_EQ(c.raw("[\"export\"]\n"), "");

  // A caller of another account reaching the socket (the folder opened to all by
  // mistake) is turned away before its request is read.
  ASSERT_TRUE(base::Chmod(c.dir.path(), 0755));
  ASSERT_TRUE(base::Chmod(c.dir.Join("admin"), 0755));
  ASSERT_TRUE(base::Chmod(c.sock, 0777));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto conn = c.transport->Dial(kAdminDialTimeout);
    if (!conn) ::_exit(3);
    (*conn)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    (void)(*conn)->Write(encodeAdminRequest({"export", kPass, "", "", false}));
    char buf[64];
    // No answer: the end of the stream, or a reset for the request it never read.
    auto n = (*conn)->Read(buf);
    ::_exit(!n || *n == 0 ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  if (WIFEXITED(st) && WEXITSTATUS(st) == 2) GTEST_SKIP() << "cannot change accounts here";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << WEXITSTATUS(st);
}

TEST(AdminChannelTest, AServiceThatDoesNotAnswer) {
  base::TempDir d;
  auto t = unixAdminTransport(d.Join("admin/admin.sock"));
  auto r = adminCallOn(*t, adminRequest{"export", kPass, "", "", false});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with(
      "le service Fernhollow ne répond pas (le démarrer avec « quillbrook start ») : "))
      << r.error().text();

  // The running agent of this system never serves it: every command opens the key
  // store itself here.
  platform::Paths p = *platform::Resolve(d.Join("etat"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  EXPECT_TRUE(serveAdmin(ctx, p, logging::Logger()));
  EXPECT_TRUE(keysInProcess(p));
}

}  // namespace
}  // namespace agent
