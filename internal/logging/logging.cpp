/*
 * Implements attribute values, the text, fan-out, translating and discarding handlers, the Logger
 * front end and a size-capped rotating file. Logger::Log asks its handler Enabled before it builds
 * a Record. The record then passes through the handler chain: TranslatedHandler rewrites the
 * message, keys, group names and error values, MultiHandler passes it to each enabled member, and
 * TextHandler formats one key=value line. A handler made by WithAttrs holds those attributes
 * already rendered as text and shares its writer and mutex with the handler it came from. Rotator
 * is a base::Writer that can be handed to Text, and it moves files aside before a write would pass
 * its byte cap.
 */
#include "logging/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/sys.h"
#include "base/unicode.h"
#include "i18n/i18n.h"

namespace logging {

// The group sits behind a shared_ptr to const, so copying a Value shares the member vector instead
// of copying every attribute.
Value::Value(std::vector<Attr> group)
    : v_(std::make_shared<const std::vector<Attr>>(std::move(group))) {}

Value Value::Resolve() const {
  Value v = *this;
  // A lazy function that returns another lazy value is called again. An empty function yields an
  // empty string. A function that keeps returning lazy values is called 100 times, and then the
  // fixed text below replaces it.
  for (int i = 0; i < 100 && v.kind() == Kind::kLazy; ++i) {
    // Alternative 9 of the variant is the std::function<Value()>.
    const auto& f = std::get<9>(v.v_);
    v = f ? f() : Value();
  }
  if (v.kind() == Kind::kLazy) return Value("LogValue called too many times");
  return v;
}

// Resolving first means the switch sees a concrete kind. Groups recurse through String, so {a=1,
// b=x} prints as "[a=1 b=x]" with nothing quoted.
std::string Value::String() const {
  Value v = Resolve();
  switch (v.kind()) {
    case Kind::kString:
      return v.str();
    case Kind::kInt:
      return std::to_string(v.i64());
    case Kind::kUint:
      return std::to_string(v.u64());
    case Kind::kFloat:
      return base::FormatFloat(v.f64(), 'g', -1);
    case Kind::kBool:
      return v.boolean() ? "true" : "false";
    case Kind::kDuration:
      return base::FormatDuration(v.duration());
    case Kind::kTime:
      return v.time().String();
    case Kind::kError:
      return v.error().text();
    case Kind::kGroup: {
      std::string out = "[";
      for (size_t i = 0; i < v.group().size(); ++i) {
        if (i) out += ' ';
        out += v.group()[i].key + "=" + v.group()[i].value.String();
      }
      return out + "]";
    }
    // Resolve never returns a lazy value, so this case only falls through to the empty result.
    case Kind::kLazy:
      break;
  }
  return {};
}

Attr Group(std::string name, std::vector<Attr> attrs) {
  return Attr{std::move(name), Value(std::move(attrs))};
}

// Built once on the first call, and the same object is returned every time after that.
const base::Error& ErrBadRotation() {
  static const base::Error e = i18n::New("logging: paramètres de rotation invalides");
  return e;
}

// ---- text handler ------------------------------------------------------------

namespace {

// ASCII bytes are checked one at a time: space, '=', '"', controls below 0x20 and DEL force
// quotes. Other bytes are decoded as runes, and only a one-byte RuneError counts as invalid UTF-8.
// An empty text is quoted so that "key=" never appears with nothing after it.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7F) return true;
      s.remove_prefix(1);
      continue;
    }
    auto d = base::DecodeRune(s);
    if ((d.rune == base::kRuneError && d.size == 1) || base::IsSpace(d.rune) ||
        !base::IsPrint(d.rune)) {
      return true;
    }
    s.remove_prefix(d.size);
  }
  return false;
}

void AppendString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += base::Quote(s);
  } else {
    out.append(s);
  }
}

// Strings and error texts may be quoted, but numbers, booleans and durations never are. Times are
// written with milliseconds here, not by Time::String.
void AppendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      AppendString(out, v.str());
      break;
    case Value::Kind::kInt:
      out += std::to_string(v.i64());
      break;
    case Value::Kind::kUint:
      out += std::to_string(v.u64());
      break;
    case Value::Kind::kFloat:
      out += base::FormatFloat(v.f64(), 'g', -1);
      break;
    case Value::Kind::kBool:
      out += v.boolean() ? "true" : "false";
      break;
    case Value::Kind::kDuration:
      out += base::FormatDuration(v.duration());
      break;
    case Value::Kind::kTime:
      out += v.time().FormatRFC3339Milli();
      break;
    case Value::Kind::kError:
      AppendString(out, v.error().text());
      break;
    case Value::Kind::kGroup:
    case Value::Kind::kLazy:
      break;  // handled by the caller
  }
}

