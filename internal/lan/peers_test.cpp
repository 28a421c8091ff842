// The announcement seen by real peers: python3-zeroconf resolves it and sees it leave,
// dig gets well-formed answers. Each test joins two network namespaces of its own by
// veth links, so no packet leaves the machine.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <regex>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/sys.h"
#include "lan/announce.h"
#include "lan/netns_test_util.h"
#include "testutil/testutil.h"

namespace lan {
namespace {

// Fixed agent id handed to Announce and KeepAnnouncing; the browser's TXT list, the dig TXT
// pattern and nothing else expect it back verbatim after "agent_id=".
constexpr const char* kAgentId = "0f8e6d2c-4b1a-4c3e-9d7f-2a5b8c1e6f40";

// The first label of this machine's host name, e.g. "box.example.org" gives "box"; with no dot,
// find yields npos and the whole name is kept. The tests expect the SRV target and address records
// under "<label>.local.".
std::string HostLabel() {
  char buf[256] = {};
  // Passing one byte less than the zeroed buffer leaves a terminating zero even if a long name is
  // cut without one.
  gethostname(buf, sizeof(buf) - 1);
  std::string h = buf;
  return h.substr(0, h.find('.'));
}

// Resolves the first "_quillbrook._tcp" service it finds on one interface, writes what
// it learnt to argv[1] and then waits for the service to go away.
constexpr const char* kBrowser = R"py(
import json, os, sys, threading
from zeroconf import Zeroconf, ServiceBrowser, ServiceStateChange, IPVersion

TYPE = "_quillbrook._tcp.local."
found_path, iface = sys.argv[1], sys.argv[2]
added, removed = threading.Event(), threading.Event()
names = []

def on_change(zeroconf, service_type, name, state_change):
    if state_change is ServiceStateChange.Added:
        names.append(name)
        added.set()
    elif state_change is ServiceStateChange.Removed:
        removed.set()

zc = Zeroconf(interfaces=[iface])
browser = ServiceBrowser(zc, TYPE, handlers=[on_change])
result = {"found": False, "removed": False}
if added.wait(30):
    info = zc.get_service_info(TYPE, names[0], timeout=10000)
    if info is not None:
        raw, txt, i = info.text, [], 0
        while i < len(raw):
            n = raw[i]
            txt.append(raw[i + 1:i + 1 + n].decode())
            i += 1 + n
        result.update(found=True, name=names[0], port=info.port, server=info.server,
                      txt=txt, addresses=info.parsed_addresses(IPVersion.V4Only))
    tmp = found_path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(result, f)
    os.rename(tmp, found_path)
    result["removed"] = removed.wait(30)
browser.cancel()
zc.close()
print(json.dumps(result))
)py";

// Listens on the group without ever asking anything: writes argv[2] once bound and
// argv[3] once an announcement came, then reports the first announcement, the
// goodbye (records with TTL 0) and how many queries it saw.
constexpr const char* kListener = R"py(
import json, os, socket, sys, time
from zeroconf import DNSIncoming

iface, ready_path, seen_path = sys.argv[1], sys.argv[2], sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.bind(("", 5353))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             socket.inet_aton("224.0.0.251") + socket.inet_aton(iface))
s.settimeout(1.0)
open(ready_path, "w").close()
out = {"first": None, "goodbye": None, "queries": 0}
deadline = time.time() + 40
while time.time() < deadline and out["goodbye"] is None:
    try:
        data, src = s.recvfrom(9000)
    except socket.timeout:
        continue
    msg = DNSIncoming(data)
    if msg.is_query():
        out["queries"] += 1
        continue
    recs = [{"name": r.name, "type": r.type, "ttl": r.ttl, "unique": r.unique}
            for r in msg.answers]
    if any(r["ttl"] == 0 for r in recs):
        out["goodbye"] = recs
    elif out["first"] is None:
        out["first"] = recs
        open(seen_path, "w").close()
print(json.dumps(out))
)py";

