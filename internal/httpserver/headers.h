// HTTP header fields: an ordered list of name/value pairs looked up without regard
// to case, names kept in their canonical form ("content-type" is "Content-Type").
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpserver {

// "content-type" gives "Content-Type"; a name holding a space or a byte outside the
// token characters is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);
// A token as HTTP defines it (field names, methods): one or more of the characters
// letters, digits and !#$%&'*+-.^_`|~.
bool IsToken(std::string_view s);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of name, "" when absent.
  std::string Get(std::string_view name) const;
  // The same as a view into the fields, for reading in place: valid until they change.
  std::string_view View(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name with one value.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }
  // Makes room for n fields at once rather than as they come.
  void Reserve(size_t n) { fields_.reserve(n); }

  // The fields in the order they were added.
  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace httpserver
