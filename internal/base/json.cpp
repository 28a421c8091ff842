/*
 * Wraps nlohmann's ordered JSON with error results in place of exceptions: each parse catches
 * std::exception and turns it into an error wrapping ErrJSONSyntax. DecodeFirstJSON finds where
 * the first value ends with its own byte scan, then hands only that slice to the parser.
 * JsonFields reads typed fields from an object, with Get as the single place that treats a missing
 * key and a null alike. Each typed reader checks ok() first, so a non-object fails instead of
 * reading nothing.
 */
#include "base/json.h"

#include "base/format.h"

namespace base {

const Error& ErrJSONSyntax() {
  static const Error e = New("invalid JSON");
  return e;
}

namespace {
Error SyntaxError(const std::exception& e) {
  // Wrapping with %w keeps ErrJSONSyntax matchable through Is, while the message carries the
  // parser's own text.
  return Errorf("%w: %s", ErrJSONSyntax(), std::string(e.what()));
}
}  // namespace

Result<Json> ParseJSON(std::string_view text) {
  try {
    // Parsing the whole range rejects any trailing text that is not white space, which is what
    // makes ParseJSON accept one whole value only.
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(SyntaxError(e));
  }
}

Result<Json> DecodeFirstJSON(std::string_view text, size_t* consumed) {
  // Parse with a SAX-free approach: nlohmann stops at the end of the first value when
  // strict is false; the position is found by re-dumping-free scanning of the input.
  try {
    size_t pos = 0;
    // Skip leading white space.
    while (pos < text.size() &&
           (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
      ++pos;
    // Empty or all-space input has no value to read and is reported as a syntax error ending in
    // EOF.
    if (pos == text.size()) return Fail(Errorf("%w: %s", ErrJSONSyntax(), "EOF"));
    // Find the end of the first value by scanning brackets and strings.
    size_t end = pos;
    char c = text[pos];
    // Objects and arrays end at the bracket that brings depth back to zero. Brackets inside
    // strings are skipped, and a backslash skips the next byte so that an escaped quote does not
    // end the string; in {"a":"}"} the brace inside the string is ignored.
    if (c == '{' || c == '[') {
      int depth = 0;
      bool in_str = false;
      for (; end < text.size(); ++end) {
        char ch = text[end];
        if (in_str) {
          if (ch == '\\') {
            ++end;
          } else if (ch == '"') {
            in_str = false;
          }
          continue;
        }
        if (ch == '"')
          in_str = true;
        else if (ch == '{' || ch == '[')
          ++depth;
        else if (ch == '}' || ch == ']') {
          if (--depth == 0) {
            ++end;
            break;
          }
        }
      }
    } else if (c == '"') {
      for (end = pos + 1; end < text.size(); ++end) {
        if (text[end] == '\\') {
          ++end;
        } else if (text[end] == '"') {
          ++end;
          break;
        }
      }
    } else {
      // Scalars such as numbers, true and null end at white space or at a byte that could start or
      // close another value.
      while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' &&
             text[end] != '\r' && text[end] != ',' && text[end] != '}' && text[end] != ']' &&
             text[end] != '{' && text[end] != '[' && text[end] != '"') {
        ++end;
      }
    }
    // A backslash as the last byte steps end one past the text, so it is clamped back before
    // slicing.
    if (end > text.size()) end = text.size();
    // If the scan ran out on unbalanced input, the slice is incomplete and parse throws, which the
    // handler below turns into the syntax error.
    Json j = Json::parse(text.begin() + static_cast<std::ptrdiff_t>(pos),
                         text.begin() + static_cast<std::ptrdiff_t>(end));
    // consumed is counted from the start of text, so it includes the leading white space.
    if (consumed) *consumed = end;
    return j;
  } catch (const std::exception& e) {
    return Fail(SyntaxError(e));
  }
}

std::string DumpJSON(const Json& j, int indent) {
  // The replace handler writes invalid UTF-8 as U+FFFD instead of throwing, and false keeps
  // non-ASCII text as it is rather than escaping it.
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

const Json* JsonFields::Get(std::string_view key) const {
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  // Null is treated as absent here, so every typed reader leaves out unchanged in both cases.
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

bool JsonFields::Has(std::string_view key) const {
  return Get(key) != nullptr;
}

namespace {
Result<void> TypeError(std::string_view key, const Json& v, std::string_view want) {
  // The message follows Go's wording and names the JSON type found, the key and the wanted type.
  return Fail(Errorf("json: cannot unmarshal %s into field %s of type %s",
                     std::string(v.type_name()), std::string(key), std::string(want)));
}
Result<void> NotObject() {
  return Fail(New("json: not an object"));
}
}  // namespace

Result<void> JsonFields::Str(std::string_view key, std::string& out) const {
  if (!ok()) return NotObject();
  const Json* v = Get(key);
  if (!v) return {};
  if (!v->is_string()) return TypeError(key, *v, "string");
  out = v->get<std::string>();
  return {};
}

Result<void> JsonFields::Int(std::string_view key, int64_t& out) const {
  if (!ok()) return NotObject();
  const Json* v = Get(key);
  if (!v) return {};
  // Only integer-typed numbers pass, so 1.5 and even 1.0 are refused; unsigned values above
  // INT64_MAX are refused instead of wrapping negative.
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return TypeError(key, *v, "int64");
    }
    out = v->get<int64_t>();
    return {};
  }
  return TypeError(key, *v, "int64");
}

Result<void> JsonFields::Int(std::string_view key, int& out) const {
  // Starting from the caller's value keeps out unchanged when the key is missing or null. That
  // value always fits in int, so an out-of-range v can only come from the key, and Get cannot be
  // null on the next line; for example, 3000000000 fails as an int.
  int64_t v = out;
  QB_RETURN_IF_ERROR(Int(key, v));
  if (v < INT32_MIN || v > INT32_MAX) return TypeError(key, *Get(key), "int");
  out = static_cast<int>(v);
  return {};
}

Result<void> JsonFields::Uint(std::string_view key, uint64_t& out) const {
  if (!ok()) return NotObject();
  const Json* v = Get(key);
  if (!v) return {};
  // Only values the parser stored as unsigned pass, so negative integers and fractions fail.
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
    return {};
  }
  return TypeError(key, *v, "uint64");
}

Result<void> JsonFields::Bool(std::string_view key, bool& out) const {
  if (!ok()) return NotObject();
  const Json* v = Get(key);
  if (!v) return {};
  if (!v->is_boolean()) return TypeError(key, *v, "bool");
  out = v->get<bool>();
  return {};
}

Result<void> JsonFields::Float(std::string_view key, double& out) const {
  if (!ok()) return NotObject();
  const Json* v = Get(key);
  if (!v) return {};
  // Any number passes here, integers included.
  if (!v->is_number()) return TypeError(key, *v, "float64");
  out = v->get<double>();
  return {};
}

Result<void> JsonFields::Time(std::string_view key, base::Time& out) const {
  if (!ok()) return NotObject();
  const Json* v = Get(key);
  if (!v) return {};
  if (!v->is_string()) return TypeError(key, *v, "time.Time");
  // Text that is not valid RFC 3339 fails with the error from ParseRFC3339.
  QB_ASSIGN_OR_RETURN(out, base::Time::ParseRFC3339(v->get<std::string>()));
  return {};
}

Result<void> JsonFields::Strings(std::string_view key, std::vector<std::string>& out) const {
  if (!ok()) return NotObject();
  const Json* v = Get(key);
  if (!v) return {};
  if (!v->is_array()) return TypeError(key, *v, "[]string");
  // Elements are collected in a local vector and moved into out only when every one is a string,
  // so a bad element leaves out unchanged.
  std::vector<std::string> r;
  for (const auto& e : *v) {
    if (!e.is_string()) return TypeError(key, e, "string");
    r.push_back(e.get<std::string>());
  }
  out = std::move(r);
  return {};
}

}  // namespace base
