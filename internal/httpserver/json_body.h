// Reading a small JSON request body.
#pragma once

#include <cstddef>

#include "base/error.h"
#include "base/json.h"
#include "httpserver/request.h"

namespace httpserver {

inline constexpr size_t kMaxJSONBody = 64 << 10;

// Reads at most max bytes of the body (bytes past it are never read, so a longer
// value fails as truncated) and decodes the first JSON value in them; whatever
// follows that value is ignored. Bytes that are not valid UTF-8 read as U+FFFD, one
// per byte. The error is the decoder's (or the body's) own.
base::Result<base::Json> ReadJSONBody(Request& r, size_t max = kMaxJSONBody);

}  // namespace httpserver
