// The link file: its layout checked against python3's json.tool, owner-only modes,
// the replace and remove rules, damaged files, writers killed mid-save and several
// processes changing the file at once; and relay address validation.
#include "relay/links.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/file.h"
#include "base/sys.h"
#include "base/win.h"
#include "i18n/i18n.h"
#include "testutil/testutil.h"

namespace relay {
namespace {

base::Time At(std::string_view rfc3339) {
  return *base::Time::ParseRFC3339(rfc3339);
}

std::vector<std::string> Keys(const Links& s) {
  std::vector<std::string> out;
  auto links = s.List();
  EXPECT_TRUE(links) << links.error().text();
  if (links)
    for (const auto& l : *links)
      out.push_back(l.Key());
  return out;
}

Link Zone(std::string profile, std::string account = {}) {
  Link l;
  l.URL = "https://relay.example.com";
  l.Profile = std::move(profile);
  l.AccountID = std::move(account);
  if (l.AccountID.empty()) {
    l.Claim = "clm-" + l.Profile;
  } else {
    l.Token = "tok-" + l.AccountID;
    l.LinkedAt = At("2024-05-01T10:00:00Z");
  }
  return l;
}

Link Phone(std::string account, std::string device = "dev-1") {
  Link l;
  l.URL = "https://relay.example.com";
  l.AccountID = std::move(account);
  l.Token = "tok-" + l.AccountID;
  l.DeviceID = std::move(device);
  l.LinkedAt = At("2024-05-01T10:00:00Z");
  return l;
}

std::string FileText(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : "<" + r.error().text() + ">";
}

class LinksTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.Join("state/relay-links.json"); }
  base::TempDir dir_;
};

TEST_F(LinksTest, FileLayoutModesAndRoundTrip) {
  auto store = OpenLinks(Path());
  Link waiting = Zone("prof-1");
  waiting.Email = "zoé@example.com";
  waiting.ClaimExpires = At("2024-05-02T10:00:00.5Z");
  Link phone = Phone("acc-1");
  phone.LinkedAt = At("2024-05-01T10:00:00.123456789Z");
  phone.Revoke = {"dev-2", "dev-3"};
  ASSERT_TRUE(store->Put(waiting));
  ASSERT_TRUE(store->Put(phone));

  const std::string want = R"([
  {
    "url": "https://relay.example.com",
    "account_id": "",
    "agent_token": "",
    "device_id": "",
    "linked_at": "0001-01-01T00:00:00Z",
    "profile": "prof-1",
    "email": "zoé@example.com",
    "claim": "clm-prof-1",
    "claim_expires": "2024-05-02T10:00:00.5Z"
  },
  {
    "url": "https://relay.example.com",
    "account_id": "acc-1",
    "agent_token": "tok-acc-1",
    "device_id": "dev-1",
    "linked_at": "2024-05-01T10:00:00.123456789Z",
    "revoke": [
      "dev-2",
      "dev-3"
    ]
  }
])";
  EXPECT_EQ(FileText(Path()), want);

  // The same text as Python's formatter makes of it (which ends with a newline).
  QB_REQUIRE_PROGRAM("python3");
  auto py =
      testutil::Run({"python3", "-m", "json.tool", "--indent", "2", "--no-ensure-ascii", Path()});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  EXPECT_EQ(py.out, want + "\n");

  // Owner-only, in an owner-only folder (modes are Linux's), and no temporary file
  // left beside it.
  auto st = base::Stat(Path());
  ASSERT_TRUE(st);
  if (!testutil::kWindows) {
    EXPECT_EQ(st->st_mode & 07777, 0600u);
  }
  auto dst = base::Stat(dir_.Join("state"));
  ASSERT_TRUE(dst);
  if (!testutil::kWindows) {
    EXPECT_EQ(dst->st_mode & 07777, 0700u);
  }
  auto entries = base::ReadDir(dir_.Join("state"));
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    names.push_back(e.name);
    auto est = base::Stat(dir_.Join("state/" + e.name));
    ASSERT_TRUE(est);
    if (!testutil::kWindows) {
      EXPECT_EQ(est->st_mode & 077, 0u) << e.name;
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"relay-links.json", "relay-links.json.lock"}));

  auto links = store->List();
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 2u);
  const Link& z = (*links)[0];
  EXPECT_TRUE(z.Pending());
  EXPECT_TRUE(z.LinkedAt.IsZero());
  EXPECT_TRUE(z.ClaimExpires.Equal(waiting.ClaimExpires));
  EXPECT_EQ(z.Email, "zoé@example.com");
  EXPECT_EQ(z.Key(), "p:prof-1");
  const Link& p = (*links)[1];
  EXPECT_FALSE(p.Pending());
  EXPECT_EQ(p.Key(), "a:acc-1");
  EXPECT_EQ(p.Token, "tok-acc-1");
  EXPECT_EQ(p.LinkedAt.Nanosecond(), 123456789);
  EXPECT_EQ(p.Revoke, phone.Revoke);
}

