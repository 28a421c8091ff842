// The envelope reader's fuzzing entry point.
#include "protocol/fuzz_entry.h"

#include <string>

#include "protocol/envelope.h"

namespace protocol {

// Reads a header and, if it is accepted, drains the body in 4096-byte reads until an error or the
// clean end; errors are dropped, since only crashes matter here.
void FuzzOne(const uint8_t* data, size_t size) {
  base::StringReader r(std::string(reinterpret_cast<const char*>(data), size));
  auto h = ReadHeader(r);
  if (!h) return;
  auto body = NewBodyReader(r, *h);
  char buf[4096];
  while (true) {
    auto n = body->Read(buf);
    if (!n || *n == 0) return;
  }
}

}  // namespace protocol
