// libFuzzer entry for the formatter and quoting helpers.
#include "base/format_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::FormatFuzzOne(data, size);
  return 0;
}
