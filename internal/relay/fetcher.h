// The relay fetcher: the agent's background task that brings home what phones left on
// the cloud relay. Each pass goes over every relay link that has a token: it sends
// the device revocations queued in the link, lists the waiting items page by page
// and, for each one, announces it to the sending device's profile store, downloads
// the encrypted bytes (resuming from what the store already holds), files it, and
// acknowledges it on the relay only once the store reads "stored". Between passes it
// polls the sign-ups that wait for their e-mail confirmation.
//
//   relay::Fetcher f;
//   f.Links = links; f.Route = ...; f.OnStatus = ...; f.Asked = ...;
//   std::jthread t([&](std::stop_token) { f.Run(ctx); });
//   f.Kick();  // from any task: a pass at once
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "httpclient/client.h"
#include "ingest/store.h"
#include "logging/logging.h"
#include "relay/client.h"
#include "relay/links.h"

namespace relay {

// "item refusé à la vérification : laissé sur le relais": the item failed the store's
// checks (or is in "error" there) and stays on the relay.
const base::Error& ErrItemRefused();

// Where one item goes: the store of the sending device's profile and the sender that
// the store records with it. The store is not owned; it outlives the fetcher's run.
struct Target {
  ingest::Store* Store = nullptr;
  ingest::Sender Sender;
};

// The outcome of the last pass, as the agent shows it and keeps it on disk.
struct FetchStatus {
  base::Time LastRun;      // "last_run": when the last pass ended
  std::string LastError;   // "last_error", omitted when empty: in the default language
  int64_t Fetched = 0;     // "fetched": items fetched and acknowledged by this fetcher
  int64_t Waiting = 0;     // "waiting": items the last pass left on the relay
  base::Time LastFetched;  // "last_fetched", omitted when zero: last pass that fetched

  friend bool operator==(const FetchStatus&, const FetchStatus&) = default;
};

// The status as a JSON object, keys in the order above (times in RFC 3339).
base::Json ToJSON(const FetchStatus& s);
// Reads what ToJSON wrote; unknown keys are ignored, null reads as absent.
base::Result<FetchStatus> ParseFetchStatus(const base::Json& j);
base::Result<FetchStatus> ParseFetchStatus(std::string_view text);

inline constexpr base::Duration kDefaultEvery = std::chrono::minutes(5);
inline constexpr base::Duration kDefaultClaimEvery = std::chrono::seconds(15);
inline constexpr base::Duration kDefaultBackoff = std::chrono::seconds(30);
inline constexpr base::Duration kDefaultMaxBackoff = std::chrono::hours(1);
// Items asked for per listing page.
inline constexpr int kPageSize = 100;
// Download turns in a row that stage nothing before an item is given up for this pass.
inline constexpr int kMaxStalledTries = 3;

class Fetcher {
 public:
  // ---- settings: filled before the first call, not changed afterwards ----------
  std::shared_ptr<relay::Links> Links;
  // The store and sender for an item, from the listed item's device and the link's
  // device (empty for a zone). Called once per item and pass, before anything is
  // stored; an error leaves the item on the relay for this pass.
  std::function<base::Result<Target>(std::string_view item_device, std::string_view link_device)>
      Route;
  logging::Logger Logger;
  // Passed to every relay Client; none means the relay package's shared client.
  std::optional<httpclient::Client> HTTP;
  base::Duration Every{0};       // pause after a pass that succeeded; <= 0: 5 min
  base::Duration ClaimEvery{0};  // poll of waiting sign-ups and of Asked; <= 0: 15 s
  base::Duration Backoff{0};     // pause after the first failed pass; <= 0: 30 s
  base::Duration MaxBackoff{0};  // longest pause after failed passes; <= 0: 1 h
  // Told a copy of the status after every pass, on the fetcher's task, outside its
  // lock (it may call Status).
  std::function<void(const FetchStatus&)> OnStatus;
  // Asked every ClaimEvery whether someone wants a pass now.
  std::function<bool()> Asked;
  // The clock of the waits and of the status times; null: the system clock.
  base::Clock* Clock = nullptr;

  Fetcher() = default;
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // The fetch loop: a pass at once, then one every Every while passes succeed, after
  // a failure one after a back-off that doubles up to MaxBackoff, and one at once
  // after a Kick, an opened zone or a yes from Asked. Returns when ctx ends, also in
  // the middle of a pass.
  void Run(const base::Context& ctx);
  // One pass over every link with a token; the joined failures of the links.
  base::Error FetchAll(const base::Context& ctx);
  // One poll of the sign-ups waiting for their e-mail confirmation; true when at least
  // one zone was opened.
  bool Claims(const base::Context& ctx);
  // Asks for a pass at once without waiting; kicks made before the pass starts merge.
  void Kick();
  // True while a pass runs.
  bool Busy() const { return busy_.load(); }
  // A copy of the last status.
  FetchStatus Status() const;

 private:
  struct LinkResult;
  enum class Wake { kDone, kKick, kTick, kTimer };

  void init();
  base::Time now() const { return clock_->Now(); }
  Client clientFor(const Link& link, bool with_token) const;
  base::Error done(int64_t fetched, int64_t waiting, base::Error err);
  void revoke(const base::Context& ctx, const Link& link);
  LinkResult fetchLink(const base::Context& ctx, const Link& link);
  base::Result<void> fetchOne(const base::Context& ctx, const Client& c, const Link& link,
                              const ItemInfo& item);
  base::Result<void> ack(const base::Context& ctx, const Client& c, const ItemInfo& item);
  // Waits for the first of: ctx ending, a kick, the tick at next_tick, the deadline
  // (never more than `longest` away).
  Wake wait(const base::Context& ctx, base::Time& next_tick, base::Time& deadline,
            base::Duration longest);

  std::once_flag init_once_;
  base::Clock* clock_ = nullptr;
  base::Duration every_{0}, claim_every_{0}, backoff_{0}, max_backoff_{0};

  std::mutex kick_mu_;
  bool kicked_ = false;    // the queue of one
  base::CancelFunc wake_;  // ends the loop's current sleep; empty while not sleeping
  bool sleeping_ = false;

  std::atomic<bool> busy_{false};

  mutable std::mutex mu_;
  FetchStatus status_;
};

namespace detail {

// Stages an item's encrypted bytes from offset up to size into the store, one ranged
// download after another: an append at the wrong offset realigns on the store's
// offset, a turn that stages something resets the count of stalled turns, and the
// fourth stalled turn in a row gives up. A relay that stops making progress gives
// ErrUnreachable.
base::Result<void> Download(const base::Context& ctx, const Client& c, ingest::Store& store,
                            std::string_view item_id, int64_t offset, int64_t size);

}  // namespace detail

}  // namespace relay
