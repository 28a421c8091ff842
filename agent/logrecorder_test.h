// A log handler for tests that keeps every record, safe to read while tasks log.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"

namespace agent::testing {

// The recorder and every logger and derived handler it hands out share one state, so records
// logged through any of them, from any thread, land in the same list for the test to read.
class recorder {
 public:
  recorder() : st_(std::make_shared<state>()) {}

  // Each call makes a fresh handler on the shared state; nothing is filtered, because Enabled
  // answers true for every level.
  logging::Logger logger() const { return logging::Logger(std::make_shared<handler>(st_)); }

  std::vector<logging::Record> records() const {
    std::lock_guard lock(st_->mu);
    // A copy taken under the lock, so callers can iterate and match while tasks keep appending.
    return st_->records;
  }
  // The records with this message.
  std::vector<logging::Record> with(std::string_view msg) const {
    std::vector<logging::Record> out;
    for (auto& r : records()) {
      if (r.message == msg) out.push_back(r);
    }
    return out;
  }
  size_t count(std::string_view msg) const { return with(msg).size(); }
  // Every record as one line of text (for failure messages and secret checks).
  std::string text() const {
    std::string out;
    for (auto& r : records()) {
      out += r.message;
      // Attributes follow the message as space-separated key=value pairs, each value rendered by
      // attrText, one record per line.
      for (const auto& a : r.attrs)
        out += " " + a.key + "=" + attrText(a.value);
      out += "\n";
    }
    return out;
  }
  // The text of a record's attribute ("" when absent).
  static std::string attr(const logging::Record& r, std::string_view key) {
    for (const auto& a : r.attrs) {
      if (a.key == key) return attrText(a.value);
    }
    return "";
  }

 private:
  struct state {
    std::mutex mu;
    std::vector<logging::Record> records;
  };
  // The value is resolved first; strings, signed and unsigned integers, booleans and errors become
  // their text, and any other kind becomes "?".
  static std::string attrText(const logging::Value& v0) {
    logging::Value v = v0.Resolve();
    switch (v.kind()) {
      case logging::Value::Kind::kString:
        return v.str();
      case logging::Value::Kind::kInt:
        return std::to_string(v.i64());
      case logging::Value::Kind::kUint:
        return std::to_string(v.u64());
      case logging::Value::Kind::kBool:
        return v.boolean() ? "true" : "false";
      case logging::Value::Kind::kError:
        return v.error().text();
      default:
        return "?";
    }
  }
  class handler final : public logging::Handler {
   public:
    explicit handler(std::shared_ptr<state> st) : st_(std::move(st)) {}
    bool Enabled(logging::Level) const override { return true; }
    base::Result<void> Handle(const logging::Record& r) const override {
      std::lock_guard lock(st_->mu);
      st_->records.push_back(r);
      return {};
    }
    // The attributes and group name given here are not kept: the new handler only shares the same
    // state, so records carry just the attributes passed with them.
    logging::HandlerPtr WithAttrs(std::vector<logging::Attr>) const override {
      return std::make_shared<handler>(st_);
    }
    logging::HandlerPtr WithGroup(std::string) const override {
      return std::make_shared<handler>(st_);
    }

   private:
    std::shared_ptr<state> st_;
  };
  std::shared_ptr<state> st_;
};

}  // namespace agent::testing
