// libFuzzer entry for the item envelope reader.
#include "protocol/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  protocol::FuzzOne(data, size);
  return 0;
}
