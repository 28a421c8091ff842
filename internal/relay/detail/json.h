// JSON record helpers of the relay package: objects read as Go decodes into a struct
// (null leaves the record as it is, unknown keys are ignored, a wrong type fails).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace relay::detail {

using FieldsReader = std::function<base::Result<void>(const base::JsonFields&)>;

// Calls read on an object; null succeeds without calling it; anything else fails.
base::Result<void> DecodeObject(const base::Json& j, const FieldsReader& read);
// ParseJSON of the whole text, then DecodeObject.
base::Result<void> DecodeObjectText(std::string_view text, const FieldsReader& read);

// A time that may be absent (null or missing leaves out unchanged).
base::Result<void> OptionalTime(const base::JsonFields& f, std::string_view key,
                                std::optional<base::Time>& out);
// A list of integers (null or missing leaves out unchanged).
base::Result<void> Ints(const base::JsonFields& f, std::string_view key, std::vector<int64_t>& out);

// Sets key only when value is not empty.
void SetIfNotEmpty(base::Json& j, const char* key, std::string_view value);

}  // namespace relay::detail
