// A reader that pulls its source from a background thread into a few fixed blocks, so
// that producing bytes (reading a file, decrypting) overlaps with consuming them.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace crypto::detail {

class ReadAhead final : public base::Reader {
 public:
  // Memory stays at blocks * block_size whatever the stream's length.
  explicit ReadAhead(base::Reader& src, size_t block_size = 256 * 1024, size_t blocks = 4);
  // Stops the thread (after the read it is in, if any) and waits for it.
  ~ReadAhead() override;
  // The same, earlier: once it returns, the source is no longer read. Later reads give
  // what was already read, then an error.
  void Stop();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The source's bytes in order, then its end or its error, exactly as it gave them.
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  void Run();

  base::Reader& src_;
  std::vector<std::vector<char>> blocks_;
  std::vector<size_t> lens_;
  std::mutex mu_;
  // Waking a thread costs more than copying a block: each side is woken only when the
  // other one is actually waiting.
  std::condition_variable data_cv_;   // the consumer waits for a filled block
  std::condition_variable space_cv_;  // the producer waits for a free block
  bool consumer_waiting_ = false;
  bool producer_waiting_ = false;
  size_t head_ = 0;    // the block being consumed
  size_t count_ = 0;   // filled blocks, the one being consumed included
  size_t pos_ = 0;     // consumed bytes of the head block
  bool done_ = false;  // the source ended or failed; nothing more will come
  bool stop_ = false;
  bool direct_ = false;  // no thread could be started: reads go straight to the source
  base::Error err_;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace crypto::detail
