// An item opened from its file through a ring of chunk buffers that four steps pass
// along, each on its own thread, while the caller writes the content out.
#include <algorithm>
#include <cstring>
#include <system_error>

#include "base/file.h"
#include "crypto/errors.h"
#include "crypto/item.h"
#include "i18n/i18n.h"
#include "protocol/errors.h"

namespace crypto {

namespace {

// Whole encrypted chunks per buffer: the steps meet once per buffer, not per chunk.
// Chunks are decrypted in place, so a buffer holds a slot's bytes from the file to the
// content.
constexpr size_t kChunksPerSlot = 8;
constexpr size_t kCipherSlot = kChunksPerSlot * age::kEncryptedChunkSize;
// A buffer for each step and the caller, and as many to spare, so that a step held up
// for a moment (another program took its processor) does not stall the others. About
// 8 MiB in all, whatever the item's size.
constexpr size_t kSlots = 16;
// A waiting step is woken once this many buffers wait for it (see wakeAfter).
constexpr uint64_t kWakeBatch = 4;
constexpr size_t kFixedHeader = 9;  // magic, version, length

// Reads the file for the age header, hashing what it reads and keeping its first
// failure.
class HeaderSource final : public base::Reader {
 public:
  // hash may be null: the bytes are then only read.
  HeaderSource(int fd, const std::string& path, base::Sha256* hash, base::Error& err)
      : fd_(fd), path_(path), hash_(hash), err_(err) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    auto n = base::ReadSome(fd_, buf, path_);
    if (!n) {
      if (!err_) err_ = n.error();
      return n;
    }
    if (hash_) hash_->Update(std::string_view(buf.data(), *n));
    return n;
  }

 private:
  int fd_;
  const std::string& path_;
  base::Sha256* hash_;
  base::Error& err_;
};

}  // namespace

struct ItemFile::Slot {
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kCipherSlot);
  size_t cipher_len = 0;
  size_t hash_from = 0;  // bytes at the start already hashed with the age header
  size_t plain_len = 0;
  size_t content_begin = 0, content_end = 0;  // the content bytes within buf
};

ItemFile::ItemFile(int fd, std::string path, EncryptedHash hash)
    : fd_(fd),
      path_(std::move(path)),
      hash_encrypted_(hash == EncryptedHash::kCompute),
      slots_(kSlots) {}

ItemFile::~ItemFile() {
  Stop();
}

void ItemFile::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  for (auto& cv : cv_)
    cv.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

base::Error ItemFile::ReadError() const {
  std::lock_guard lock(mu_);
  return read_err_;
}

std::string ItemFile::EncryptedSha256() {
  return hash_encrypted_ ? cipher_hash_.FinalHex() : std::string();
}

base::Result<void> ItemFile::Start(std::span<const age::Identity* const> identities,
                                   std::string_view expected_item_id) {
  base::Error read_err;
  HeaderSource src(fd_, path_, hash_encrypted_ ? &cipher_hash_ : nullptr, read_err);
  auto opened = age::DecryptChunks(src, identities);
  if (read_err) {
    std::lock_guard lock(mu_);
    read_err_ = read_err;
  }
  if (!opened) {
    if (base::Is(opened.error(), age::ErrNoIdentityMatch())) return base::Fail(ErrNotForThisKey());
    return base::Fail(base::Errorf("%w: %w", ErrCorruptCiphertext(), opened.error()));
  }
  chunks_ = std::move(opened->chunks);
  prefix_ = std::move(opened->rest);

  try {
    for (int step = 0; step < kSteps; ++step)
      threads_.emplace_back([this, step] { runStep(step); });
  } catch (const std::system_error& e) {
    // Out of threads for now: like a failed read, the filing is only put off.
    Stop();
    std::lock_guard lock(mu_);
    if (!read_err_) read_err_ = base::Errorf("item: %s", std::string(e.what()));
    return base::Fail(read_err_);
  }
  {
    std::unique_lock lock(mu_);
    cv_[kSteps].wait(lock, [&] { return header_ready_ || ended_[kContent]; });
  }
  base::Error failed;
  {
    std::lock_guard lock(mu_);
    if (!header_ready_) failed = err_[kContent];
  }
  if (!header_ready_ && !failed) failed = base::New("item: stopped");
  if (failed) {
    Stop();
    return base::Fail(failed);
  }
  if (!expected_item_id.empty() && header_.item_id != expected_item_id) {
    Stop();
    return base::Fail(i18n::Errorf("%w: %s au lieu de %s", ErrItemIDMismatch(), header_.item_id,
                                   std::string(expected_item_id)));
  }
  return {};
}

bool ItemFile::starved(int step) const {
  if (step == kRead) return done_[kRead] >= released_ + kSlots;
  return done_[step] >= done_[step - 1] && !ended_[step - 1];
}