// A named group extends the key prefix, so Group("req", {{"id", 7}}) under prefix "" appends "
// req.id=7". A group with no members writes nothing at all. The whole key, prefix included, is
// quoted as one text when needed.
void AppendAttr(std::string& out, const std::string& prefix, const Attr& a) {
  Value v = a.value.Resolve();
  if (v.kind() == Value::Kind::kGroup) {
    if (v.group().empty()) return;
    // An unnamed group is inlined, as slog does.
    std::string p = a.key.empty() ? prefix : prefix + a.key + ".";
    for (const auto& m : v.group())
      AppendAttr(out, p, m);
    return;
  }
  // An attribute with an empty key and an empty string value (a default Value) is dropped.
  if (a.key.empty() && v.kind() == Value::Kind::kString && v.str().empty()) return;
  out += ' ';
  AppendString(out, prefix + a.key);
  out += '=';
  AppendValue(out, v);
}

// Only the four named levels have their own text; any other value, such as 2, prints as "INFO".
const char* LevelText(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  int n = static_cast<int>(l);
  (void)n;
  return "INFO";
}

// One writer and mutex are shared by a TextHandler and every handler derived from it, so their
// lines are written one at a time.
struct TextShared {
  std::shared_ptr<base::Writer> w;
  std::mutex mu;
};

class TextHandler final : public Handler {
 public:
  TextHandler(std::shared_ptr<TextShared> s, Level level, std::string pre, std::string prefix)
      : s_(std::move(s)), level_(level), pre_(std::move(pre)), prefix_(std::move(prefix)) {}

  bool Enabled(Level l) const override { return static_cast<int>(l) >= static_cast<int>(level_); }

  // The whole line, including any lazy values, is built before the lock is taken, so the mutex
  // covers only the write. A zero time leaves out the time= field. The order is time, level, msg,
  // the pre-rendered attributes, then the record's attributes.
  base::Result<void> Handle(const Record& r) const override {
    std::string line;
    line.reserve(128);
    if (!r.time.IsZero()) {
      line += "time=";
      line += r.time.FormatRFC3339Milli();
      line += ' ';
    }
    line += "level=";
    line += LevelText(r.level);
    line += " msg=";
    AppendString(line, r.message);
    line += pre_;
    for (const auto& a : r.attrs)
      AppendAttr(line, prefix_, a);
    line += '\n';
    std::lock_guard lk(s_->mu);
    return s_->w->Write(line);
  }

  // Attributes are rendered with the prefix current at this call. WithAttrs({a=1}), then
  // WithGroup("g"), then a record attribute b=2 gives " a=1 g.b=2".
  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override {
    std::string pre = pre_;
    for (const auto& a : attrs)
      AppendAttr(pre, prefix_, a);
    return std::make_shared<TextHandler>(s_, level_, std::move(pre), prefix_);
  }

  HandlerPtr WithGroup(std::string name) const override {
    // An empty group name adds no level to the key prefix.
    if (name.empty()) return std::make_shared<TextHandler>(s_, level_, pre_, prefix_);
    return std::make_shared<TextHandler>(s_, level_, pre_, prefix_ + name + ".");
  }

 private:
  std::shared_ptr<TextShared> s_;
  Level level_;
  std::string pre_;     // attributes added with WithAttrs, already written
  std::string prefix_;  // group prefix for keys
};

