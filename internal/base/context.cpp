// Deadlines are served by one timer thread shared by every context of the process; it
// is started on first use and joined when the process exits.
#include "base/context.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace base {

const Error& ErrCanceled() {
  static const Error e = New("context canceled");
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e = New("context deadline exceeded");
  return e;
}

namespace detail {

// State shared by a Context and its CancelFunc copies. Children hold it through parent, so the
// parent's reason stays readable.
struct ContextState : std::enable_shared_from_this<ContextState> {
  std::stop_source src;
  std::atomic<int> reason{0};  // 0 running, 1 canceled, 2 deadline
  std::optional<Context::Clock::time_point> deadline;
  std::shared_ptr<ContextState> parent;  // keeps the parent's state (and its reason) alive
  std::optional<std::stop_callback<std::function<void()>>> parent_cb;

  // compare_exchange lets only the first reason stick and requests stop once, so a deadline that
  // fires after cancel() leaves the error as canceled.
  void Cancel(int why) {
    int expected = 0;
    if (reason.compare_exchange_strong(expected, why)) src.request_stop();
  }
};

}  // namespace detail

namespace {

class TimerService {
 public:
  static TimerService& Get() {
    static TimerService t;
    return t;
  }
  // Starts the timer thread on first use. Entries hold weak pointers, so a pending deadline does
  // not keep an abandoned context alive.
  void Add(Context::Clock::time_point when, std::weak_ptr<detail::ContextState> s) {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    timers_.emplace(when, std::move(s));
    cv_.notify_one();
  }
  ~TimerService() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Waits until the earliest deadline or a new entry, fires due entries in time order, and drops
  // entries whose context is gone.
  void Loop() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (timers_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = timers_.begin();
      if (Context::Clock::now() < it->first) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto s = it->second.lock();
      timers_.erase(it);
      if (s) {
        // Cancel runs stop callbacks, which may create contexts and call Add, so holding mu_
        // through it would deadlock. The reset drops what may be the last reference, destroying
        // the state outside the lock too.
        lk.unlock();
        s->Cancel(2);
        s.reset();
        lk.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<detail::ContextState>> timers_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

// The background context returns a token that can never stop, so waits on it end only on their own
// predicate or time.
std::stop_token Context::token() const {
  return s_ ? s_->src.get_token() : std::stop_token();
}
bool Context::Done() const {
  return s_ && s_->reason.load() != 0;
}
Error Context::Err() const {
  if (!s_) return nullptr;
  switch (s_->reason.load()) {
    case 1:
      return ErrCanceled();
    case 2:
      return ErrDeadlineExceeded();
    default:
      return nullptr;
  }
}
std::optional<Context::Clock::time_point> Context::Deadline() const {
  return s_ ? s_->deadline : std::nullopt;
}

// The predicate is always false, so the wait ends only at t or on a stop request; the result then
// comes from Done().
bool Context::SleepUntil(Clock::time_point t) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_until(lk, token(), t, [] { return false; });
  return !Done();
}
bool Context::SleepFor(Duration d) const {
  return SleepUntil(Clock::now() + d);
}

void CancelFunc::operator()() const {
  if (s_) s_->Cancel(1);
}

// A child copies the parent's deadline and registers a callback on the parent's token. If the
// parent is already done, the callback runs at once inside this call, so the child starts done
// with the parent's reason.
std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<detail::ContextState>();
  if (parent.s_) {
    s->parent = parent.s_;
    s->deadline = parent.s_->deadline;
    std::weak_ptr<detail::ContextState> weak = s;
    std::weak_ptr<detail::ContextState> pweak = parent.s_;
    s->parent_cb.emplace(parent.s_->src.get_token(), std::function<void()>([weak, pweak] {
                           auto p = pweak.lock();
                           if (auto c = weak.lock()) c->Cancel(p ? p->reason.load() : 1);
                         }));
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& s = ctx.s_;
  // A deadline later than the inherited one changes nothing, because the parent's timer ends this
  // child through the callback. Example: a parent with 5 s and a child asking for 10 s gives a
  // child done at 5 s with deadline exceeded.
  if (!s->deadline || deadline < *s->deadline) {
    s->deadline = deadline;
    // A deadline already past cancels at once, and no timer is added.
    if (Context::Clock::now() >= deadline) {
      s->Cancel(2);
    } else {
      TimerService::Get().Add(deadline, s);
    }
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

// Nothing is registered for a token that cannot stop, so fn never runs for the background context.
OnDone::OnDone(const Context& ctx, std::function<void()> fn) {
  auto tok = ctx.token();
  if (tok.stop_possible()) cb_.emplace(tok, std::move(fn));
}

}  // namespace base
