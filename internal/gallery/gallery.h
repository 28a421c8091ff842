// Read-only browsing of one photos folder: an index of every photo and video kept for
// 30 seconds between walks, folder listings, the timeline, the mapping of a relative
// path to the real file, and JPEG thumbnails made on demand into a cache folder.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/time.h"

namespace gallery {

// "gallery: photo introuvable": missing, hidden, of no known type, or outside the folder.
const base::Error& ErrPhotoNotFound();
// "gallery: pas de miniature pour ce format": no thumbnail for the type, or the
// picture cannot be read (then wrapped with the cause).
const base::Error& ErrNoThumbnail();

// The trash folder at the top of a photos folder, never shown by the gallery.
inline constexpr std::string_view kTrashDirName = "Supprimées du téléphone";

// One photo or video.
struct Item {
  std::string rel;   // relative to the photos folder, "/"-separated
  std::string name;  // the file's name
  int64_t size = 0;
  base::Time date;        // modification time, in the local offset
  std::string_view mime;  // from the name; points into the fixed MIME table
  bool video = false;     // the type is a video
  bool display = false;   // a browser shows the file as it is
  bool thumb = false;     // a thumbnail can be made
};

// One subfolder of a listing.
struct Dir {
  std::string rel;
  std::string name;
  int count = 0;      // items anywhere beneath it
  std::string cover;  // rel of the newest item beneath it that has a thumbnail, or ""
};

struct Listing {
  std::vector<Dir> dirs;    // folder order: years and days newest first, then by name
  std::vector<Item> items;  // oldest first
};

using ItemList = std::shared_ptr<const std::vector<Item>>;

// The thumbnail slots of a library: at most `n` thumbnails made at once.
class Slots {
 public:
  explicit Slots(int n) : free_(n) {}
  // Takes a slot, or fails with the context's error when it ends first.
  base::Result<void> Acquire(const base::Context& ctx);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int free_;
};

class Library {
 public:
  // Reads and creates nothing. `clock` must outlive the library.
  Library(std::string root, std::string cache, base::Clock& clock = base::SystemClock());
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  const std::string& Root() const { return root_; }
  const std::string& Cache() const { return cache_; }

  // Every item, newest first (equal times by path). The list is shared: a later walk
  // makes a new one and leaves this one as it was.
  base::Result<ItemList> Timeline();
  // The subfolders holding items and the items directly in the folder dir ("" for the
  // top).
  base::Result<Listing> List(std::string_view dir);
  // The real path of the file or folder at rel, links resolved; ErrPhotoNotFound when it
  // is missing, hidden or leads outside the photos folder.
  base::Result<std::string> Resolve(std::string_view rel) const;
  // The file or folder at rel opened for reading, with what Resolve refuses refused; a
  // pipe is opened without waiting for a writer. Without a link on the way this takes
  // one call to the system; otherwise, or where the system cannot, Resolve decides.
  struct Opened {
    base::Fd fd;
    std::string name;  // the last part of its real path
  };
  base::Result<Opened> Open(std::string_view rel) const;
  // The same through Resolve alone, as where the system cannot open in one call.
  base::Result<Opened> OpenByWalk(std::string_view rel) const;
  // The path of the cached JPEG thumbnail of rel whose longer side is at most px,
  // made when missing.
  base::Result<std::string> Thumb(const base::Context& ctx, std::string_view rel, int px);
  // Makes the 400-pixel thumbnail of every item, newest first, until ctx ends.
  void Warm(const base::Context& ctx);

 private:
  std::string root_;
  std::string cache_;
  base::Clock& clock_;
  std::mutex mu_;  // held across a whole walk, so concurrent callers share one
  base::Time built_at_;
  ItemList all_;
  Slots slots_{2};
  // The folder's own path holds a link: Open resolves under the opened folder at once.
  mutable std::atomic<bool> root_has_link_{false};
};

// A library over a photos folder and a thumbnail cache folder.
std::shared_ptr<Library> New(std::string root, std::string cache);

// The folder part of a "/"-separated relative path; "" for an item at the top.
std::string Parent(std::string_view rel);
// Whether a browser plays videos of this MIME type directly.
bool Playable(std::string_view mime);

}  // namespace gallery