class MultiHandler final : public Handler {
 public:
  explicit MultiHandler(std::vector<HandlerPtr> m) : m_(std::move(m)) {}
  // True if any member is enabled, so a MultiHandler with no members is never enabled.
  bool Enabled(Level l) const override {
    for (const auto& h : m_) {
      if (h->Enabled(l)) return true;
    }
    return false;
  }
  // Every enabled member is tried even after one fails. All of their errors are joined into one
  // failure, and success means none failed or none was enabled.
  base::Result<void> Handle(const Record& r) const override {
    std::vector<base::Error> errs;
    for (const auto& h : m_) {
      if (!h->Enabled(r.level)) continue;
      Record copy = r;
      if (auto res = h->Handle(copy); !res) errs.push_back(res.error());
    }
    if (errs.empty()) return {};
    return base::Fail(base::Join(std::move(errs)));
  }
  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override {
    std::vector<HandlerPtr> out;
    for (const auto& h : m_)
      out.push_back(h->WithAttrs(attrs));
    return std::make_shared<MultiHandler>(std::move(out));
  }
  HandlerPtr WithGroup(std::string name) const override {
    std::vector<HandlerPtr> out;
    for (const auto& h : m_)
      out.push_back(h->WithGroup(name));
    return std::make_shared<MultiHandler>(std::move(out));
  }

 private:
  std::vector<HandlerPtr> m_;
};

// The lazy value is resolved before translation. Error values are localized, groups are translated
// member by member, and other values pass through unchanged.
Attr TranslateAttr(std::string_view lang, const Attr& a) {
  Attr out;
  out.key = std::string(i18n::T(lang, a.key));
  Value v = a.value.Resolve();
  if (v.kind() == Value::Kind::kError) {
    out.value = Value(i18n::Localize(lang, v.error()));
  } else if (v.kind() == Value::Kind::kGroup) {
    std::vector<Attr> members;
    for (const auto& m : v.group())
      members.push_back(TranslateAttr(lang, m));
    out.value = Value(std::move(members));
  } else {
    out.value = std::move(v);
  }
  return out;
}

class TranslatedHandler final : public Handler {
 public:
  explicit TranslatedHandler(HandlerPtr h) : h_(std::move(h)) {}
  bool Enabled(Level l) const override { return h_->Enabled(l); }
  // The default language is looked up for each record, and a new record is built so the caller's
  // record stays unchanged.
  base::Result<void> Handle(const Record& r) const override {
    const std::string& lang = i18n::Default();
    Record out;
    out.time = r.time;
    out.level = r.level;
    out.message = std::string(i18n::T(lang, r.message));
    out.attrs.reserve(r.attrs.size());
    for (const auto& a : r.attrs)
      out.attrs.push_back(TranslateAttr(lang, a));
    return h_->Handle(out);
  }
  // These attributes are translated once, in the default language current at this call. Later
  // records reuse that text even if the default changes.
  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override {
    const std::string& lang = i18n::Default();
    std::vector<Attr> t;
    for (const auto& a : attrs)
      t.push_back(TranslateAttr(lang, a));
    return std::make_shared<TranslatedHandler>(h_->WithAttrs(std::move(t)));
  }
  HandlerPtr WithGroup(std::string name) const override {
    return std::make_shared<TranslatedHandler>(
        h_->WithGroup(std::string(i18n::T(i18n::Default(), name))));
  }

 private:
  HandlerPtr h_;
};

// Because Enabled is always false, Logger::Log returns before it builds any record.
class DiscardHandler final : public Handler {
 public:
  bool Enabled(Level) const override { return false; }
  base::Result<void> Handle(const Record&) const override { return {}; }
  HandlerPtr WithAttrs(std::vector<Attr>) const override {
    return std::make_shared<DiscardHandler>();
  }
  HandlerPtr WithGroup(std::string) const override { return std::make_shared<DiscardHandler>(); }
};

}  // namespace

// Each call makes its own TextShared, so handlers from two separate Text calls on the same writer
// do not share a mutex.
HandlerPtr Text(std::shared_ptr<base::Writer> w, Level level) {
  auto s = std::make_shared<TextShared>();
  s->w = std::move(w);
  return std::make_shared<TextHandler>(std::move(s), level, "", "");
}

HandlerPtr Multi(std::vector<HandlerPtr> members) {
  return std::make_shared<MultiHandler>(std::move(members));
}

HandlerPtr Translated(HandlerPtr h) {
  return std::make_shared<TranslatedHandler>(std::move(h));
}

// ---- logger ------------------------------------------------------------------

Logger::Logger() : h_(std::make_shared<DiscardHandler>()) {}

// The level is checked before the time is read or the attributes are copied. The handler's result
// is thrown away.
void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!h_->Enabled(level)) return;
  Record r;
  r.time = base::Time::Now();
  r.level = level;
  r.message = std::string(msg);
  r.attrs.assign(attrs.begin(), attrs.end());
  (void)h_->Handle(r);
}

