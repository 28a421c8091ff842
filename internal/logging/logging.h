// Structured logs: records with a level, a French message and attributes, handed to
// handlers. Text writes key=value lines; Multi fans out; Translated turns records into
// the default language; Rotator is a size-capped log file with numbered older files.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/time.h"

namespace logging {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

struct Attr;

// One attribute value. A group holds attributes; a lazy value is computed when the
// record is handled.
class Value {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kDuration, kTime, kError, kGroup, kLazy };

  Value() : v_(std::string()) {}
  Value(const char* s) : v_(std::string(s ? s : "")) {}          // NOLINT
  Value(std::string s) : v_(std::move(s)) {}                     // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}              // NOLINT
  Value(bool b) : v_(b) {}                                       // NOLINT
  Value(int v) : v_(static_cast<int64_t>(v)) {}                  // NOLINT
  Value(long v) : v_(static_cast<int64_t>(v)) {}                 // NOLINT
  Value(long long v) : v_(static_cast<int64_t>(v)) {}            // NOLINT
  Value(unsigned v) : v_(static_cast<uint64_t>(v)) {}            // NOLINT
  Value(unsigned long v) : v_(static_cast<uint64_t>(v)) {}       // NOLINT
  Value(unsigned long long v) : v_(static_cast<uint64_t>(v)) {}  // NOLINT
  Value(double v) : v_(v) {}                                     // NOLINT
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)  // NOLINT
      : v_(std::chrono::duration_cast<base::Duration>(d)) {}
  Value(base::Time t) : v_(t) {}                               // NOLINT
  Value(base::Error e) : v_(std::move(e)) {}                   // NOLINT
  Value(std::vector<Attr> group);                              // NOLINT
  Value(std::function<Value()> lazy) : v_(std::move(lazy)) {}  // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const std::string& str() const { return std::get<0>(v_); }
  int64_t i64() const { return std::get<1>(v_); }
  uint64_t u64() const { return std::get<2>(v_); }
  double f64() const { return std::get<3>(v_); }
  bool boolean() const { return std::get<4>(v_); }
  base::Duration duration() const { return std::get<5>(v_); }
  const base::Time& time() const { return std::get<6>(v_); }
  const base::Error& error() const { return std::get<7>(v_); }
  const std::vector<Attr>& group() const { return *std::get<8>(v_); }
  Value Resolve() const;  // computes a lazy value (repeatedly, up to a bound)
  // The value's plain text, unquoted: numbers in decimal, durations and times in Go's
  // forms, an error by its text, a group as "[k=v ...]".
  std::string String() const;

 private:
  std::variant<std::string, int64_t, uint64_t, double, bool, base::Duration, base::Time,
               base::Error, std::shared_ptr<const std::vector<Attr>>, std::function<Value()>>
      v_;
};

struct Attr {
  std::string key;
  Value value;
};

// A group attribute: keys inside it are written "name.key".
Attr Group(std::string name, std::vector<Attr> attrs);

struct Record {
  base::Time time;
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;
};

class Handler;
using HandlerPtr = std::shared_ptr<const Handler>;

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual base::Result<void> Handle(const Record& r) const = 0;
  virtual HandlerPtr WithAttrs(std::vector<Attr> attrs) const = 0;
  virtual HandlerPtr WithGroup(std::string name) const = 0;
};

// key=value lines on w (one write per record) for records at `level` and above:
// time=<local RFC 3339 with milliseconds> level=INFO msg=... then the attributes.
// Texts that are empty or hold a space, "=", a quote, a control or non-printing
// character or invalid UTF-8 are quoted, so a value can never start a new line.
HandlerPtr Text(std::shared_ptr<base::Writer> w, Level level);
// Hands each record to every member enabled at its level.
HandlerPtr Multi(std::vector<HandlerPtr> members);
// Translates the message, keys and error values into the default language.
HandlerPtr Translated(HandlerPtr h);

// A log file moved aside to ".1" (older ones to ".2" ... ".keep") before a write
// would take it past `max` bytes. Every file it starts begins with a UTF-8 BOM.
class Rotator final : public base::Writer {
 public:
  // Fails with "logging: paramètres de rotation invalides" for max or keep <= 0.
  static base::Result<std::shared_ptr<Rotator>> Open(std::string path, int64_t max, int keep);
  ~Rotator() override;
  base::Result<void> Write(std::string_view data) override;
  base::Result<void> Close();
  int64_t size() const;

 private:
  Rotator(std::string path, int64_t max, int keep)
      : path_(std::move(path)), max_(max), keep_(keep) {}
  base::Result<void> OpenCurrent();
  base::Result<void> Rotate();

  std::string path_;
  int64_t max_;
  int keep_;
  mutable std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
};

const base::Error& ErrBadRotation();

// The front end: builds records (with the current time) and drops handler errors, so
// a failing log never stops the agent.
class Logger {
 public:
  Logger();  // discards everything
  explicit Logger(HandlerPtr h) : h_(std::move(h)) {}

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }
  bool Enabled(Level level) const { return h_->Enabled(level); }
  Logger With(std::vector<Attr> attrs) const { return Logger(h_->WithAttrs(std::move(attrs))); }
  Logger WithGroup(std::string name) const { return Logger(h_->WithGroup(std::move(name))); }
  const HandlerPtr& handler() const { return h_; }

 private:
  HandlerPtr h_;
};

}  // namespace logging
