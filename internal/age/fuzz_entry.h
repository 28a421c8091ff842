// One fuzzing input for the age reader: any bytes, armored or not, opened with a fixed
// test identity and passphrase and read to the end. Shared by the libFuzzer target and
// the corpus test; never part of the program.
#pragma once

#include <cstddef>
#include <cstdint>

namespace age {
void FuzzOne(const uint8_t* data, size_t size);
}  // namespace age