TEST_F(LinksTest, PutReplacesTheSameKeyAndTheSameAccount) {
  Links s(Path());
  auto none = s.List();
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(base::Exists(Path()));

  ASSERT_TRUE(s.Put(Zone("P")));
  ASSERT_TRUE(s.Put(Zone("Q")));
  // A waiting zone (no account) removes no other waiting zone.
  EXPECT_EQ(Keys(s), (std::vector<std::string>{"p:P", "p:Q"}));
  // P's zone, waiting, is replaced by its open zone.
  ASSERT_TRUE(s.Put(Zone("P", "acc-A")));
  EXPECT_EQ(Keys(s), (std::vector<std::string>{"p:Q", "p:P"}));
  // A phone link of account A replaces the zone of account A.
  ASSERT_TRUE(s.Put(Phone("acc-A")));
  ASSERT_TRUE(s.Put(Phone("acc-B")));
  EXPECT_EQ(Keys(s), (std::vector<std::string>{"p:Q", "a:acc-A", "a:acc-B"}));
  // A zone opened on account B replaces B's phone link, and Q's zone goes when Q
  // opens its zone again.
  ASSERT_TRUE(s.Put(Zone("R", "acc-B")));
  ASSERT_TRUE(s.Put(Zone("Q", "acc-C")));
  EXPECT_EQ(Keys(s), (std::vector<std::string>{"a:acc-A", "p:R", "p:Q"}));
  // Another phone link of account A replaces the first one.
  ASSERT_TRUE(s.Put(Phone("acc-A", "dev-9")));
  auto links = s.List();
  ASSERT_TRUE(links);
  EXPECT_EQ(links->back().DeviceID, "dev-9");
  EXPECT_EQ(links->size(), 3u);
}

