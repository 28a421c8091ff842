// Cancellation: a Context is a shared, copyable handle that a caller cancels (or that a
// deadline cancels) and that blocking calls and loops watch so they end promptly.
//
//   auto [ctx, cancel] = base::WithTimeout(parent, 5s);
//   while (!ctx.Done()) { ... cv.wait(lock, ctx.token(), pred) ... }
//   return base::Fail(ctx.Err());   // ErrCanceled() or ErrDeadlineExceeded()
//
// A child ends when its parent ends, with the parent's reason.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace base {

const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

namespace detail {
struct ContextState;
}
class CancelFunc;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never done.
  Context() = default;
  static Context Background() { return Context(); }

  // Requests stop when the context is done; a default token for the background.
  std::stop_token token() const;
  bool Done() const;
  // Null while running; ErrCanceled() or ErrDeadlineExceeded() once done.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps for d unless the context ends first; returns false when it ended.
  bool SleepFor(Duration d) const;
  bool SleepUntil(Clock::time_point t) const;

  // Waits on cv until pred() holds or the context ends; returns pred().
  template <class Lock, class Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    return cv.wait(lock, token(), std::move(pred));
  }
  template <class Lock, class Pred>
  bool WaitFor(std::condition_variable_any& cv, Lock& lock, Duration d, Pred pred) const {
    return cv.wait_for(lock, token(), d, std::move(pred));
  }

 private:
  friend struct detail::ContextState;
  friend class CancelFunc;
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

// Cancels its context (idempotent; safe from any thread). Copyable.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Context::Clock::time_point);
  explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// Runs fn once when ctx ends (at once, in this thread, if it already has) for as long
// as this object lives. fn runs in whatever thread ends the context: keep it short
// (wake a poll, cancel a socket).
class OnDone {
 public:
  OnDone(const Context& ctx, std::function<void()> fn);
  OnDone(const OnDone&) = delete;
  OnDone& operator=(const OnDone&) = delete;

 private:
  std::optional<std::stop_callback<std::function<void()>>> cb_;
};

}  // namespace base
