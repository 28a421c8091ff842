// JSON record helpers of the relay package.
#include "relay/detail/json.h"

#include "base/format.h"

namespace relay::detail {

base::Result<void> DecodeObject(const base::Json& j, const FieldsReader& read) {
  if (j.is_null()) return {};
  if (!j.is_object())
    return base::Fail(
        base::Errorf("json: cannot unmarshal %s into an object", std::string(j.type_name())));
  return read(base::JsonFields(j));
}

base::Result<void> DecodeObjectText(std::string_view text, const FieldsReader& read) {
  QB_ASSIGN_OR_RETURN(base::Json j, base::ParseJSON(text));
  return DecodeObject(j, read);
}

base::Result<void> OptionalTime(const base::JsonFields& f, std::string_view key,
                                std::optional<base::Time>& out) {
  // A present key that f.Time rejects fails before the assignment below, so out keeps its earlier
  // value on error as well as when the key is missing.
  if (!f.Has(key)) return {};
  base::Time t;
  QB_RETURN_IF_ERROR(f.Time(key, t));
  out = t;
  return {};
}

base::Result<void> Ints(const base::JsonFields& f, std::string_view key,
                        std::vector<int64_t>& out) {
  const base::Json* v = f.Get(key);
  if (!v) return {};
  if (!v->is_array())
    return base::Fail(base::Errorf("json: cannot unmarshal %s into field %s of type []int",
                                   std::string(v->type_name()), std::string(key)));
  // Elements collect in a local vector, and out is replaced only after every element passes, so
  // one bad element leaves out exactly as it was.
  std::vector<int64_t> r;
  for (const auto& e : *v) {
    // A null element becomes 0 instead of failing: [1,null,3] yields {1,0,3}.
    if (e.is_null()) {
      r.push_back(0);
      continue;
    }
    // Floats such as 1.5 fail here, and so do unsigned values above INT64_MAX, which get<int64_t>
    // could not hold.
    if (!e.is_number_integer() || (e.is_number_unsigned() && e.get<uint64_t>() > INT64_MAX))
      return base::Fail(base::Errorf("json: cannot unmarshal %s into field %s of type int",
                                     std::string(e.type_name()), std::string(key)));
    r.push_back(e.get<int64_t>());
  }
  out = std::move(r);
  return {};
}

void SetIfNotEmpty(base::Json& j, const char* key, std::string_view value) {
  // An empty value leaves any key already in j untouched rather than clearing it.
  if (!value.empty()) j[key] = std::string(value);
}

}  // namespace relay::detail
