// Tests only: a real store in a temporary folder, items sealed for the agent's key the
// way phones do it, and a logger that keeps its records.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "age/age.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/path.h"
#include "crypto/keys.h"
#include "ingest/store.h"
#include "protocol/envelope.h"
#include "protocol/ids.h"
#include "testutil/testutil.h"

namespace ingest {

// Reaches the store's test seams.
struct StoreTestHooks {
  static void BeforeRename(Store& s, std::function<void(const std::string&)> f) {
    s.beforeRename_ = std::move(f);
  }
  static void AfterRename(Store& s, std::function<void()> f) { s.afterRename_ = std::move(f); }
  static void AfterPruneSelect(Store& s, std::function<void()> f) {
    s.afterPruneSelect_ = std::move(f);
  }
  // The encrypted hash kept from the item's upload for its staging file as it is now;
  // "" when filing must hash the file itself.
  static std::string ReceivedHash(const Store& s, std::string_view item_id) {
    auto st = base::Stat(s.cfg_.Dest->stagingPath(item_id));
    return st ? s.received_.Whole(item_id, *st) : std::string();
  }
};

namespace testing_ {

// One log record, its attribute values as text.
struct Logged {
  logging::Level level;
  std::string msg;
  std::map<std::string, std::string> attrs;
};

class CaptureHandler final : public logging::Handler,
                             public std::enable_shared_from_this<CaptureHandler> {
 public:
  bool Enabled(logging::Level) const override { return true; }
  base::Result<void> Handle(const logging::Record& r) const override {
    Logged l{r.level, r.message, {}};
    for (const auto& a : r.attrs)
      l.attrs[a.key] = a.value.String();
    std::lock_guard g(mu_);
    records_.push_back(std::move(l));
    return {};
  }
  logging::HandlerPtr WithAttrs(std::vector<logging::Attr>) const override {
    return shared_from_this();
  }
  logging::HandlerPtr WithGroup(std::string) const override { return shared_from_this(); }

  std::vector<Logged> Records() const {
    std::lock_guard g(mu_);
    return records_;
  }
  // The records with this message.
  std::vector<Logged> With(std::string_view msg) const {
    std::vector<Logged> out;
    for (auto& r : Records())
      if (r.msg == msg) out.push_back(r);
    return out;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<Logged> records_;
};

// When the test photos were taken, unless a test says otherwise.
inline constexpr std::string_view kTakenAt = "2024-05-17T10:30:00+02:00";

// Content that differs at every offset and between seeds.
inline std::string Content(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>(i * 31 + (i >> 9) + seed * 101);
  return s;
}

inline protocol::Header HeaderFor(std::string_view content, std::string item_id,
                                  std::string name = "IMG_0001.JPG") {
  protocol::Header h;
  h.item_id = std::move(item_id);
  h.name = std::move(name);
  h.size = static_cast<int64_t>(content.size());
  h.sha256 = base::Sha256Hex(content);
  h.mime = "image/jpeg";
  h.taken_at = *base::Time::ParseRFC3339(kTakenAt);
  return h;
}

// What a phone sends: the envelope sealed for recipient with the project's writer.
inline std::string Seal(const std::string& recipient, const protocol::Header& h,
                        std::string_view content) {
  auto r = age::X25519Recipient::Parse(recipient);
  EXPECT_TRUE(r.has_value());
  base::StringWriter out;
  const age::Recipient* rs[] = {&*r};
  auto w = age::Encrypt(out, rs);
  EXPECT_TRUE((*w)->Write(protocol::EncodeEnvelopeHeader(h)).has_value());
  EXPECT_TRUE((*w)->Write(content).has_value());
  EXPECT_TRUE((*w)->Close().has_value());
  return out.str();
}

// A store over a marked destination in a temporary folder, on a fake clock.
struct Env {
  explicit Env(std::string_view parent = {}, Config extra = {})
      : dir("qb-ingest-", parent), keys(*crypto::GenerateAgentKeys()) {
    auto d = InitDestination(dir.Join("dest"), keys->AgentID(), false);
    EXPECT_TRUE(d.has_value()) << d.error().text();
    dest = std::make_shared<Destination>(*d);
    cfg = std::move(extra);
    cfg.DBPath = dir.Join("state/agent.db");
    cfg.Dest = dest;
    cfg.Identities = {std::shared_ptr<const age::Identity>(keys, &keys->Age())};
    cfg.Logger = logging::Logger(capture);
    cfg.Now = [this] { return clock.Now().Local(); };
    if (!cfg.FreeSpace)
      cfg.FreeSpace = [](std::string_view) -> base::Result<uint64_t> { return uint64_t{1} << 40; };
    Reopen();
  }
  ~Env() {
    if (store) (void)store->Close();
  }

  void Reopen() {
    if (store) (void)store->Close();
    store.reset();
    auto s = ingest::Open(cfg);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store = std::move(*s);
  }

  // A new item of this content: its identifier and its encrypted bytes.
  struct Item {
    std::string id;
    std::string content;
    std::string enc;
    protocol::Header header;
  };
  Item Make(std::string content, std::string name = "IMG_0001.JPG",
            std::function<void(protocol::Header&)> edit = nullptr) {
    Item it{protocol::NewUUID(), std::move(content), "", {}};
    it.header = HeaderFor(it.content, it.id, std::move(name));
    if (edit) edit(it.header);
    it.enc = Seal(keys->Recipient(), it.header, it.content);
    return it;
  }

  // Announces and stages the whole item in one append.
  void Stage(const std::string& id, const std::string& enc, const Sender& from = {}) {
    auto st = store->BeginFrom(id, static_cast<int64_t>(enc.size()), base::Sha256Hex(enc),
                               std::string(kSourceLAN), from);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    base::StringReader body(enc, 1 << 20);
    AppendResult a = store->Append(id, 0, body);
    ASSERT_FALSE(a.Err) << a.Err.text();
    ASSERT_EQ(a.Staged, static_cast<int64_t>(enc.size()));
  }
  void Stage(const Item& it, const Sender& from = {}) { Stage(it.id, it.enc, from); }

  // A new upload of `size` bytes of which `staged` arrived; its identifier.
  std::string Partial(int64_t size, size_t staged) {
    std::string id = protocol::NewUUID();
    EXPECT_TRUE(store->Begin(id, size, std::string(64, 'a'), "lan").has_value());
    base::StringReader body(std::string(staged, 'x'), 1024);
    EXPECT_EQ(store->Append(id, 0, body).Staged, static_cast<int64_t>(staged));
    return id;
  }

  // Stages and files an item; the filing must succeed.
  Status File(const Item& it, const Sender& from = {}) {
    Stage(it, from);
    ProcessResult r = store->Process(it.id);
    EXPECT_FALSE(r.Err) << r.Err.text();
    return r.Status;
  }

  std::string Abs(std::string_view rel) const { return base::JoinPath(dest->Root, rel); }
  std::string Photos() const { return PhotosRoot(dest->Root); }

  base::TempDir dir;
  std::shared_ptr<const crypto::AgentKeys> keys;
  std::shared_ptr<Destination> dest;
  std::shared_ptr<CaptureHandler> capture = std::make_shared<CaptureHandler>();
  base::FakeClock clock{base::Time::Unix(1715900000)};  // 2024-05-16T22:53:20Z
  Config cfg;
  std::unique_ptr<Store> store;
};

// The SHA-256 of a file's content, to compare large contents without printing them;
// the error's text when it cannot be read.
inline std::string FileHash(const std::string& path) {
  auto data = base::ReadFile(path);
  return data ? base::Sha256Hex(*data) : data.error().text();
}

// The names in a folder and everything below it, relative to it, files only.
inline std::vector<std::string> Files(const std::string& root) {
  std::vector<std::string> out;
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& dir,
                                                                         const std::string& rel) {
    auto entries = base::ReadDir(dir);
    if (!entries) return;
    for (const auto& e : *entries) {
      std::string r = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.is_dir()) {
        walk(base::JoinPath(dir, e.name), r);
      } else {
        out.push_back(r);
      }
    }
  };
  walk(root, "");
  return out;
}

}  // namespace testing_
}  // namespace ingest
