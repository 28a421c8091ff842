// Event-log handler.
#include "agent/host/eventlog.h"

#include "agent/host/manager.h"
#include "agent/host/system.h"
#include "base/format.h"

namespace agent {

namespace {

// Groups are flattened recursively: their members are written under their own keys and the group's
// key is dropped.
void appendAttr(std::string& out, const logging::Attr& a) {
  logging::Value v = a.value.Resolve();
  if (v.kind() == logging::Value::Kind::kGroup) {
    for (const auto& m : v.group())
      appendAttr(out, m);
    return;
  }
  // Values go unquoted, in their String() form, one per CRLF line.
  out += base::Sprintf("\r\n%s : %s", a.key, v.String());
}

}  // namespace

bool eventLogHandler::Enabled(logging::Level level) const {
  // kWarn, kError and higher numeric levels pass; kInfo, kDebug and level 3 do not, as the tests
  // check.
  return static_cast<int>(level) > 3;
}

std::string eventLogHandler::Text(const logging::Record& r) const {
  std::string text = r.message;
  for (const auto& a : attrs_)
    appendAttr(text, a);
  for (const auto& a : r.attrs)
    appendAttr(text, a);
  return text;
}

base::Result<void> eventLogHandler::Handle(const logging::Record& r) const {
  // Any level from kError up, 12 included, becomes an error event with ID 1; other enabled levels,
  // such as 4, become warnings with ID 2.
  if (r.level >= logging::Level::kError) return el_->Report(kEventError, 1, Text(r));
  return el_->Report(kEventWarning, 2, Text(r));
}

logging::HandlerPtr eventLogHandler::WithAttrs(std::vector<logging::Attr> attrs) const {
  std::vector<logging::Attr> all = attrs_;
  all.insert(all.end(), attrs.begin(), attrs.end());
  return std::make_shared<eventLogHandler>(el_, std::move(all));
}

logging::HandlerPtr eventLogHandler::WithGroup(std::string) const {
  return std::make_shared<eventLogHandler>(el_, attrs_);
}

osLog osLogHandler(serviceDispatcher* dispatcher, eventSources* sources) {
  // Every failure below, including an error from IsWindowsService or from opening the source,
  // gives an empty osLog instead of an error.
  if (!dispatcher || !sources) return {};
  auto is = dispatcher->IsWindowsService();
  if (!is || !*is) return {};
  auto el = sources->Open(kServiceName);
  if (!el) return {};
  std::shared_ptr<eventSink> sink = *el;
  // The handler and the closer share the sink, which lives until both are gone.
  return {logging::Translated(std::make_shared<eventLogHandler>(sink)), [sink] { sink->Close(); }};
}

osLog osLogHandler() {
  return osLogHandler(systemDispatcher(), systemEventSources());
}

}  // namespace agent