void ItemFile::wakeAfter(int step) {
  // The next one is woken once a few slots wait for it, not for every slot: each
  // wake-up costs more than the work on a slot, and the ring is deep enough. It is
  // woken at once when this step ends or must wait itself, so that no one waits for
  // slots that will not come.
  const int next = step + 1;
  if (ended_[step]) {
    cv_[next].notify_one();
    return;
  }
  if (!waiting_[next]) return;
  const uint64_t ready = done_[step] - (next == kSteps ? released_ : done_[next]);
  if (ready >= kWakeBatch || starved(step)) cv_[next].notify_one();
}

void ItemFile::runStep(int step) {
  for (uint64_t seq = 0;; ++seq) {
    base::Error upstream;
    {
      std::unique_lock lock(mu_);
      auto ready = [&] {
        if (stop_) return true;
        if (step == kRead) return seq < released_ + kSlots;
        return seq < done_[step - 1] || ended_[step - 1];
      };
      if (!ready()) {
        waiting_[step] = true;
        cv_[step].wait(lock, ready);
        waiting_[step] = false;
      }
      if (stop_) return;
      if (step != kRead && seq >= done_[step - 1]) {
        // The step before ended here: so does this one, after its own last checks.
        upstream = err_[step - 1];
        lock.unlock();
        base::Result<void> end = upstream ? base::Result<void>(base::Fail(upstream)) : finish(step);
        lock.lock();
        ended_[step] = true;
        if (!end) err_[step] = end.error();
        cv_[step + 1].notify_one();
        return;
      }
    }
    // The slot is this step's alone until it says it is done.
    auto more = work(step, slots_[seq % kSlots]);
    std::lock_guard lock(mu_);
    if (more && *more) {
      ++done_[step];
      if (step == kDecrypt && damaged_) {
        // What authenticated before the damage goes on; the step ends with it.
        ended_[step] = true;
        err_[step] = damaged_;
      }
    } else {
      ended_[step] = true;
      if (!more) err_[step] = more.error();
    }
    if (step == kContent && have_header_ && !header_ready_) {
      header_ready_ = true;
      cv_[kSteps].notify_one();  // Start waits for it
    }
    wakeAfter(step);
    if (ended_[step]) return;
  }
}

base::Result<std::span<const char>> ItemFile::Next() {
  for (;;) {
    release();
    Slot* slot = nullptr;
    base::Error failed;
    bool ended = false;
    {
      std::unique_lock lock(mu_);
      auto ready = [&] { return done_[kContent] > released_ || ended_[kContent] || stop_; };
      if (!ready()) {
        waiting_[kSteps] = true;
        cv_[kSteps].wait(lock, ready);
        waiting_[kSteps] = false;
      }
      if (done_[kContent] > released_) {
        slot = &slots_[released_ % kSlots];
      } else {
        ended = true;
        failed = err_[kContent];
        if (!ended_[kContent] && !failed) failed = base::New("item: stopped");
      }
    }
    if (slot) {
      holding_ = true;
      if (slot->content_end == slot->content_begin) continue;
      return std::span<const char>(slot->buf.get() + slot->content_begin,
                                   slot->content_end - slot->content_begin);
    }
    if (failed || ended) {
      Stop();
      if (failed) return base::Fail(failed);
      return std::span<const char>();
    }
  }
}

void ItemFile::release() {
  if (!holding_) return;
  holding_ = false;
  std::lock_guard lock(mu_);
  ++released_;
  // As in wakeAfter: the reader is woken for a few free slots at once, or at once when
  // the caller has nothing left to take and is about to wait.
  if (!waiting_[kRead]) return;
  const uint64_t free = released_ + kSlots - done_[kRead];
  if (free >= kWakeBatch || done_[kContent] == released_) cv_[kRead].notify_one();
}

base::Result<bool> ItemFile::work(int step, Slot& slot) {
  switch (step) {
    case kRead:
      return readSlot(slot);
    case kCipherHash:
      if (hash_encrypted_) {
        cipher_hash_.Update(
            std::string_view(slot.buf.get() + slot.hash_from, slot.cipher_len - slot.hash_from));
      }
      return true;
    case kDecrypt:
      QB_RETURN_IF_ERROR(openSlot(slot));
      return true;
    default:
      QB_RETURN_IF_ERROR(contentSlot(slot));
      return true;
  }
}

base::Result<void> ItemFile::finish(int step) {
  switch (step) {
    case kDecrypt:
      // The stream ended without the chunk that says it is the last.
      if (!saw_last_) return base::Fail(age::PayloadChunks::ErrTruncated());
      return {};
    case kContent:
      return contentEnd();
    default:
      return {};
  }
}

