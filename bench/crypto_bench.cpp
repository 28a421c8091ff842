// Decrypting and verifying a 1 GiB item from tmpfs (age payload, envelope content
// reader, SHA-256 of the encrypted bytes on the same pass), against `age -d` of the same
// file, and the item opened as filing does it (ItemFile: its steps on threads of their
// own, with the processor time they took and how often a thread went to sleep). Run by
// hand: build/bench/crypto_bench. The "peak_rss_MiB" counter shows that memory stays
// flat whatever the item's size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "age/age.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/io.h"
#include "crypto/detail/read_ahead.h"
#include "crypto/item.h"
#include "crypto/keys.h"
#include "protocol/envelope.h"

extern char** environ;

namespace {

constexpr int64_t kContent = int64_t{1} << 30;
const std::string kItemID = "3f2b8c1e-9d4a-4e7b-8a6c-0123456789ab";

// Content made of one random MiB repeated: cheap to make twice, incompressible enough.
class Pattern {
 public:
  Pattern() : block_(base::RandomString(1 << 20)) {}
  template <class F>
  void Each(F&& f) const {
    for (int64_t done = 0; done < kContent; done += static_cast<int64_t>(block_.size()))
      f(block_);
  }

 private:
  std::string block_;
};

struct Fixture {
  Fixture() : dir("qb-crypto-bench-", base::Stat("/dev/shm") ? "/dev/shm" : "") {
    keys = *crypto::GenerateAgentKeys();
    Pattern p;
    base::Sha256 h;
    p.Each([&](const std::string& b) { h.Update(b); });
    protocol::Header hdr;
    hdr.item_id = kItemID;
    hdr.name = "VID_0001.MOV";
    hdr.size = kContent;
    hdr.sha256 = h.FinalHex();
    hdr.mime = "video/quicktime";
    path = dir.Join("item.age");
    auto fd = base::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    base::FdWriter out(fd->get());
    auto r = keys->Age().Recipient();
    const age::Recipient* rs[] = {&r};
    auto w = age::Encrypt(out, rs);
    (void)(*w)->Write(protocol::EncodeEnvelopeHeader(hdr));
    p.Each([&](const std::string& b) { (void)(*w)->Write(b); });
    (void)(*w)->Close();
    key_path = dir.Join("key.txt");
    (void)base::WriteFile(key_path, keys->AgeIdentityText() + "\n", 0600);
  }
  base::TempDir dir;
  std::shared_ptr<const crypto::AgentKeys> keys;
  std::string path, key_path;
};

Fixture& Get() {
  static Fixture f;
  return f;
}

// What the photo store does: hash the encrypted bytes as they are read.
class HashingReader final : public base::Reader {
 public:
  explicit HashingReader(base::Reader& r) : r_(r) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    auto n = r_.Read(buf);
    if (n) h.Update(std::string_view(buf.data(), *n));
    return n;
  }
  base::Sha256 h;

 private:
  base::Reader& r_;
};

long PeakRSSMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

// Reads r to its end; the byte count, or -1 after marking the benchmark failed.
int64_t Drain(benchmark::State& state, base::Reader& r, std::string& buf) {
  int64_t total = 0;
  while (true) {
    auto n = r.Read(buf);
    if (!n) {
      state.SkipWithError(n.error().text().c_str());
      return -1;
    }
    if (*n == 0) return total;
    total += static_cast<int64_t>(*n);
  }
}

// One item, as the photo store opens it: the encrypted bytes hashed as they are read from
// `file`, the content read to its verified end. False once the benchmark is marked failed.
bool OpenItem(benchmark::State& state, Fixture& f, base::Reader& file, std::string& buf) {
  HashingReader src(file);
  const age::Identity* ids[] = {&f.keys->Age()};
  auto item = crypto::DecryptItem(src, ids, kItemID);
  if (!item) {
    state.SkipWithError(item.error().text().c_str());
    return false;
  }
  int64_t total = Drain(state, *item->body, buf);
  if (total < 0) return false;
  benchmark::DoNotOptimize(src.h.FinalHex());
  if (total != kContent) {
    state.SkipWithError("short content");
    return false;
  }
  return true;
}

