// libFuzzer entry for the age reader and its armor.
#include "age/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  age::FuzzOne(data, size);
  return 0;
}