// A UDP socket in the descriptor base::Fd holds (the Winsock handle tagged on Windows,
// see base/sys.h), and the handle the socket calls take.
#ifdef _WIN32
base::Fd UdpSocket(int family) {
  // An invalid Winsock handle becomes -1, so callers see failure as an invalid Fd, as with POSIX
  // socket().
  SOCKET s = ::socket(family, SOCK_DGRAM, 0);
  return base::Fd(s == INVALID_SOCKET ? -1 : base::sys::FdFromSocket(s));
}
// The raw handle bind and setsockopt take, read back from the tagged descriptor.
SOCKET S(const base::Fd& fd) {
  return static_cast<SOCKET>(base::sys::SocketOf(fd.get()));
}
#else
base::Fd UdpSocket(int family) {
  return base::Fd(socket(family, SOCK_DGRAM, 0));
}
int S(const base::Fd& fd) {
  return fd.get();
}
#endif

class PeersTest : public ::testing::Test {
 protected:
  // Both namespaces are made fresh for each test and dropped with the fixture.
  void SetUp() override {
    QB_REQUIRE_PROGRAM("ip");
    QB_REQUIRE_PROGRAM("nsenter");
    auto a = netns::NetNs::Make();
    // Only the first namespace may skip the test: once one was made, the facility exists, so
    // failing to make the second is a real failure.
    if (!a) GTEST_SKIP() << "network namespaces unavailable: " << a.error().text();
    auto b = netns::NetNs::Make();
    ASSERT_TRUE(b) << b.error().text();
    agent_ = std::move(*a);
    phone_ = std::move(*b);
  }

  // Joins a still-running agent thread when an assertion ended the test early; a second StopAgent
  // after a test's own finds the thread no longer joinable and joins nothing.
  void TearDown() override { StopAgent(); }

  // Runs fn in a thread inside the agent's namespace until StopAgent.
  void StartAgent(std::function<void(const base::Context&)> fn) {
    // fn must return once ctx is cancelled, or StopAgent's join blocks forever.
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel_ = cancel;
    agent_thread_ = std::thread([this, ctx = ctx, fn = std::move(fn)] {
      // The Enter result is held for all of fn's run, so fn runs while this thread is inside the
      // agent's namespace.
      auto in = agent_->Enter();
      if (!in) {
        // ADD_FAILURE rather than ASSERT, since this runs on the agent thread.
        ADD_FAILURE() << in.error().text();
        return;
      }
      fn(ctx);
    });
  }

  void StopAgent() {
    cancel_();
    if (agent_thread_.joinable()) agent_thread_.join();
  }

  // Two namespaces that each test joins with netns::Link as it needs.
  std::unique_ptr<netns::NetNs> agent_, phone_;
  base::CancelFunc cancel_;
  // Joinable only between StartAgent and StopAgent.
  std::thread agent_thread_;
};

TEST_F(PeersTest, ZeroconfResolvesTheServiceAndSeesItLeave) {
  if (!testutil::Which("/usr/bin/python3") ||
      testutil::Run({"/usr/bin/python3", "-c", "import zeroconf"}).exit_code != 0) {
    GTEST_SKIP() << "python3-zeroconf not installed";
  }
  auto linked = netns::Link(*agent_, "a1", "192.168.77.1/24", *phone_, "b1", "192.168.77.2/24");
  ASSERT_TRUE(linked) << linked.error().text();

  base::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("browse.py"), kBrowser, {}));
  const std::string found = dir.Join("found.json");
  testutil::RunResult browse;
  // The browser blocks until it prints its JSON, so it runs on its own thread inside the phone's
  // namespace, bound to the phone's end of the link.
  std::thread phone([&] {
    browse = phone_->Run({"/usr/bin/python3", dir.Join("browse.py"), found, "192.168.77.2"});
  });

  // Starts as a failure so the expectation below fails if the agent thread never reached Announce.
  base::Result<void> announced = base::Fail(base::New("not run"));
  StartAgent([&](const base::Context& ctx) {
    announced = Announce(ctx, "Agent de Zoé", kAgentId, 47820, {});
  });
  // Waits for found.json, not for the browser: the browser then waits for the service to leave,
  // which only happens after StopAgent cancels Announce. Joining the phone first would make its
  // removal wait run out.
  bool resolved =
      testutil::WaitFor([&] { return base::Stat(found).has_value(); }, std::chrono::seconds(45));
  StopAgent();
  phone.join();
  // Asserted only after both threads are joined, so no thread outlives a failed test.
  ASSERT_TRUE(resolved) << browse.out << browse.err;
  EXPECT_TRUE(announced) << announced.error().text();

  auto r = base::ParseJSON(browse.out);
  ASSERT_TRUE(r) << browse.out << browse.err;
  ASSERT_TRUE((*r)["found"].get<bool>()) << browse.out;
  EXPECT_EQ((*r)["name"], "Agent de Zoé._quillbrook._tcp.local.");
  EXPECT_EQ((*r)["port"], 47820);
  EXPECT_EQ((*r)["server"], HostLabel() + ".local.");
  EXPECT_EQ((*r)["txt"],
            base::Json::parse(std::string("[\"v=1\", \"agent_id=") + kAgentId + "\"]"));
  // Only the address on the browser's own link is expected.
  EXPECT_EQ((*r)["addresses"], base::Json::parse(R"(["192.168.77.1"])"));
  EXPECT_TRUE((*r)["removed"].get<bool>()) << "no goodbye seen: " << browse.out;
}

