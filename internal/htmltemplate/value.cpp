/*
 * Implements what template values do beyond plain access: building byte slices, Go-style truth, Go
 * type names for error messages, fmt-style printing and conversion to format arguments. Every
 * switch keys on kind(), which is the index of the active variant alternative, so the Kind
 * enumerators must stay in the same order as the variant's types.
 */
#include "htmltemplate/value.h"

#include "base/format.h"

namespace htmltemplate {

// The bytes go into BytesBox so they occupy their own variant alternative and report kBytes rather
// than kString.
Value Value::Bytes(std::string b) {
  Value v;
  v.v_ = BytesBox{std::move(b)};
  return v;
}

// Serves both strings and byte slices; any other kind throws std::bad_variant_access from
// std::get.
const std::string& Value::str() const {
  if (kind() == Kind::kBytes) return std::get<BytesBox>(v_).b;
  return std::get<std::string>(v_);
}

bool Value::Truth() const {
  switch (kind()) {
    case Kind::kNil:
      return false;
    case Kind::kBool:
      return boolean();
    case Kind::kInt:
      return int_value() != 0;
    case Kind::kUint:
      return uint_value() != 0;
    case Kind::kFloat:
      return float_value() != 0;
    case Kind::kString:
    case Kind::kBytes:
      return !str().empty();
    case Kind::kTime:
      return true;  // a struct
    case Kind::kList:
      return !list().empty();
    case Kind::kMap:
      return !map().empty();
  }
  return false;
}

// Spelled as Go spells its types, so error texts such as "incompatible types" name the same types
// Go's do.
std::string Value::TypeName() const {
  switch (kind()) {
    case Kind::kNil:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint64";
    case Kind::kFloat:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kBytes:
      return "[]uint8";
    case Kind::kTime:
      return "time.Time";
    case Kind::kList:
      return "[]interface {}";
    case Kind::kMap:
      return "map[string]interface {}";
  }
  return "?";
}

std::string Value::String() const {
  switch (kind()) {
    case Kind::kNil:
      return "<nil>";
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat:
    case Kind::kString:
      return base::Sprintf("%v", ToArg());
    // Each byte is printed as an unsigned decimal, separated by spaces: the bytes "AB" give "[65
    // 66]", and an empty slice gives "[]".
    case Kind::kBytes: {
      std::string s = "[";
      const std::string& b = str();
      for (size_t i = 0; i < b.size(); ++i) {
        if (i) s += ' ';
        s += std::to_string(static_cast<unsigned char>(b[i]));
      }
      return s + "]";
    }
    case Kind::kTime:
      return time().String();
    case Kind::kList: {
      std::string s = "[";
      bool first = true;
      for (auto& e : list()) {
        if (!first) s += ' ';
        first = false;
        s += e.String();
      }
      return s + "]";
    }
    // Entries come out in the std::map's sorted key order, so {b:1, a:2} prints as "map[a:2 b:1]";
    // nested values print recursively.
    case Kind::kMap: {
      std::string s = "map[";
      bool first = true;
      for (auto& [k, e] : map()) {
        if (!first) s += ' ';
        first = false;
        s += k + ":" + e.String();
      }
      return s + "]";
    }
  }
  return "";
}

base::Arg Value::ToArg() const {
  switch (kind()) {
    case Kind::kNil:
      return base::Arg();
    case Kind::kBool:
      return base::Arg(boolean());
    case Kind::kInt:
      return base::Arg(int_value());
    case Kind::kUint:
      return base::Arg(uint_value());
    case Kind::kFloat:
      return base::Arg(float_value());
    case Kind::kString:
      return base::Arg(str());
    // Bytes, times, lists and maps are passed as a stringer that carries their String() text.
    default:
      return base::Arg::Stringer(String(), "value");
  }
}

}  // namespace htmltemplate
