// The values a template reads: what Go's templates see through reflection, made
// explicit. Records are maps from field name to value; lists and maps are shared, so
// copying a value is cheap.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/format.h"
#include "base/time.h"

namespace htmltemplate {

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Kind { kNil, kBool, kInt, kUint, kFloat, kString, kBytes, kTime, kList, kMap };

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT
  Value(bool v) : v_(v) {}  // NOLINT
  template <std::signed_integral T>
  requires(!std::same_as<T, char>) Value(T v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T v) : v_(static_cast<uint64_t>(v)) {}  // NOLINT
  Value(double v) : v_(v) {}                                                     // NOLINT
  Value(const char* v) : v_(std::string(v)) {}                                   // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}                              // NOLINT
  Value(std::string v) : v_(std::move(v)) {}                                     // NOLINT
  Value(base::Time v) : v_(v) {}                                                 // NOLINT
  Value(List v) : v_(std::make_shared<const List>(std::move(v))) {}              // NOLINT
  Value(Map v) : v_(std::make_shared<const Map>(std::move(v))) {}                // NOLINT
  // A byte slice (Go's []byte): printed as numbers, measured in bytes.
  static Value Bytes(std::string b);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_nil() const { return kind() == Kind::kNil; }
  bool boolean() const { return std::get<bool>(v_); }
  int64_t int_value() const { return std::get<int64_t>(v_); }
  uint64_t uint_value() const { return std::get<uint64_t>(v_); }
  double float_value() const { return std::get<double>(v_); }
  // The text of a string or the bytes of a byte slice.
  const std::string& str() const;
  const base::Time& time() const { return std::get<base::Time>(v_); }
  const List& list() const { return *std::get<std::shared_ptr<const List>>(v_); }
  const Map& map() const { return *std::get<std::shared_ptr<const Map>>(v_); }

  // Go's truth of a value: false, 0, nil and empty texts, lists and maps are false.
  bool Truth() const;
  // The type name error messages give ("string", "int", "[]interface {}").
  std::string TypeName() const;
  // fmt.Sprint of the value.
  std::string String() const;
  // The value as a format argument (numbers, texts and booleans as themselves, others
  // by their text).
  base::Arg ToArg() const;

 private:
  struct BytesBox {
    std::string b;
  };
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, BytesBox, base::Time,
               std::shared_ptr<const List>, std::shared_ptr<const Map>>
      v_;
};

}  // namespace htmltemplate
