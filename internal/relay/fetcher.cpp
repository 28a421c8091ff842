// The relay fetcher: its loop, the passes over the links, the sign-up polls, and the
// road of one item from the relay into its profile's store.
#include "relay/fetcher.h"

#include <algorithm>
#include <set>
#include <vector>

#include "base/format.h"
#include "i18n/i18n.h"
#include "ingest/errors.h"
#include "ingest/item.h"
#include "relay/detail/json.h"

namespace relay {

const base::Error& ErrItemRefused() {
  static const base::Error e = i18n::New("item refusé à la vérification : laissé sur le relais");
  return e;
}

namespace {

// Another task (the store's worker, the local phone API) is filing the item now.
const base::Error& errFilingElsewhere() {
  static const base::Error e = i18n::New("rangement en cours");
  return e;
}

// The agent gave no store for the item.
const base::Error& errNoTarget() {
  static const base::Error e = i18n::New("relais : item sans destination");
  return e;
}

// Turns of one item in one pass: a failed verification drops the staged bytes, and the
// item is downloaded again from the start.
constexpr int kTurns = 3;

base::Duration OrDefault(base::Duration d, base::Duration def) {
  return d > base::Duration::zero() ? d : def;
}

}  // namespace

// ---- status ------------------------------------------------------------------

base::Json ToJSON(const FetchStatus& s) {
  base::Json j = base::Json::object();
  j["last_run"] = s.LastRun.FormatRFC3339Nano();
  if (!s.LastError.empty()) j["last_error"] = s.LastError;
  j["fetched"] = s.Fetched;
  j["waiting"] = s.Waiting;
  if (!s.LastFetched.IsZero()) j["last_fetched"] = s.LastFetched.FormatRFC3339Nano();
  return j;
}

base::Result<FetchStatus> ParseFetchStatus(const base::Json& j) {
  FetchStatus s;
  QB_RETURN_IF_ERROR(detail::DecodeObject(j, [&](const base::JsonFields& f) -> base::Result<void> {
    QB_RETURN_IF_ERROR(f.Time("last_run", s.LastRun));
    QB_RETURN_IF_ERROR(f.Str("last_error", s.LastError));
    QB_RETURN_IF_ERROR(f.Int("fetched", s.Fetched));
    QB_RETURN_IF_ERROR(f.Int("waiting", s.Waiting));
    return f.Time("last_fetched", s.LastFetched);
  }));
  return s;
}

base::Result<FetchStatus> ParseFetchStatus(std::string_view text) {
  QB_ASSIGN_OR_RETURN(base::Json j, base::ParseJSON(text));
  return ParseFetchStatus(j);
}

// ---- setup -------------------------------------------------------------------

void Fetcher::init() {
  std::call_once(init_once_, [this] {
    clock_ = Clock ? Clock : &base::SystemClock();
    every_ = OrDefault(Every, kDefaultEvery);
    claim_every_ = OrDefault(ClaimEvery, kDefaultClaimEvery);
    backoff_ = OrDefault(Backoff, kDefaultBackoff);
    max_backoff_ = OrDefault(MaxBackoff, kDefaultMaxBackoff);
  });
}

Client Fetcher::clientFor(const Link& link, bool with_token) const {
  return Client{link.URL, with_token ? link.Token : std::string(), HTTP};
}

FetchStatus Fetcher::Status() const {
  std::lock_guard g(mu_);
  return status_;
}

void Fetcher::Kick() {
  init();
  std::lock_guard g(kick_mu_);
  kicked_ = true;
  if (sleeping_) wake_();
}

base::Error Fetcher::done(int64_t fetched, int64_t waiting, base::Error err) {
  FetchStatus copy;
  {
    std::lock_guard g(mu_);
    status_.LastRun = now();
    status_.Fetched += fetched;
    if (fetched > 0) status_.LastFetched = status_.LastRun;
    status_.Waiting = waiting;
    status_.LastError = i18n::Localize(i18n::Default(), err);
    copy = status_;
  }
  if (OnStatus) OnStatus(copy);
  return err;
}

// ---- the loop ----------------------------------------------------------------

Fetcher::Wake Fetcher::wait(const base::Context& ctx, base::Time& next_tick, base::Time& deadline,
                            base::Duration longest) {
  for (;;) {
    if (ctx.Done()) return Wake::kDone;
    // The waits run on wall-clock times: a clock set back must not stretch them.
    const base::Time t = now();
    if (next_tick.Sub(t) > claim_every_) next_tick = t.Add(claim_every_);
    if (deadline.Sub(t) > longest) deadline = t.Add(longest);
    auto [sleep_ctx, cancel] = base::WithCancel(ctx);
    {
      std::lock_guard g(kick_mu_);
      if (kicked_) {
        kicked_ = false;
        return Wake::kKick;
      }
      wake_ = cancel;
      sleeping_ = true;
    }
    Wake due = Wake::kDone;
    if (!t.Before(next_tick)) {
      due = Wake::kTick;
    } else if (!t.Before(deadline)) {
      due = Wake::kTimer;
    } else {
      clock_->Sleep(sleep_ctx, std::min(next_tick.Sub(t), deadline.Sub(t)));
    }
    {
      std::lock_guard g(kick_mu_);
      sleeping_ = false;
      wake_ = {};
    }
    cancel();
    if (due != Wake::kDone) return due;
  }
}

void Fetcher::Run(const base::Context& ctx) {
  init();
  base::Duration backoff = backoff_;
  base::Duration wait_for{0};  // the first pass starts at once
  base::Time next_tick = now().Add(claim_every_);
  for (;;) {
    base::Time deadline = now().Add(wait_for);
    bool pass = false;
    while (!pass) {
      switch (wait(ctx, next_tick, deadline, wait_for)) {
        case Wake::kDone:
          return;
        case Wake::kTick: {
          // Ticks missed during a long pass or poll count as one, as a ticker drops them.
          const base::Time after = now();
          while (!after.Before(next_tick))
            next_tick = next_tick.Add(claim_every_);
          if (Claims(ctx) || (Asked && Asked())) {
            wait_for = base::Duration::zero();
            deadline = now();
          }
          // Otherwise the pending wait keeps its deadline.
          break;
        }
        case Wake::kKick:
          backoff = backoff_;
          pass = true;
          break;
        case Wake::kTimer:
          pass = true;
          break;
      }
    }
    base::Error err = FetchAll(ctx);
    if (ctx.Done()) return;
    if (err) {
      Logger.Warn("relais : récupération interrompue, nouvel essai plus tard",
                  {{"erreur", err}, {"dans", backoff}});
      wait_for = backoff;
      backoff = std::min(max_backoff_, 2 * backoff);
    } else {
      wait_for = every_;
      backoff = backoff_;
    }
  }
}

// ---- passes ------------------------------------------------------------------

struct Fetcher::LinkResult {
  int64_t fetched = 0;
  int64_t waiting = 0;
  base::Error err;
};

base::Error Fetcher::FetchAll(const base::Context& ctx) {
  init();
  busy_.store(true);
  struct Idle {
    std::atomic<bool>& b;
    ~Idle() { b.store(false); }
  } idle{busy_};

  (void)Claims(ctx);  // a zone it opens is fetched in this same pass
  auto links = Links->List();
  if (!links) return done(0, 0, links.error());
  int64_t fetched = 0, waiting = 0;
  std::vector<base::Error> errs;
  for (const Link& link : *links) {
    if (link.Token.empty()) continue;  // a zone still waiting for its confirmation
    revoke(ctx, link);
    LinkResult r = fetchLink(ctx, link);
    fetched += r.fetched;
    waiting += r.waiting;
    if (r.err) errs.push_back(r.err);
  }
  return done(fetched, waiting, base::Join(std::move(errs)));
}

bool Fetcher::Claims(const base::Context& ctx) {
  init();
  auto links = Links->List();
  if (!links) return false;
  bool opened = false;
  for (const Link& link : *links) {
    if (!link.Pending()) continue;
    auto answer = clientFor(link, false).Claim(ctx, link.Claim);
    if (!answer) {
      if (HasCode(answer.error(), "bad_claim")) {
        Logger.Warn("relais : inscription expirée sans confirmation", {{"profil", link.Profile}});
        // Without a profile the removal would take every phone link with it.
        if (!link.Profile.empty()) (void)Links->RemoveProfile(link.Profile);
      }
      continue;  // still unreachable, or another refusal: asked again at the next tick
    }
    if (!answer->Zone) continue;  // still waiting for the confirmation
    const ZoneResponse& z = *answer->Zone;
    const base::Time linked = now().UTC();
    auto u = Links->Update(link, [&](Link& l) {
      l.AccountID = z.AccountID;
      l.Token = z.AgentToken;
      l.Email = z.Email;
      l.Claim.clear();
      l.ClaimExpires = base::Time();
      l.LinkedAt = linked;
    });
    if (!u) continue;
    Logger.Info("relais : zone ouverte (adresse confirmée)",
                {{"compte", z.AccountID}, {"profil", link.Profile}});
    opened = true;
  }
  return opened;
}

void Fetcher::revoke(const base::Context& ctx, const Link& link) {
  if (link.Revoke.empty()) return;
  const Client c = clientFor(link, true);
  std::vector<std::string> accepted;
  for (const std::string& device : link.Revoke) {
    if (c.RevokeDevice(ctx, device)) accepted.push_back(device);
  }
  if (accepted.empty()) return;
  // Only what the relay accepted leaves the queue: devices queued meanwhile stay.
  (void)Links->Update(link, [&](Link& l) {
    std::erase_if(l.Revoke, [&](const std::string& d) {
      return std::find(accepted.begin(), accepted.end(), d) != accepted.end();
    });
  });
}

Fetcher::LinkResult Fetcher::fetchLink(const base::Context& ctx, const Link& link) {
  const Client c = clientFor(link, true);
  LinkResult r;
  std::vector<base::Error> errs;
  std::string cursor;
  std::set<std::string> seen;
  for (;;) {
    auto page = c.List(ctx, cursor, kPageSize);
    if (!page) {
      if (HasCode(page.error(), "unauthorized")) {
        Logger.Warn("relais : liaison révoquée (un autre ordinateur est lié au compte)",
                    {{"compte", link.AccountID}});
        // Without an account the removal would take the waiting sign-ups with it.
        if (link.AccountID.empty()) return r;
        auto removed = Links->Remove(link.AccountID);
        r.err = removed ? base::Error() : removed.error();
        return r;
      }
      r.err = page.error();
      return r;
    }
    for (const ItemInfo& item : page->Items) {
      auto one = fetchOne(ctx, c, link, item);
      if (one) {
        ++r.fetched;
        continue;
      }
      if (ctx.Done() || base::Is(one.error(), ErrUnreachable())) {
        // The rest of the link waits for the next pass; the count says so generously:
        // the whole page, and at least one more.
        r.waiting += static_cast<int64_t>(page->Items.size()) + 1;
        r.err = one.error();
        return r;
      }
      Logger.Warn("relais : item pas encore récupéré",
                  {{"item_id", item.ItemID}, {"erreur", one.error()}});
      errs.push_back(one.error());
      ++r.waiting;
    }
    if (page->Next.empty()) break;
    // A relay that hands out a cursor it gave before would hold the pass on this link
    // forever.
    if (!seen.insert(page->Next).second) {
      Logger.Warn("relais : curseur de liste déjà vu, fin du passage pour ce compte",
                  {{"compte", link.AccountID}});
      break;
    }
    cursor = page->Next;
  }
  r.err = base::Join(std::move(errs));
  return r;
}

base::Result<void> Fetcher::ack(const base::Context& ctx, const Client& c, const ItemInfo& item) {
  QB_RETURN_IF_ERROR(c.Ack(ctx, item.ItemID));
  Logger.Info("relais : item récupéré", {{"item_id", item.ItemID}, {"taille", item.Size}});
  return {};
}

base::Result<void> Fetcher::fetchOne(const base::Context& ctx, const Client& c, const Link& link,
                                     const ItemInfo& item) {
  if (!Route) return base::Fail(errNoTarget());
  QB_ASSIGN_OR_RETURN(Target t, Route(item.DeviceID, link.DeviceID));
  if (!t.Store) return base::Fail(errNoTarget());
  ingest::Store& store = *t.Store;
  QB_ASSIGN_OR_RETURN(ingest::Status st, store.BeginFrom(item.ItemID, item.Size, item.SHA256,
                                                         ingest::kSourceRelay, t.Sender));
  for (int turn = 0; turn < kTurns; ++turn) {
    // The relay keeps the item until the store itself says it is safe.
    if (st.State == ingest::kStateStored) return ack(ctx, c, item);
    if (st.State == ingest::kStateError) return base::Fail(ErrItemRefused());
    if (st.State == ingest::kStateVerifying) return base::Fail(errFilingElsewhere());
    QB_RETURN_IF_ERROR(detail::Download(ctx, c, store, item.ItemID, st.Offset, item.Size));
    ingest::ProcessResult filed = store.Process(item.ItemID);
    // After a failed verification the store counted an attempt and dropped the staged
    // bytes: the next turn downloads the item again from the start.
    if (filed.Err && !base::Is(filed.Err, ingest::ErrVerificationFailed()))
      return base::Fail(filed.Err);
    st = filed.Status;
  }
  if (st.State == ingest::kStateStored) return ack(ctx, c, item);
  return base::Fail(ErrItemRefused());
}

// ---- download ----------------------------------------------------------------

namespace detail {

base::Result<void> Download(const base::Context& ctx, const Client& c, ingest::Store& store,
                            std::string_view item_id, int64_t offset, int64_t size) {
  int stalled = 0;
  while (offset < size) {
    QB_ASSIGN_OR_RETURN(std::unique_ptr<base::Reader> body, c.Download(ctx, item_id, offset));
    ingest::AppendResult a = store.Append(item_id, offset, *body);
    body.reset();
    if (const auto* off = base::As<ingest::OffsetError>(a.Err)) {
      offset = off->Current;  // the store knows better: no try counted
      continue;
    }
    base::Error err = a.Err;
    // A turn that ends cleanly without a byte (an empty range) is a stall too: a relay
    // that keeps answering so must not hold the pass forever.
    if (!err && a.Staged <= offset) err = base::ErrUnexpectedEOF();
    if (!err) {
      offset = a.Staged;
      continue;
    }
    if (a.Staged > offset) {
      stalled = 0;
      offset = a.Staged;
      continue;
    }
    if (++stalled > kMaxStalledTries || ctx.Done()) {
      if (!ctx.Done() && !base::Is(err, base::ErrUnexpectedEOF())) return base::Fail(err);
      return base::Fail(i18n::Errorf("%w : %w", ErrUnreachable(), err));
    }
  }
  return {};
}

}  // namespace detail

}  // namespace relay
