// The responder on a real link: it announces its service unasked, answers a DNS-SD
// query sent to the group, and says goodbye when its context ends. The link is the one
// scripts/test-windows makes (10.77.0.1/24, in a network namespace of its own); where
// it is missing there is no link the test may send on, and the Linux form is checked
// against real peers in lan's tests, in namespaces of their own.
#include "mdns/responder.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "mdns/dns.h"
#include "mdns/interfaces.h"

namespace mdns {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
using Handle = SOCKET;
constexpr Handle kNoSocket = INVALID_SOCKET;
void CloseSocket(Handle s) {
  closesocket(s);
}
#else
using Handle = int;
constexpr Handle kNoSocket = -1;
void CloseSocket(Handle s) {
  close(s);
}
#endif

constexpr uint8_t kTestAddr[4] = {10, 77, 0, 1};
const Name kType = {"_quillbrook", "_tcp", "local"};
const Name kInstance = {"Agent de Zoé", "_quillbrook", "_tcp", "local"};

// A UDP socket on the test link: bound to `port` on every address (sharing it with the
// responder when it is 5353) and sending to the group from the link's address.
class Udp {
 public:
  Udp(uint16_t port, bool join) {
    s_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s_ == kNoSocket) return;
    int one = 1;
    setsockopt(s_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof(one));
#ifdef SO_REUSEPORT
    setsockopt(s_, SOL_SOCKET, SO_REUSEPORT, reinterpret_cast<const char*>(&one), sizeof(one));
#endif
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    in_addr link;
    std::memcpy(&link, kTestAddr, 4);
    ok_ = bind(s_, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0 &&
          setsockopt(s_, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&link),
                     sizeof(link)) == 0;
    if (ok_ && join) {
      ip_mreq m{};
      m.imr_multiaddr.s_addr = htonl(0xe00000fb);
      m.imr_interface = link;
      ok_ = setsockopt(s_, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&m),
                       sizeof(m)) == 0;
    }
  }
  ~Udp() {
    if (s_ != kNoSocket) CloseSocket(s_);
  }
  bool ok() const {
    return ok_;
  }

  bool SendToGroup(const std::string& wire) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    to.sin_addr.s_addr = htonl(0xe00000fb);
    return sendto(s_, wire.data(), static_cast<int>(wire.size()), 0,
                  reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == int(wire.size());
  }

  // The next message that `want` accepts, waiting at most `limit`.
  template <class F>
  std::optional<Message> Receive(std::chrono::milliseconds limit, F want) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::string buf(9000, '\0');
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      fd_set r;
      FD_ZERO(&r);
      FD_SET(s_, &r);
      timeval tv{static_cast<long>(left.count() / 1000000),
                 static_cast<long>(left.count() % 1000000)};
      if (select(static_cast<int>(s_) + 1, &r, nullptr, nullptr, &tv) <= 0) continue;
      int n = recv(s_, buf.data(), static_cast<int>(buf.size()), 0);
      if (n <= 0) continue;
      auto m = Decode(std::string_view(buf.data(), static_cast<size_t>(n)));
      if (m && want(*m)) return *m;
    }
  }

 private:
  Handle s_ = kNoSocket;
  bool ok_ = false;
};

const Record* Find(const std::vector<Record>& rs, const Name& name, uint16_t type) {
  for (const auto& r : rs) {
    if (SameName(r.name, name) && r.type() == type) return &r;
  }
  return nullptr;
}

// A response that holds the service's instance pointer.
bool Announces(const Message& m) {
  return (m.flags & kFlagResponse) && Find(m.answers, kType, type::kPTR) != nullptr;
}

TEST(ResponderTest, AnnouncesAnswersAndSaysGoodbyeOnALink) {
  auto ifaces = ListInterfaces();
  ASSERT_TRUE(ifaces) << ifaces.error().text();
  std::string link;
  for (const auto& i : *ifaces) {
    for (const auto& p : i.addrs) {
      if (p.addr == IpAddr::V4(kTestAddr)) link = i.name;
    }
  }
  if (link.empty()) GTEST_SKIP() << "no 10.77.0.1/24 link (scripts/test-windows makes one)";

  auto r = Responder::Create(Options{{link}});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE((*r)->Add(
      Service{"Agent de Zoé", "_quillbrook._tcp", "local", 47820, {"v=1", "agent_id=7c1e"}}));
  // A cache on the link, listening from before the start.
  Udp cache(5353, true);
  ASSERT_TRUE(cache.ok());
  Udp asker(0, false);
  ASSERT_TRUE(asker.ok());

  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Result<void> ran;
  std::thread run([&, ctx = ctx] { ran = (*r)->Run(ctx); });

  auto first = cache.Receive(20s, Announces);
  EXPECT_TRUE(first) << "no announcement";
  if (first) {
    EXPECT_TRUE(first->questions.empty());
    EXPECT_EQ(Find(first->answers, kType, type::kPTR)->ttl, 4500u);
    EXPECT_NE(Find(first->answers, kInstance, type::kSRV), nullptr);
  }

  // A simple DNS tool's query (from another port than 5353): answered to the sender,
  // with its ID and question.
  Message q;
  q.id = 0x5eb7;
  q.questions.push_back(Question{kType, type::kPTR});
  auto wire = Encode(q);
  ASSERT_TRUE(wire);
  std::optional<Message> reply;
  for (int i = 0; i < 20 && !reply; ++i) {
    ASSERT_TRUE(asker.SendToGroup(*wire));
    reply = asker.Receive(1s, [](const Message& m) { return m.id == 0x5eb7; });
  }
  EXPECT_TRUE(reply) << "no reply to the query";
  if (reply) {
    EXPECT_TRUE(reply->flags & kFlagResponse);
    ASSERT_EQ(reply->questions.size(), 1u);
    EXPECT_TRUE(SameName(reply->questions[0].name, kType));
    const Record* ptr = Find(reply->answers, kType, type::kPTR);
    ASSERT_NE(ptr, nullptr);
    EXPECT_TRUE(SameName(std::get<PTR>(ptr->data).target, kInstance));
    const Record* srv = Find(reply->additionals, kInstance, type::kSRV);
    ASSERT_NE(srv, nullptr);
    EXPECT_EQ(std::get<SRV>(srv->data).port, 47820);
    const Record* txt = Find(reply->additionals, kInstance, type::kTXT);
    ASSERT_NE(txt, nullptr);
    EXPECT_EQ(std::get<TXT>(txt->data).strings, (std::vector<std::string>{"v=1", "agent_id=7c1e"}));
    bool own_address = false;
    for (const auto& a : reply->additionals) {
      if (a.type() == type::kA)
        own_address = std::get<A>(a.data).addr == std::array<uint8_t, 4>{10, 77, 0, 1};
    }
    EXPECT_TRUE(own_address) << "no A record of 10.77.0.1";
  }

  cancel();
  run.join();
  ASSERT_FALSE(ran);
  EXPECT_TRUE(base::Is(ran.error(), base::ErrCanceled())) << ran.error().text();
  auto bye = cache.Receive(10s, [](const Message& m) {
    const Record* ptr = Find(m.answers, kType, type::kPTR);
    return (m.flags & kFlagResponse) && ptr != nullptr && ptr->ttl == 0;
  });
  EXPECT_TRUE(bye) << "no goodbye";
}

}  // namespace
}  // namespace mdns
