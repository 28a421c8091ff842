// Background read-ahead over fixed blocks.
#include <algorithm>
#include <cstring>
#include <system_error>

#include "crypto/detail/read_ahead.h"

namespace crypto::detail {

// Allocates all slots of block_size bytes up front; lens_ records how many bytes each filled slot
// holds.
ReadAhead::ReadAhead(base::Reader& src, size_t block_size, size_t blocks)
    : src_(src), blocks_(blocks, std::vector<char>(block_size)), lens_(blocks, 0) {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // Out of threads: correct, only slower.
    direct_ = true;
  }
}

ReadAhead::~ReadAhead() {
  Stop();
}

void ReadAhead::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  data_cv_.notify_all();
  space_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Producer: fills the slot after the last filled one. For example, with 3 slots, head_ 2 and
// count_ 2, it fills slot (2 + 2) % 3 = 1. It waits only when every slot is full.
void ReadAhead::Run() {
  while (true) {
    size_t slot;
    {
      std::unique_lock lock(mu_);
      if (!stop_ && count_ == blocks_.size()) {
        producer_waiting_ = true;
        space_cv_.wait(lock, [&] { return stop_ || count_ < blocks_.size(); });
        producer_waiting_ = false;
      }
      if (stop_) return;
      slot = (head_ + count_) % blocks_.size();
    }
    // The slot is free: the consumer only touches filled blocks.
    std::vector<char>& b = blocks_[slot];
    size_t got = 0;
    base::Error err;
    bool end = false;
    // A block is filled completely unless the source ends or fails, so a short block can only be
    // the last one.
    while (got < b.size()) {
      auto n = src_.Read(std::span<char>(b.data() + got, b.size() - got));
      if (!n) {
        err = n.error();
        end = true;
        break;
      }
      if (*n == 0) {
        end = true;
        break;
      }
      got += *n;
    }
    bool wake;
    {
      std::lock_guard lock(mu_);
      // Bytes read before an error or the end are still published, and only then is the end or
      // error recorded for the reader.
      if (got > 0) {
        lens_[slot] = got;
        ++count_;
      }
      if (end) {
        done_ = true;
        err_ = err;
      }
      // The waiting flags let each side notify only when the other is actually blocked.
      wake = consumer_waiting_;
    }
    if (wake) data_cv_.notify_one();
    if (end) return;
  }
}

// Consumer: hands out bytes from the oldest block starting at offset pos_, and moves to the next
// slot once a block is used up. For example, with 5 bytes wanted, a 16-byte block and pos_ 12, it
// copies 4 and frees that slot.
base::Result<size_t> ReadAhead::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  if (direct_) return src_.Read(buf);
  size_t copied = 0;
  std::unique_lock lock(mu_);
  if (count_ == 0 && !done_ && !stop_) {
    consumer_waiting_ = true;
    data_cv_.wait(lock, [&] { return count_ > 0 || done_ || stop_; });
    consumer_waiting_ = false;
  }
  while (copied < buf.size() && count_ > 0) {
    const size_t slot = head_;
    const size_t len = lens_[slot];
    const size_t start = pos_;
    const size_t n = std::min(buf.size() - copied, len - start);
    // Filled blocks are not written by the producer: copy without holding the lock.
    lock.unlock();
    std::memcpy(buf.data() + copied, blocks_[slot].data() + start, n);
    lock.lock();
    copied += n;
    pos_ += n;
    if (pos_ == len) {
      pos_ = 0;
      head_ = (head_ + 1) % blocks_.size();
      --count_;
      if (producer_waiting_) space_cv_.notify_one();
    }
  }
  // Bytes come before any error. After Stop, with nothing left and no end seen, the reader fails
  // instead of reporting a clean end.
  if (copied > 0) return copied;
  if (err_) return base::Fail(err_);
  if (!done_) return base::Fail(base::New("read-ahead stopped"));
  return size_t{0};
}

}  // namespace crypto::detail
