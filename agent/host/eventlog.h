// The service's warnings and errors in the Windows Application event log, beside the
// log file: one event per record, its text the message and one line per attribute.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/host/scm.h"
#include "agent/host/service.h"
#include "logging/logging.h"

namespace agent {

class eventLogHandler final : public logging::Handler {
 public:
  explicit eventLogHandler(std::shared_ptr<eventSink> el, std::vector<logging::Attr> attrs = {})
      : el_(std::move(el)), attrs_(std::move(attrs)) {}
  // Warnings and errors only.
  bool Enabled(logging::Level level) const override;
  // An error event with ID 1 for errors, a warning event with ID 2 otherwise.
  base::Result<void> Handle(const logging::Record& r) const override;
  // A new handler whose attributes follow this one's; this one is unchanged.
  logging::HandlerPtr WithAttrs(std::vector<logging::Attr> attrs) const override;
  // Groups are ignored: attributes keep their own keys.
  logging::HandlerPtr WithGroup(std::string name) const override;

  // The event's text: the message, then "\r\n<key> : <value>" for each of the
  // handler's attributes and then the record's.
  std::string Text(const logging::Record& r) const;

 private:
  std::shared_ptr<eventSink> el_;
  std::vector<logging::Attr> attrs_;
};

struct osLog {
  logging::HandlerPtr handler;  // null when there is no event log to write to
  std::function<void()> close;  // closes the event source; null with no handler
};

// Under the service manager: the translated event-log handler on the source
// "QuillBrook" and its closer; otherwise, or when the source cannot be opened, none.
osLog osLogHandler(serviceDispatcher* dispatcher, eventSources* sources);
osLog osLogHandler();

}  // namespace agent
