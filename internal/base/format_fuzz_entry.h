// One fuzzing input for the formatter and the quoting helpers: shared by the libFuzzer
// target and by a gtest that runs it over a fixed corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace base {
// Aborts on a broken invariant (Quote/Unquote round trip, valid UTF-8 output).
void FormatFuzzOne(const uint8_t* data, size_t size);
}  // namespace base
