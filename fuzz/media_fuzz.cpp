// libFuzzer target over the photo metadata readers (orientation, DNG preview, MIME).
#include <cstddef>
#include <cstdint>

#include "media/detail/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  media::detail::FuzzOne(data, size);
  return 0;
}