void BM_DecryptItem1GiB(benchmark::State& state) {
  Fixture& f = Get();
  std::string buf(256 * 1024, '\0');
  for (auto _ : state) {
    auto fd = base::OpenFile(f.path, O_RDONLY);
    base::FdReader file(fd->get());
    if (!OpenItem(state, f, file, buf)) return;
  }
  state.SetBytesProcessed(state.iterations() * kContent);
  state.counters["peak_rss_MiB"] = static_cast<double>(PeakRSSMiB());
}
BENCHMARK(BM_DecryptItem1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The item as filing opens it: straight from its file through the ring of chunk buffers,
// each step on a thread of its own, the content taken a buffer at a time and dropped.
void BM_ItemFile1GiB(benchmark::State& state) {
  Fixture& f = Get();
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    auto fd = base::OpenFile(f.path, O_RDONLY);
    crypto::ItemFile item(fd->get(), f.path);
    const age::Identity* ids[] = {&f.keys->Age()};
    if (auto st = item.Start(ids, kItemID); !st) {
      state.SkipWithError(st.error().text().c_str());
      return;
    }
    int64_t total = 0;
    for (;;) {
      auto piece = item.Next();
      if (!piece) {
        state.SkipWithError(piece.error().text().c_str());
        return;
      }
      if (piece->empty()) break;
      total += static_cast<int64_t>(piece->size());
    }
    benchmark::DoNotOptimize(item.EncryptedSha256());
    if (total != kContent) state.SkipWithError("short content");
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  const double n = static_cast<double>(state.iterations());
  state.counters["cpu_s"] = (secs(after.ru_utime) + secs(after.ru_stime) - secs(before.ru_utime) -
                             secs(before.ru_stime)) /
                            n;
  state.counters["sleeps"] = static_cast<double>(after.ru_nvcsw - before.ru_nvcsw) / n;
  state.SetBytesProcessed(state.iterations() * kContent);
  state.counters["peak_rss_MiB"] = static_cast<double>(PeakRSSMiB());
}
BENCHMARK(BM_ItemFile1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The age payload alone, on one thread: decryption and authentication, no hashing.
void BM_AgePayloadOnly1GiB(benchmark::State& state) {
  Fixture& f = Get();
  std::string buf(256 * 1024, '\0');
  for (auto _ : state) {
    auto fd = base::OpenFile(f.path, O_RDONLY);
    base::FdReader file(fd->get());
    const age::Identity* ids[] = {&f.keys->Age()};
    auto r = age::Decrypt(file, ids);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    if (Drain(state, **r, buf) < 0) return;
  }
  state.SetBytesProcessed(state.iterations() * kContent);
}
BENCHMARK(BM_AgePayloadOnly1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The floor of the item pipeline: one SHA-256 pass over the file (the item needs two,
// on separate threads: the encrypted bytes and the content).
void BM_Sha256Only1GiB(benchmark::State& state) {
  Fixture& f = Get();
  std::string buf(256 * 1024, '\0');
  for (auto _ : state) {
    auto fd = base::OpenFile(f.path, O_RDONLY);
    base::FdReader file(fd->get());
    HashingReader src(file);
    if (Drain(state, src, buf) < 0) return;
    benchmark::DoNotOptimize(src.h.FinalHex());
  }
  state.SetBytesProcessed(state.iterations() * kContent);
}
BENCHMARK(BM_Sha256Only1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The item again, with the file read on a thread of its own ahead of the hashing reader.
// In the store's layout one thread reads the file and hashes the encrypted bytes, one
// after the other; this shows how much of the item's time that pairing costs.
void BM_DecryptItemReadApart1GiB(benchmark::State& state) {
  Fixture& f = Get();
  std::string buf(256 * 1024, '\0');
  for (auto _ : state) {
    auto fd = base::OpenFile(f.path, O_RDONLY);
    base::FdReader file(fd->get());
    crypto::detail::ReadAhead ahead(file);
    if (!OpenItem(state, f, ahead, buf)) return;
  }
  state.SetBytesProcessed(state.iterations() * kContent);
}
BENCHMARK(BM_DecryptItemReadApart1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The parts of the floor, each alone: reading the file, and one SHA-256 pass over bytes
// already in memory (the item needs two, which no thread can share).
void BM_FileReadOnly1GiB(benchmark::State& state) {
  Fixture& f = Get();
  std::string buf(256 * 1024, '\0');
  for (auto _ : state) {
    auto fd = base::OpenFile(f.path, O_RDONLY);
    base::FdReader file(fd->get());
    if (Drain(state, file, buf) < 0) return;
  }
  state.SetBytesProcessed(state.iterations() * kContent);
}
BENCHMARK(BM_FileReadOnly1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Sha256InMemory1GiB(benchmark::State& state) {
  const std::string block = base::RandomString(256 * 1024);
  for (auto _ : state) {
    base::Sha256 h;
    for (int64_t done = 0; done < kContent; done += static_cast<int64_t>(block.size()))
      h.Update(block);
    benchmark::DoNotOptimize(h.FinalHex());
  }
  state.SetBytesProcessed(state.iterations() * kContent);
}
BENCHMARK(BM_Sha256InMemory1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_AgeCLIDecrypt1GiB(benchmark::State& state) {
  Fixture& f = Get();
  for (auto _ : state) {
    const char* argv[] = {"age", "-d",        "-i",           f.key_path.c_str(),
                          "-o",  "/dev/null", f.path.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "age", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("age is not installed");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("age -d failed");
  }
  state.SetBytesProcessed(state.iterations() * kContent);
}
BENCHMARK(BM_AgeCLIDecrypt1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
