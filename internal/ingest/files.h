// File-system steps of the photo store that must survive a power cut, and the content
// test of a file already on disk.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "base/error.h"

namespace ingest {

// mkdir -p with mode for the folders it creates, each made durable by flushing its
// parent: a file placed and flushed in a new folder is not reachable after a power cut
// unless every new folder above it is recorded too. Existing folders cost one stat.
base::Result<void> mkdirAllSync(std::string_view path, mode_t mode);

// Whether the content of the file at path has this SHA-256 (64 lower-case hex digits).
base::Result<bool> fileHasHash(std::string_view path, std::string_view sha256);

}  // namespace ingest