TEST_F(LinksTest, ProfileUpdateAndRemove) {
  Links s(Path());
  ASSERT_TRUE(s.Put(Zone("P")));
  ASSERT_TRUE(s.Put(Phone("acc-A")));
  ASSERT_TRUE(s.Put(Phone("acc-B", "dev-2")));

  auto zone = s.Profile("P");
  ASSERT_TRUE(zone);
  ASSERT_TRUE(*zone);
  EXPECT_EQ((*zone)->Claim, "clm-P");
  // An empty profile finds the first link without one: the first phone link.
  auto first = s.Profile("");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->AccountID, "acc-A");
  auto missing = s.Profile("nobody");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // The zone opens in place, found by its key.
  ASSERT_TRUE(s.Update(Zone("P"), [](Link& l) {
    l.AccountID = "acc-Z";
    l.Token = "tok-Z";
    l.Claim.clear();
    l.LinkedAt = At("2024-06-01T00:00:00Z");
  }));
  EXPECT_EQ(Keys(s), (std::vector<std::string>{"p:P", "a:acc-A", "a:acc-B"}));
  auto opened = s.Profile("P");
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ((*opened)->Token, "tok-Z");
  EXPECT_FALSE((*opened)->Pending());

  // Changes that find nothing leave the file as it was (same file, same time).
  auto before = base::Stat(Path());
  ASSERT_TRUE(before);
  const int64_t before_ns = testutil::MtimeNs(Path());
  ASSERT_NE(before_ns, 0);
  bool called = false;
  ASSERT_TRUE(s.Update(Phone("acc-gone"), [&](Link&) { called = true; }));
  EXPECT_FALSE(called);
  ASSERT_TRUE(s.Remove("acc-gone"));
  auto after = base::Stat(Path());
  ASSERT_TRUE(after);
  EXPECT_TRUE(base::sys::SameFile(*before, *after));
  EXPECT_EQ(testutil::MtimeNs(Path()), before_ns);

  ASSERT_TRUE(s.Put(Zone("Q", "acc-B")));  // replaces B's phone link
  ASSERT_TRUE(s.Put(Phone("acc-A", "dev-3")));
  ASSERT_TRUE(s.Remove("acc-A"));
  EXPECT_EQ(Keys(s), (std::vector<std::string>{"p:P", "p:Q"}));
  ASSERT_TRUE(s.RemoveProfile("P"));
  ASSERT_TRUE(s.RemoveProfile("Q"));
  // Removing the last link leaves an empty list.
  EXPECT_EQ(FileText(Path()), "[]");
}

TEST_F(LinksTest, RemoveProfileWithoutFileWritesNull) {
  Links s(Path());
  ASSERT_TRUE(s.RemoveProfile("P"));
  EXPECT_EQ(FileText(Path()), "null");
  auto links = s.List();
  ASSERT_TRUE(links);
  EXPECT_TRUE(links->empty());
  // Remove and Update with nothing to change create no file.
  base::TempDir other;
  Links t(other.Join("relay-links.json"));
  ASSERT_TRUE(t.Remove("acc"));
  ASSERT_TRUE(t.Update(Zone("P"), [](Link&) {}));
  EXPECT_FALSE(base::Exists(other.Join("relay-links.json")));
}

TEST_F(LinksTest, ReadsWhatOthersWrote) {
  ASSERT_TRUE(base::MkdirAll(dir_.Join("state"), 0700));
  struct Case {
    const char* text;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"null", {}},
      {"  []\n", {}},
      {R"([{"url":"https://r","account_id":"a1","agent_token":"t","future":{"x":1},"revoke":null}])",
       {"a:a1"}},
      {R"([null,{"profile":"P","claim":"c"}])", {"a:", "p:P"}},
  };
  Links s(Path());
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFile(Path(), c.text, 0600));
    EXPECT_EQ(Keys(s), c.keys) << c.text;
  }
}

TEST_F(LinksTest, DamagedFileFailsEveryOperationAndStaysAsItWas) {
  ASSERT_TRUE(base::MkdirAll(dir_.Join("state"), 0700));
  Links s(Path());
  for (const char* damaged : {"[{\"url\": \"https://r\"", "{\"url\":\"x\"}",
                              "[{\"linked_at\":\"yesterday\"}]", "[{\"revoke\":\"dev\"}]"}) {
    SCOPED_TRACE(damaged);
    ASSERT_TRUE(base::WriteFile(Path(), damaged, 0600));
    std::vector<base::Error> errs;
    auto err = [](const auto& r) { return r ? base::Error() : r.error(); };
    errs.push_back(err(s.List()));
    errs.push_back(err(s.Profile("P")));
    errs.push_back(err(s.Put(Phone("a"))));
    errs.push_back(err(s.Update(Phone("a"), [](Link&) {})));
    errs.push_back(err(s.RemoveProfile("P")));
    errs.push_back(err(s.Remove("a")));
    for (const auto& e : errs) {
      ASSERT_TRUE(e);
      const i18n::Msg* m = i18n::AsMsg(e);
      ASSERT_TRUE(m) << e.text();
      EXPECT_EQ(m->fr(), "relais : liaisons illisibles : %w");
    }
    EXPECT_EQ(FileText(Path()), damaged);
  }

  // A file that cannot be read at all fails with the read error itself.
  base::TempDir other;
  ASSERT_TRUE(base::MkdirAll(other.Join("relay-links.json"), 0700));
  Links dir_store(other.Join("relay-links.json"));
  auto r = dir_store.List();
  ASSERT_FALSE(r);
  EXPECT_FALSE(i18n::AsMsg(r.error())) << r.error().text();
  EXPECT_FALSE(dir_store.Put(Phone("a")));
}

