// Opening an item a phone encrypted to the agent: age decryption, then the envelope.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "age/age.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/io.h"
#include "protocol/envelope.h"

namespace crypto {

struct DecryptedItem {
  protocol::Header header;
  // The content: exactly header.size bytes, then the end once the size and the SHA-256
  // are verified. Damage to the encrypted payload comes out of this reader when it is
  // reached; the content is good only once the reader has ended without error.
  std::unique_ptr<base::Reader> body;
};

// Reads the age header and the envelope header of `src` and returns them with the
// content reader. An empty expected_item_id skips the identifier check.
//
// `src` is read from a background thread, ahead of the content reader, so that reading
// the file, decrypting and hashing the content overlap. It must outlive `body` and be
// left alone meanwhile. It is no longer read once DecryptItem has failed, or once
// `body` has returned its end or an error (or was destroyed): from then on, what a
// wrapper of `src` recorded (a hash of the encrypted bytes, a read failure) is
// complete and safe to look at.
//
// Failures: ErrNotForThisKey; "%w: %w" of ErrCorruptCiphertext and the age error; the
// envelope's errors; ErrItemIDMismatch.
base::Result<DecryptedItem> DecryptItem(base::Reader& src,
                                        std::span<const age::Identity* const> identities,
                                        std::string_view expected_item_id);

// An item opened straight from its file, each step on a thread of its own over a ring
// of reused chunk buffers: reading the file, hashing its encrypted bytes, authenticating
// and decrypting the chunks, hashing the content against the envelope header. The
// caller takes the content a buffer at a time, every byte of it authenticated before it
// is handed out. Memory stays the same whatever the item's size.
class ItemFile {
 public:
  // Whether the encrypted bytes are hashed on the way (EncryptedSha256): not when the
  // caller already has their hash from when they were received.
  enum class EncryptedHash { kCompute, kSkip };

  // fd is read from its current offset to its end; it must stay open and be left alone
  // until Stop (or the destructor) has returned.
  ItemFile(int fd, std::string path, EncryptedHash hash = EncryptedHash::kCompute);
  ~ItemFile();
  ItemFile(const ItemFile&) = delete;
  ItemFile& operator=(const ItemFile&) = delete;

  // Reads the age header and the envelope header, starting the background steps. An
  // empty expected_item_id skips the identifier check. Failures: those of DecryptItem
  // and of reading the file.
  base::Result<void> Start(std::span<const age::Identity* const> identities,
                           std::string_view expected_item_id);
  const protocol::Header& header() const { return header_; }

  // The next content bytes, valid until the next call. Empty once the content has ended
  // with the header's size and SHA-256 and the file was read to its end. Damaged
  // encrypted data fails when it is reached, with the errors DecryptItem's content
  // reader gives.
  base::Result<std::span<const char>> Next();

  // Stops and waits for the background steps; Start and Next also do it before they
  // return a failure or the end. From then on, what follows is complete.
  void Stop();
  // The first failure to read the file (or to start the threads that read it), if any:
  // a failure of Start or Next is then a consequence of it.
  base::Error ReadError() const;
  // The SHA-256 of every byte of the file, in hexadecimal; once Next returned the end.
  // Empty when the file was opened with EncryptedHash::kSkip.
  std::string EncryptedSha256();

 private:
  struct Slot;
  enum Step : int { kRead, kCipherHash, kDecrypt, kContent, kSteps };
  base::Result<bool> work(int step, Slot& slot);
  base::Result<void> finish(int step);
  base::Result<bool> readSlot(Slot& slot);
  base::Result<void> openSlot(Slot& slot);
  base::Result<void> contentSlot(Slot& slot);
  base::Result<void> contentEnd();
  base::Result<bool> takeHeader(std::string_view& bytes);
  void runStep(int step);
  bool starved(int step) const;
  void wakeAfter(int step);
  void release();

  const int fd_;
  const std::string path_;
  const bool hash_encrypted_;
  std::vector<Slot> slots_;
  protocol::Header header_;
  std::vector<std::thread> threads_;

  // Owned by one step each.
  std::string prefix_;  // kRead: payload bytes read with the age header
  size_t prefix_pos_ = 0;
  base::Sha256 cipher_hash_;                    // kCipherHash (and Start, first)
  std::unique_ptr<age::PayloadChunks> chunks_;  // kDecrypt
  bool saw_last_ = false;                       // kDecrypt
  base::Error damaged_;        // kDecrypt: the chunk after the slot's good ones failed
  std::string head_;           // kContent: envelope header bytes
  bool have_header_ = false;   // kContent
  int64_t remaining_ = 0;      // kContent
  base::Sha256 content_hash_;  // kContent

  mutable std::mutex mu_;
  std::condition_variable cv_[kSteps + 1];  // one waiter each: a step, then the caller
  uint64_t done_[kSteps] = {};              // slots each step has finished
  bool ended_[kSteps] = {};                 // the step will finish no more slots
  bool waiting_[kSteps + 1] = {};           // the step (then the caller) waits for slots
  base::Error err_[kSteps];                 // why it ended, when it failed
  uint64_t released_ = 0;                   // slots the caller gave back
  bool holding_ = false;                    // the caller holds slot released_
  bool header_ready_ = false;
  bool stop_ = false;
  base::Error read_err_;
};

}  // namespace crypto
