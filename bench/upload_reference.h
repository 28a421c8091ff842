// What the upload benchmarks share: the source file, the raw TLS reference (openssl
// s_client piping a file into an openssl s_server that writes it to disk), and the
// process's memory and CPU readings.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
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
// Seconds for s_client to push src into s_server's output file in dir, over TLS 1.3
// with dir's "cert.pem" and "key.pem", from a clean start; -1 when it fails. When
// server_cpu is given, it receives the processor seconds of s_server alone.
double Reference(const base::TempDir& dir, const std::string& src, int64_t size,
                 double* server_cpu = nullptr);

// One measured upload: runs `upload` (a curl command) from a clean start, asks `check`
// for what went wrong with it ("" when nothing), runs the reference, and sets the
// iteration time and the counters "<who>_MiB_per_s", "<who>_cpu_s" (this process),
// "reference_MiB_per_s", "ratio" (reference time over ours), "reference_cpu_s" (the
// s_server process), "cpu_ratio" (ours over the reference's) and "rss_growth_MiB".
// False when a step failed (the state then carries the error).
bool MeasureUpload(benchmark::State& state, const base::TempDir& dir, const std::string& src,
                   int64_t size, const std::vector<std::string>& upload, std::string_view who,
                   const std::function<std::string(const testutil::RunResult&)>& check);

}  // namespace bench