// A child that saves a growing list until it is killed.
[[noreturn]] void SaveForever(const std::string& path) {
  Links s(path);
  Link l = Phone("");
  l.Revoke.assign(3000, std::string(40, 'r'));  // large enough to be caught mid-write
  for (int i = 0;; ++i) {
    l.AccountID = "acc-" + std::to_string(i);
    if (auto r = s.Put(l); !r) {
      std::fprintf(stderr, "save %d: %s\n", i, r.error().text().c_str());
      _exit(3);
    }
  }
}

// The Windows form of that child: this program again, told where by QB_LINKS_SAVER.
TEST(LinksChild, SaveForever) {
  const char* path = std::getenv("QB_LINKS_SAVER");
  if (!path) GTEST_SKIP() << "runs as a child of WriterKilledMidSaveNeverTearsTheFile";
  SaveForever(path);
}

TEST_F(LinksTest, WriterKilledMidSaveNeverTearsTheFile) {
  Links s(Path());
  ASSERT_TRUE(base::MkdirAll(dir_.Join("state"), 0700));
#ifdef _WIN32
  // Each child is a whole program start there: fewer rounds, each number of saves once.
  const int rounds = 4;
  testutil::ScopedEnv saver("QB_LINKS_SAVER", Path());
  const std::wstring exe = base::WidePath(testutil::SelfExe());
#else
  const int rounds = 12;
#endif
  for (int round = 0; round < rounds; ++round) {
    ASSERT_TRUE(base::WriteFileAtomic(Path(), "[]"));
#ifdef _WIN32
    std::wstring line = L"\"" + exe + L"\" --gtest_filter=LinksChild.SaveForever";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // Its error output is this program's, to say why it failed if it does.
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &si, &pi))
        << GetLastError();
    base::WinHandle child(pi.hProcess), thread(pi.hThread);
#else
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) SaveForever(Path());
#endif
    // Let it save a few times (a different number each round), then kill it.
#ifdef _WIN32
    // Reading the file while the writer replaces it fails the writer's rename under
    // Wine: watch the file's size, which opens nothing, then let it save a while more.
    const std::wstring wpath = base::WidePath(Path());
    WIN32_FILE_ATTRIBUTE_DATA fa;
    testutil::WaitFor([&] {
      return GetFileAttributesExW(wpath.c_str(), GetFileExInfoStandard, &fa) && fa.nFileSizeLow > 2;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(40 * (round + 1)));
#else
    size_t want = static_cast<size_t>(round % 4 + 1);
    testutil::WaitFor([&] {
      auto links = s.List();
      return links && links->size() >= want;
    });
#endif
#ifdef _WIN32
    // Ended wherever it is, as SIGKILL ends it.
    ASSERT_TRUE(TerminateProcess(child.get(), 137));
    ASSERT_EQ(WaitForSingleObject(child.get(), 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(child.get(), &code));
    ASSERT_EQ(code, 137u) << "the writer failed before it was killed";
#else
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed before it was killed";
#endif

    auto links = s.List();
    ASSERT_TRUE(links) << "round " << round << ": " << links.error().text();
    // Whole lists only: every link present has its 3000 entries.
    for (const auto& l : *links)
      ASSERT_EQ(l.Revoke.size(), 3000u);
    // The dead writer's lock is gone: this change goes through at once, and clears
    // the temporary copy a writer killed mid-save left behind.
    ASSERT_TRUE(s.RemoveProfile("nobody"));
    auto entries = base::ReadDir(dir_.Join("state"));
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 2u) << "round " << round;
  }
}