// dig's reply text for a query to the agent's responder from the phone's namespace.
testutil::RunResult Dig(const netns::NetNs& ns, const std::string& server,
                        const std::vector<std::string>& extra = {}) {
  // A unicast PTR query to port 5353 with one two-second try, so a silent responder fails fast and
  // the caller's WaitFor retries.
  std::vector<std::string> argv = {
      "dig", "-p", "5353", "@" + server, "_quillbrook._tcp.local", "PTR", "+time=2", "+tries=1"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return ns.Run(argv);
}

// True if the pattern matches anywhere in the text; the regex is compiled on each call.
bool Has(const std::string& text, const std::string& pattern) {
  return std::regex_search(text, std::regex(pattern));
}

TEST_F(PeersTest, DigGetsWellFormedAnswersForEachLink) {
  QB_REQUIRE_PROGRAM("dig");
  auto linked = netns::Link(*agent_, "a1", "192.168.77.1/24", *phone_, "b1", "192.168.77.2/24");
  ASSERT_TRUE(linked) << linked.error().text();
  // A second link on a separate subnet, so answers can be checked to carry only the queried link's
  // addresses.
  linked = netns::Link(*agent_, "a2", "192.168.78.1/24", *phone_, "b2", "192.168.78.2/24");
  ASSERT_TRUE(linked) << linked.error().text();
  // IPv6 on the first link, and a sender that the agent can reach but that is not on
  // the link's network.
  ASSERT_TRUE(agent_->Ip({"-6", "addr", "add", "fd77::1/64", "dev", "a1", "nodad"}));
  ASSERT_TRUE(phone_->Ip({"-6", "addr", "add", "fd77::2/64", "dev", "b1", "nodad"}));
  ASSERT_TRUE(agent_->WaitRouted6("fd77::1"));
  ASSERT_TRUE(phone_->WaitRouted6("fd77::2"));
  ASSERT_TRUE(phone_->Ip({"addr", "add", "10.99.0.2/24", "dev", "b1"}));
  ASSERT_TRUE(agent_->Ip({"route", "add", "10.99.0.0/24", "dev", "a1"}));

  // Errors reported by KeepAnnouncing arrive on the agent thread, hence the mutex.
  std::vector<base::Error> errors;
  std::mutex mu;
  StartAgent([&](const base::Context& ctx) {
    KeepAnnouncing(ctx, "Agent Test", kAgentId, 47820, [&](const base::Error& e) {
      std::lock_guard lk(mu);
      errors.push_back(e);
    });
  });

  // Escapes regex metacharacters in the host label, e.g. "my-host" becomes "my\-host"; "$&" puts
  // the matched character back after the backslash.
  const std::string host =
      std::regex_replace(HostLabel(), std::regex(R"([.\\^$|()\[\]*+?{}-])"), R"(\$&)");
  // dig shows the space in "Agent Test" as \032; the doubled backslash makes the regex match that
  // literal backslash.
  const std::string instance = R"(Agent\\032Test\._quillbrook\._tcp\.local\.)";
  // own lists the address records expected on the queried link; other is a regex alternation of
  // addresses that must not show up. The IPv6 case expects the same records as an IPv4 query on
  // the first link.
  struct Case {
    std::string server;
    std::vector<std::string> own;  // address records, "A 192.168.77.1"
    std::string other;             // what must not appear
  } cases[] = {
      {"192.168.77.1", {"A 192.168.77.1", "AAAA fd77::1"}, "192.168.78.1"},
      {"192.168.78.1", {"A 192.168.78.1"}, "192.168.77.1|fd77"},
      {"fd77::1", {"A 192.168.77.1", "AAAA fd77::1"}, "192.168.78.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    testutil::RunResult d;
    // Retries until the responder is up and answers with exactly one PTR record.
    ASSERT_TRUE(testutil::WaitFor(
        [&] {
          d = Dig(*phone_, c.server);
          return d.exit_code == 0 && Has(d.out, "ANSWER: 1");
        },
        std::chrono::seconds(30)))
        << d.out << d.err;
    EXPECT_TRUE(Has(d.out, "status: NOERROR")) << d.out;
    EXPECT_TRUE(Has(d.out, "flags: qr aa")) << d.out;
    EXPECT_FALSE(Has(d.out + d.err, "(?:malformed|FORMERR|ID mismatch)")) << d.out << d.err;
    EXPECT_TRUE(Has(d.out, R"(QUESTION SECTION:\n;_quillbrook\._tcp\.local\.\s+IN\s+PTR)"))
        << d.out;
    // Every record is expected with TTL 10.
    EXPECT_TRUE(Has(d.out, R"(\n_quillbrook\._tcp\.local\.\s+10\s+IN\s+PTR\s+)" + instance))
        << d.out;
    EXPECT_TRUE(
        Has(d.out, "\n" + instance + R"(\s+10\s+IN\s+SRV\s+0 0 47820 )" + host + R"(\.local\.)"))
        << d.out;
    EXPECT_TRUE(
        Has(d.out, "\n" + instance + R"(\s+10\s+IN\s+TXT\s+"v=1" "agent_id=)" + kAgentId + "\""))
        << d.out;
    for (const auto& own : c.own) {
      auto [type, addr, found] = base::Cut(own, " ");
      EXPECT_TRUE(Has(d.out, "\n" + host + R"(\.local\.\s+10\s+IN\s+)" + std::string(type) +
                                 R"(\s+)" + std::string(addr) + "\n"))
          << own << "\n"
          << d.out;
    }
    // SRV and TXT, then exactly this link's addresses.
    EXPECT_TRUE(Has(d.out, "ADDITIONAL: " + std::to_string(2 + c.own.size()) + "\n")) << d.out;
    // "AAAA?" matches both A and AAAA records.
    EXPECT_FALSE(Has(d.out, "IN\\s+AAAA?\\s+(?:" + c.other + ")"))
        << "another link's address: " << d.out;
  }

  // From outside the link's networks: no reply at all.
  auto off = Dig(*phone_, "192.168.77.1", {"-b", "10.99.0.2"});
  EXPECT_NE(off.exit_code, 0) << off.out;
  EXPECT_FALSE(Has(off.out, "ANSWER: [1-9]")) << off.out;

  // The agent is stopped before the error list is read, so nothing appends to it meanwhile.
  StopAgent();
  std::lock_guard lk(mu);
  // gtest evaluates the streamed message only on failure, so errors[0] is read only when the list
  // is non-empty.
  EXPECT_TRUE(errors.empty()) << errors[0].text();
}

// What a cache on the link hears from the agent alone: an announcement without being
// asked, never a query (no probing), and at the end a goodbye for the service's own
// records, the host's addresses left alone.
TEST_F(PeersTest, AnnouncesUnaskedAndSaysGoodbye) {
  if (testutil::Run({"/usr/bin/python3", "-c", "import zeroconf"}).exit_code != 0) {
    GTEST_SKIP() << "python3-zeroconf not installed";
  }
  auto linked = netns::Link(*agent_, "a1", "192.168.77.1/24", *phone_, "b1", "192.168.77.2/24");
  ASSERT_TRUE(linked) << linked.error().text();
  base::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("listen.py"), kListener, {}));
  const std::string ready = dir.Join("ready"), seen = dir.Join("seen");
  testutil::RunResult heard;
  std::thread phone([&] {
    heard = phone_->Run({"/usr/bin/python3", dir.Join("listen.py"), "192.168.77.2", ready, seen});
  });
  // The agent starts only after the listener has joined the group, or its first announcement could
  // pass unseen.
  bool listening =
      testutil::WaitFor([&] { return base::Stat(ready).has_value(); }, std::chrono::seconds(30));
  if (listening) {
    StartAgent([&](const base::Context& ctx) {
      EXPECT_TRUE(Announce(ctx, "Agent", kAgentId, 47820, {}));
    });
  }
  // Without a listener the agent never started and announced stays false.
  bool announced = listening && testutil::WaitFor([&] { return base::Stat(seen).has_value(); },
                                                  std::chrono::seconds(30));
  // Cancelling makes Announce return and send its goodbye, which ends the listener's loop before
  // its deadline.
  StopAgent();
  phone.join();
  ASSERT_TRUE(announced) << heard.out << heard.err;

  auto r = base::ParseJSON(heard.out);
  ASSERT_TRUE(r) << heard.out << heard.err;
  // No queries at all: the agent announces without probing first.
  EXPECT_EQ((*r)["queries"], 0);
  const std::string inst = "Agent._quillbrook._tcp.local.", host = HostLabel() + ".local.";
  // One line per record as "name type ttl unique"; the types are DNS codes (12 PTR, 33 SRV, 16
  // TXT, 1 A).
  auto brief = [](const base::Json& recs) {
    std::vector<std::string> out;
    for (const auto& x : recs) {
      out.push_back(base::Sprintf("%s %d %d %t", x["name"].get<std::string>(), x["type"].get<int>(),
                                  x["ttl"].get<int>(), x["unique"].get<bool>()));
    }
    return out;
  };
  // Compared as vectors, so the records' order matters as well as their content.
  EXPECT_EQ(brief((*r)["first"]), (std::vector<std::string>{
                                      "_services._dns-sd._udp.local. 12 4500 false",
                                      "_quillbrook._tcp.local. 12 4500 false",
                                      inst + " 33 120 true",
                                      inst + " 16 4500 true",
                                      host + " 1 120 false",
                                  }));
  // The goodbye sets TTL 0 on the service type PTR, the SRV and the TXT only; the _services PTR
  // and the host's A record are not withdrawn.
  EXPECT_EQ(brief((*r)["goodbye"]), (std::vector<std::string>{
                                        "_quillbrook._tcp.local. 12 0 false",
                                        inst + " 33 0 true",
                                        inst + " 16 0 true",
                                    }));
}

