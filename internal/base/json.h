// JSON with the rules the system's files and peers rely on: keys keep their order,
// null means absent, integers refuse fractions, the first value of a text is read,
// and invalid UTF-8 is written as U+FFFD rather than failing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

namespace base {

using Json = nlohmann::ordered_json;

// The whole text must be one JSON value (surrounding white space allowed).
Result<Json> ParseJSON(std::string_view text);
// The first JSON value of the text; what follows is left unread (Go's Decoder.Decode).
// `consumed`, when given, receives the bytes used.
Result<Json> DecodeFirstJSON(std::string_view text, size_t* consumed = nullptr);
// Compact (indent < 0) or indented text. Never throws.
std::string DumpJSON(const Json& j, int indent = -1);

// Field readers for JSON objects. A missing key or null leaves `out` unchanged and
// succeeds; a value of another type fails with a text naming the key.
class JsonFields {
 public:
  explicit JsonFields(const Json& obj) : obj_(obj) {}
  // True when the value is an object (readers on a non-object always fail).
  bool ok() const { return obj_.is_object(); }
  bool Has(std::string_view key) const;
  Result<void> Str(std::string_view key, std::string& out) const;
  Result<void> Int(std::string_view key, int64_t& out) const;
  Result<void> Int(std::string_view key, int& out) const;
  Result<void> Uint(std::string_view key, uint64_t& out) const;
  Result<void> Bool(std::string_view key, bool& out) const;
  Result<void> Float(std::string_view key, double& out) const;
  // An RFC 3339 text.
  Result<void> Time(std::string_view key, base::Time& out) const;
  Result<void> Strings(std::string_view key, std::vector<std::string>& out) const;
  // The raw value, or nullptr when missing or null.
  const Json* Get(std::string_view key) const;

 private:
  const Json& obj_;
};

// Errors of the readers, for callers that compare them.
const Error& ErrJSONSyntax();  // wrapped by every parse failure

}  // namespace base
