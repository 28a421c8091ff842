// Host helpers for destinations: free space of a volume, the hidden attribute, and
// telling a full disk from other write failures.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace ingest {

// The bytes available to the calling account on the volume that holds path (quotas
// and the blocks reserved for the administrator therefore count against it).
base::Result<uint64_t> FreeSpace(std::string_view path);

// Hides a file or folder where the system has a hidden attribute. Here the leading
// dot of every name the store hides already does, so there is nothing to set.
void hide(std::string_view path);

// True when err comes from a full disk or an exceeded disk quota.
bool isDiskFull(const base::Error& err);
// err wrapped so that it also matches ErrDiskFull when it is a full disk ("%w: %w");
// any other error, and no error, unchanged.
base::Error diskFull(base::Error err);

}  // namespace ingest