constexpr int kEach = 25;

// The Windows form of a writer process: this program again, told what to write by
// QB_LINKS_WRITER ("<writer number>:<path>").
TEST(LinksChild, Writer) {
  const char* spec = std::getenv("QB_LINKS_WRITER");
  if (!spec) GTEST_SKIP() << "runs as a child of ConcurrentWritersLoseNoChange";
  std::string w(spec, 1), path(spec + 2);
  Links s(path);
  for (int i = 0; i < kEach; ++i)
    ASSERT_TRUE(s.Put(Phone("proc" + w + "-" + std::to_string(i))));
}

TEST_F(LinksTest, ConcurrentWritersLoseNoChange) {
  // Two processes and two values in this process, each with its own accounts.
#ifdef _WIN32
  std::vector<std::thread> children;
  testutil::RunResult ran[2];
  for (int w = 0; w < 2; ++w) {
    children.emplace_back([&, w] {
      ran[w] = testutil::Run({testutil::SelfExe(), "--gtest_filter=LinksChild.Writer"}, "",
                             {"QB_LINKS_WRITER=" + std::to_string(w) + ":" + Path()});
    });
  }
#else
  std::vector<pid_t> children;
  for (int w = 0; w < 2; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Links s(Path());
      for (int i = 0; i < kEach; ++i)
        if (!s.Put(Phone("proc" + std::to_string(w) + "-" + std::to_string(i)))) _exit(3);
      _exit(0);
    }
    children.push_back(pid);
  }
#endif
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      Links s(Path());
      for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(s.Put(Phone("thr" + std::to_string(w) + "-" + std::to_string(i))));
    });
  }
  for (auto& t : threads)
    t.join();
#ifdef _WIN32
  for (auto& t : children)
    t.join();
  for (const auto& r : ran) {
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  }
#else
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
#endif
  EXPECT_EQ(Keys(Links(Path())).size(), 4u * kEach);
}

TEST(CheckURLTest, AcceptsHTTPSAnywhereAndHTTPOnlyToThisComputer) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://relay.example.com:8443/", "https://relay.example.com:8443"},
      {"https://relay.example.com", "https://relay.example.com"},
      {"https://10.0.0.2", "https://10.0.0.2"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"http://[::1]", "http://[::1]"},
      {"http://[::1]:80/", "http://[::1]:80"},
      {"http://localhost", "http://localhost"},
      {"http://192.168.1.10:8080", nullptr},
      {"http://relay.example.com", nullptr},
      {"http://localhost.example.com", nullptr},
      {"https://relay.example.com/v1", nullptr},
      {"https://relay.example.com//", nullptr},
      {"https://user:pw@relay.example.com", nullptr},
      {"https://relay.example.com?x=1", nullptr},
      {"https://relay.example.com#top", nullptr},
      {"https://relay.example.com\\x", nullptr},
      {"https://relay example.com", nullptr},
      {"HTTPS://relay.example.com", nullptr},
      {"https://", nullptr},
      {"https:///", nullptr},
      {"ftp://relay.example.com", nullptr},
      {"relay.example.com", nullptr},
  };
  for (const auto& c : cases) {
    auto r = CheckURL(c.in);
    if (c.want) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in << " gave " << *r;
      EXPECT_EQ(r.error(), ErrBadURL()) << c.in;
    }
  }
  auto def = CheckURL("");
  ASSERT_TRUE(def);
  EXPECT_EQ(*def, DefaultURL());
  EXPECT_TRUE(CheckURL(DefaultURL())) << "the default address must pass its own check";
}

}  // namespace
}  // namespace relay