TEST_F(PeersTest, BusyMulticastPortIsAnError) {
  auto linked = netns::Link(*agent_, "a1", "192.168.77.1/24", *phone_, "b1", "192.168.77.2/24");
  ASSERT_TRUE(linked) << linked.error().text();
  base::Result<void> announced;
  // The port is taken inside the agent's namespace; an ASSERT here only returns from this lambda.
  std::thread t([&] {
    ASSERT_TRUE(agent_->Enter());
    // Another program holds the port without letting anyone share it.
    base::Fd v4 = UdpSocket(AF_INET), v6 = UdpSocket(AF_INET6);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(5353);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(5353);
    int one = 1;
    // IPv6-only, so the IPv6 bind does not clash with the IPv4 bind on the same port.
    setsockopt(S(v6), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof(one));
    // Neither socket sets SO_REUSEADDR or SO_REUSEPORT, so Announce cannot share port 5353 and
    // must fail.
    ASSERT_EQ(bind(S(v4), reinterpret_cast<sockaddr*>(&a4), sizeof(a4)), 0);
    ASSERT_EQ(bind(S(v6), reinterpret_cast<sockaddr*>(&a6), sizeof(a6)), 0);
    announced = Announce(base::Context(), "Agent", kAgentId, 47820, {});
  });
  t.join();
  ASSERT_FALSE(announced);
  // The error must keep the bind's errno and name the port in its text.
  EXPECT_EQ(base::ErrnoOf(announced.error()), EADDRINUSE) << announced.error().text();
  EXPECT_NE(announced.error().text().find("5353"), std::string::npos) << announced.error().text();
}

}  // namespace
}  // namespace lan