// ---- rotator -----------------------------------------------------------------

base::Result<std::shared_ptr<Rotator>> Rotator::Open(std::string path, int64_t max, int keep) {
  // Rejects zero or negative limits before anything touches the disk.
  if (max <= 0 || keep <= 0) return base::Fail(ErrBadRotation());
  // The parent directory is created owner-only (0700), to match the 0600 file mode.
  QB_RETURN_IF_ERROR(base::MkdirAll(base::DirName(path), 0700));
  std::shared_ptr<Rotator> r(new Rotator(std::move(path), max, keep));
  // OpenCurrent writes fd_ and size_ only with mu_ held, here as in Write.
  std::lock_guard lk(r->mu_);
  QB_RETURN_IF_ERROR(r->OpenCurrent());
  return r;
}

Rotator::~Rotator() {
  if (fd_ >= 0) base::sys::close(fd_);
}

// The file is opened for append and created if missing. fd_ takes ownership only after fstat
// succeeds. A file that already has bytes is continued without a new BOM.
base::Result<void> Rotator::OpenCurrent() {
  QB_ASSIGN_OR_RETURN(base::Fd fd, base::OpenFile(path_, O_WRONLY | O_APPEND | O_CREAT, 0600));
  struct stat st;
  if (base::sys::fstat(fd.get(), &st) != 0)
    return base::Fail(base::PathError("stat", path_, errno));
  fd_ = fd.release();
  size_ = st.st_size;
  // A new, empty file gets the 3-byte UTF-8 BOM, so size_ starts at 3.
  if (size_ == 0) {
    QB_RETURN_IF_ERROR(base::WriteAll(fd_, "\xEF\xBB\xBF", path_));
    size_ += 3;
  }
  return {};
}

// The numbered files shift from the highest number down, so none is overwritten before it has
// moved. With keep=3: delete .3, rename .2 to .3, rename .1 to .2, rename the file to .1. Errors
// from these steps are ignored, since some of the numbered files may not exist.
base::Result<void> Rotator::Rotate() {
  if (fd_ >= 0) {
    int fd = fd_;
    fd_ = -1;
    // EINTR from close is treated as closed, and fd_ is already -1 either way.
    if (base::sys::close(fd) != 0 && errno != EINTR)
      return base::Fail(base::PathError("close", path_, errno));
  }
  std::string oldest = path_ + "." + std::to_string(keep_);
  base::sys::unlink(oldest.c_str());
  for (int n = keep_ - 1; n >= 1; --n) {
    std::string from = path_ + "." + std::to_string(n);
    std::string to = path_ + "." + std::to_string(n + 1);
    base::sys::rename(from.c_str(), to.c_str());
  }
  auto renamed = base::Rename(path_, path_ + ".1");
  if (!renamed) {
    // Keep logging into the current file rather than staying closed until the
    // next start: the record that set the rotation off is still reported lost.
    (void)OpenCurrent();
    return base::Fail(renamed.error());
  }
  return OpenCurrent();
}

// A record that would push the file past max_ rotates it first. With max=100, size_=90 and 20
// bytes, 110 > 100 rotates, and the record lands in a new file at size 23. A record longer than
// max is still written whole.
base::Result<void> Rotator::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return base::Fail(base::Errorf("write %s: %w", path_, base::ErrClosed()));
  if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > max_) QB_RETURN_IF_ERROR(Rotate());
  if (fd_ < 0) return base::Fail(base::Errorf("write %s: %w", path_, base::ErrClosed()));
  // One write(2) per record, so concurrent processes appending to the file never
  // interleave inside a line.
  ssize_t n;
  do {
    n = base::sys::write(fd_, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Fail(base::PathError("write", path_, errno));
  // Bytes from a short write are still counted, so the next size check matches the file.
  size_ += n;
  if (static_cast<size_t>(n) != data.size()) return base::Fail(base::ErrShortWrite());
  return {};
}

// Closing twice succeeds, and Write fails with ErrClosed after a close.
base::Result<void> Rotator::Close() {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (base::sys::close(fd) != 0 && errno != EINTR)
    return base::Fail(base::PathError("close", path_, errno));
  return {};
}

// The size includes the BOM and is read under the same mutex that Write holds.
int64_t Rotator::size() const {
  std::lock_guard lk(mu_);
  return size_;
}

}  // namespace logging
