// What the upload benchmarks share: the source file, the raw TLS reference (openssl
// s_client piping a file into an openssl s_server that writes it to disk, then that
// file flushed to disk as the store flushes what it stages), and the process's memory
// and CPU readings.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "memory.h"
#include "testutil/testutil.h"

namespace bench {

// The upload size: 2 GiB, or QB_BENCH_UPLOAD_MIB mebibytes.
int64_t UploadBytes();
using qbbench::ResetPeakRSS;
using qbbench::StatusKiB;
// CPU seconds (user and system) of this process's threads (RUSAGE_SELF), or of its
// waited children (RUSAGE_CHILDREN).
double CPUSeconds(int who);
// size random bytes at path.
bool MakeSource(const std::string& path, int64_t size);
// Writes every dirty page out, so that a measured run does not pay for the writes
// of the one before it.
void StartClean();
// Drops the cached pages of a file already flushed to disk. A large upload left in
// the page cache takes the free memory the next run would write into, and the cost
// of the copy into the page cache depends on which free memory it gets: runs compared
// with each other start from the same free memory.
void DropCached(const std::string& path);

// One run of the reference.
struct ReferenceRun {
  double secs = 0;         // from s_client's start until s_server has ended
  double synced_secs = 0;  // until its output file is also flushed to disk
  double server_cpu = 0;   // processor seconds of s_server alone
  double sync_cpu = 0;     // and of the flush (coreutils sync on the file)
};
// s_client pushing src into s_server's output file in dir, over TLS 1.3 with dir's
// "cert.pem" and "key.pem", from a clean start, then that file flushed; nullopt when
// a step fails.
std::optional<ReferenceRun> Reference(const base::TempDir& dir, const std::string& src,
                                      int64_t size);

// One measured upload: runs `upload` (a curl command) from a clean start, asks `check`
// for what went wrong with it ("" when nothing), runs the reference, and sets the
// iteration time and the counters "<who>_MiB_per_s", "<who>_cpu_s" (this process),
// "reference_MiB_per_s", "ratio" (reference time over ours), "reference_cpu_s" (the
// s_server process), "cpu_ratio" (ours over the reference's), the same four for the
// reference that also flushes its file ("reference_fsync_MiB_per_s", "ratio_fsync",
// "reference_fsync_cpu_s": s_server and the flush, "cpu_ratio_fsync"), and
// "rss_growth_MiB". The reference runs after the check, or before the upload when
// QB_BENCH_REFERENCE_FIRST is set.
// False when a step failed (the state then carries the error).
bool MeasureUpload(benchmark::State& state, const base::TempDir& dir, const std::string& src,
                   int64_t size, const std::vector<std::string>& upload, std::string_view who,
                   const std::function<std::string(const testutil::RunResult&)>& check);

}  // namespace bench
