// One fuzzing input for the envelope reader: any bytes, read as an envelope to the end
// of its content. Shared by the libFuzzer target and the corpus test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace protocol {
void FuzzOne(const uint8_t* data, size_t size);
}  // namespace protocol