base::Result<bool> ItemFile::readSlot(Slot& slot) {
  size_t got = 0;
  if (prefix_pos_ < prefix_.size()) {
    got = std::min(kCipherSlot, prefix_.size() - prefix_pos_);
    std::memcpy(slot.buf.get(), prefix_.data() + prefix_pos_, got);
    prefix_pos_ += got;
  }
  slot.hash_from = got;
  while (got < kCipherSlot) {
    auto n = base::ReadSome(fd_, std::span<char>(slot.buf.get() + got, kCipherSlot - got), path_);
    if (!n) {
      std::lock_guard lock(mu_);
      if (!read_err_) read_err_ = n.error();
      return base::Fail(n.error());
    }
    if (*n == 0) break;
    got += *n;
  }
  slot.cipher_len = got;
  return got > 0;
}

base::Result<void> ItemFile::openSlot(Slot& slot) {
  slot.plain_len = 0;
  // The chunks before a failing one are good: they go on, as a reader would hand them
  // out, and the step ends after them.
  auto fail = [&](base::Error err) -> base::Result<void> {
    if (slot.plain_len == 0) return base::Fail(std::move(err));
    damaged_ = std::move(err);
    return {};
  };
  for (size_t at = 0; at < slot.cipher_len; at += age::kEncryptedChunkSize) {
    if (saw_last_) return fail(age::PayloadChunks::ErrTrailingData());
    const size_t n = std::min(age::kEncryptedChunkSize, slot.cipher_len - at);
    // Opened where it lies, then moved down over the tags before it: the chunk is
    // still in the processor's cache, and the content comes out in one piece.
    char* in = slot.buf.get() + at;
    auto chunk = chunks_->Open(std::span<const char>(in, n), in);
    if (!chunk) return fail(chunk.error());
    char* out = slot.buf.get() + slot.plain_len;
    if (out != in) std::memmove(out, in, chunk->size);
    slot.plain_len += chunk->size;
    saw_last_ = chunk->last;
  }
  return {};
}

// Collects the envelope header from the front of bytes, which it advances past what it
// took; true once the whole header is read and checked.
base::Result<bool> ItemFile::takeHeader(std::string_view& bytes) {
  size_t want = kFixedHeader;
  if (head_.size() >= kFixedHeader) {
    uint32_t n = 0;
    for (size_t i = 5; i < kFixedHeader; ++i)
      n = n << 8 | static_cast<unsigned char>(head_[i]);
    want += n;
  }
  const size_t take = std::min(bytes.size(), want - head_.size());
  head_.append(bytes.substr(0, take));
  bytes.remove_prefix(take);
  if (head_.size() < want) return false;
  if (want == kFixedHeader) {
    // The fixed part is in: what it says is checked before the rest is awaited.
    base::StringReader fixed(head_);
    auto h = protocol::ReadHeader(fixed);
    if (!h && !base::Is(h.error(), protocol::ErrBadHeader())) return base::Fail(h.error());
    return takeHeader(bytes);
  }
  base::StringReader all(head_);
  QB_ASSIGN_OR_RETURN(header_, protocol::ReadHeader(all));
  remaining_ = header_.size;
  have_header_ = true;
  return true;
}

base::Result<void> ItemFile::contentSlot(Slot& slot) {
  std::string_view bytes(slot.buf.get(), slot.plain_len);
  if (!have_header_) {
    QB_ASSIGN_OR_RETURN(bool whole, takeHeader(bytes));
    if (!whole) {
      slot.content_begin = slot.content_end = 0;
      return {};
    }
  }
  slot.content_begin = static_cast<size_t>(bytes.data() - slot.buf.get());
  if (static_cast<int64_t>(bytes.size()) > remaining_) {
    return base::Fail(
        i18n::Errorf("%w: données en trop après le contenu", protocol::ErrSizeMismatch()));
  }
  content_hash_.Update(bytes);
  remaining_ -= static_cast<int64_t>(bytes.size());
  slot.content_end = slot.content_begin + bytes.size();
  return {};
}

base::Result<void> ItemFile::contentEnd() {
  if (!have_header_) {
    // Cut short: the header reader says how.
    base::StringReader part(head_);
    QB_RETURN_IF_ERROR(protocol::ReadHeader(part));
    return base::Fail(i18n::Errorf("%w: JSON tronqué", protocol::ErrBadHeader()));
  }
  if (remaining_ > 0) {
    return base::Fail(
        i18n::Errorf("%w: %d octets manquants", protocol::ErrSizeMismatch(), remaining_));
  }
  if (content_hash_.FinalHex() != header_.sha256) return base::Fail(protocol::ErrHashMismatch());
  return {};
}

}  // namespace crypto
