// The gallery library: the cached index walk, listings, path resolution and the
// thumbnail cache with its two slots.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/sys.h"
#include "gallery/detail/paths.h"
#include "gallery/detail/picture.h"
#include "gallery/gallery.h"
#include "gallery/json.h"
#include "i18n/i18n.h"
#include "media/media.h"

namespace gallery {

const base::Error& ErrPhotoNotFound() {
  static const base::Error err = i18n::New("gallery: photo introuvable");
  return err;
}

const base::Error& ErrNoThumbnail() {
  static const base::Error err = i18n::New("gallery: pas de miniature pour ce format");
  return err;
}

namespace {

constexpr auto kIndexLifetime = std::chrono::seconds(30);
constexpr int kWarmSize = 400;

bool IsDisplay(std::string_view mime) {
  return mime == "image/jpeg" || mime == "image/png" || mime == "image/gif" || mime == "image/webp";
}
bool HasThumbnail(std::string_view mime) {
  return IsDisplay(mime) || mime == "image/x-adobe-dng";
}

// The modification time of the file at path, whose st is given, as precise as the
// system keeps it: struct stat holds whole seconds on Windows, the file 100 ns.
int64_t MtimeNs([[maybe_unused]] const std::string& path, const struct stat& st) {
#ifdef _WIN32
  if (auto t = base::GetFileTimes(path)) return t->mtime_ns;
#endif
  return base::sys::MtimeNs(st);
}

// The item for a file of a known type that is a regular file (not a link or a device),
// modified at mtime_ns.
std::optional<Item> ItemFor(std::string rel, std::string_view name, const struct stat& st,
                            int64_t mtime_ns) {
  auto mime = media::MIME(name);
  if (!mime || !S_ISREG(st.st_mode)) return std::nullopt;
  Item it;
  it.rel = std::move(rel);
  it.name = std::string(name);
  it.size = st.st_size;
  it.date = base::Time::Unix(0, mtime_ns).Local();
  it.mime = *mime;
  it.video = mime->starts_with("video/");
  it.display = IsDisplay(*mime);
  it.thumb = HasThumbnail(*mime);
  return it;
}

#ifdef _WIN32
// Walks a folder by path, adding the items beneath it. Links and junctions are never
// followed: ReadDir reports them as links and lstat does not go through them. Errors
// below the top are passed over.
base::Result<void> WalkPath(const std::string& dir, const std::string& prefix,
                            std::vector<Item>& items) {
  auto entries = base::ReadDir(dir);
  if (!entries) return base::Fail(base::Errno(base::ErrnoOf(entries.error())));
  const bool top = prefix.empty();
  for (const auto& e : *entries) {
    std::string_view name = e.name;
    if (name.starts_with('.') || (top && detail::TrashName(name))) continue;
    const std::string full = base::JoinPath(dir, e.name);
    if (e.is_dir()) {
      if (name == "@eaDir" || name == "#recycle") continue;
      (void)WalkPath(full, prefix + e.name + "/", items);
      continue;
    }
    if (!e.is_regular() || !media::MIME(name)) continue;
    struct stat st;
    if (base::sys::lstat(full.c_str(), &st) != 0) continue;
    if (auto it = ItemFor(prefix + e.name, name, st, MtimeNs(full, st))) {
      items.push_back(std::move(*it));
    }
  }
  return {};
}
#else
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Walks a folder already opened as fd (taken over), adding the items beneath it. The
// walk never follows links: folders are opened with O_NOFOLLOW and files examined with
// AT_SYMLINK_NOFOLLOW. Errors below the top are passed over.
base::Result<void> WalkDir(int fd, const std::string& prefix, std::vector<Item>& items) {
  DirPtr d(::fdopendir(fd));
  if (!d) {
    int e = errno;
    base::sys::close(fd);
    return base::Fail(base::Errno(e));
  }
  const int dfd = ::dirfd(d.get());
  const bool top = prefix.empty();
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return base::Fail(base::Errno(errno));
      return {};
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Hidden: dot names anywhere, the trash at the top.
    if (name.starts_with('.') || (top && detail::TrashName(name))) continue;
    unsigned char type = e->d_type;
    struct stat st;
    bool have_stat = false;
    if (type == DT_UNKNOWN) {
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      have_stat = true;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      // Synology's per-folder thumbnails and recycle bin are no photos.
      if (name == "@eaDir" || name == "#recycle") continue;
      int sub = ::openat(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      (void)WalkDir(sub, prefix + std::string(name) + "/", items);
      continue;
    }
    if (type != DT_REG || !media::MIME(name)) continue;
    if (!have_stat && ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (auto it = ItemFor(prefix + std::string(name), name, st, base::sys::MtimeNs(st))) {
      items.push_back(std::move(*it));
    }
  }
}

#endif

// Every item under root; nullopt when root does not exist (or is no folder).
base::Result<std::optional<std::vector<Item>>> Walk(const std::string& root) {
  int fd = base::sys::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    struct stat st;
    if (e == ENOENT || (e == ENOTDIR && base::sys::stat(root.c_str(), &st) == 0)) {
      return std::optional<std::vector<Item>>();
    }
    return base::Fail(base::PathError("open", root, e));
  }
  std::vector<Item> items;
#ifdef _WIN32
  base::sys::close(fd);
  auto r = WalkPath(root, "", items);
#else
  auto r = WalkDir(fd, "", items);
#endif
  if (!r) return base::Fail(base::PathError("readdir", root, base::ErrnoOf(r.error())));
  return std::optional<std::vector<Item>>(std::move(items));
}

// The real path (links resolved), or nullopt.
std::optional<std::string> RealPath(const std::string& p) {
  std::string r = base::sys::RealPath(p.c_str());
  if (r.empty()) return std::nullopt;
  return r;
}

// A cache file that can be served: an empty one is what a crash while writing could
// leave on some file systems, and counts as missing.
bool Usable(const std::string& path) {
  struct stat st;
  return base::sys::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Writes data into a new temporary file of dir, flushes it and renames it to path, so
// that a reader never sees a partial thumbnail. The temporary is removed on failure.
base::Result<void> WriteThumbnail(const std::string& dir, const std::string& path,
                                  std::string_view data) {
  std::string tmp = base::JoinPath(dir, ".mini-" + base::RandomSuffix());
  QB_ASSIGN_OR_RETURN(base::Fd fd,
                      base::OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  base::Result<void> r = base::WriteAll(fd.get(), data, tmp);
  if (r) r = base::Fsync(fd.get(), tmp);
  auto closed = fd.Close();
  if (r && !closed) r = closed;
  if (r) r = base::Rename(tmp, path);
  if (!r) (void)base::Remove(tmp);
  return r;
}

}  // namespace

base::Result<void> Slots::Acquire(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!ctx.Wait(cv_, lock, [&] { return free_ > 0; })) return base::Fail(ctx.Err());
  free_--;
  return {};
}

void Slots::Release() {
  {
    std::lock_guard lock(mu_);
    free_++;
  }
  cv_.notify_one();
}

Library::Library(std::string root, std::string cache, base::Clock& clock)
    : root_(std::move(root)), cache_(std::move(cache)), clock_(clock) {}

std::shared_ptr<Library> New(std::string root, std::string cache) {
  return std::make_shared<Library>(std::move(root), std::move(cache));
}

base::Result<ItemList> Library::Timeline() {
  std::lock_guard lock(mu_);
  base::Time now = clock_.Now();
  if (all_ && !all_->empty()) {
    base::Duration age = now.Sub(built_at_);
    // A clock set back must not keep an old list alive.
    if (age >= base::Duration::zero() && age < kIndexLifetime) return all_;
  }
  QB_ASSIGN_OR_RETURN(auto walked, Walk(root_));
  if (!walked) return std::make_shared<const std::vector<Item>>();
  std::vector<Item>& items = *walked;
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    int64_t ta = a.date.UnixNano(), tb = b.date.UnixNano();
    if (ta != tb) return ta > tb;
    return a.rel < b.rel;
  });
  all_ = std::make_shared<const std::vector<Item>>(std::move(items));
  built_at_ = now;
  return all_;
}

base::Result<Listing> Library::List(std::string_view dir) {
  std::string clean;
  if (!dir.empty()) {
    if (!detail::LocalPath(dir) || detail::HiddenPath(dir)) return base::Fail(ErrPhotoNotFound());
    clean = base::CleanPath(dir);
    if (clean == ".") clean.clear();
  }
  QB_ASSIGN_OR_RETURN(ItemList all, Timeline());
  const std::string prefix = clean.empty() ? "" : clean + "/";
  Listing out;
  std::unordered_map<std::string_view, size_t> seen;
  for (const Item& it : *all) {
    if (!std::string_view(it.rel).starts_with(prefix)) continue;
    std::string_view rest = std::string_view(it.rel).substr(prefix.size());
    size_t slash = rest.find('/');
    if (slash == rest.npos) {
      out.items.push_back(it);
      continue;
    }
    std::string_view name = rest.substr(0, slash);
    auto [pos, added] = seen.try_emplace(name, out.dirs.size());
    if (added) out.dirs.push_back(Dir{prefix + std::string(name), std::string(name), 0, ""});
    Dir& d = out.dirs[pos->second];
    d.count++;
    if (d.cover.empty() && it.thumb) d.cover = it.rel;  // index order: the newest first
  }
  if (!clean.empty() && out.items.empty() && out.dirs.empty()) {
    if (!base::IsDir(base::JoinPath(root_, clean))) return base::Fail(ErrPhotoNotFound());
  }
  std::sort(out.dirs.begin(), out.dirs.end(),
            [](const Dir& a, const Dir& b) { return detail::FolderLess(a.name, b.name); });
  std::reverse(out.items.begin(), out.items.end());
  return out;
}

base::Result<std::string> Library::Resolve(std::string_view rel) const {
  if (rel.empty() || !detail::LocalPath(rel) || detail::HiddenPath(rel)) {
    return base::Fail(ErrPhotoNotFound());
  }
  auto target = RealPath(base::JoinPath(root_, rel));
  auto root = RealPath(root_);
  if (!target || !root) return base::Fail(ErrPhotoNotFound());
  auto inside = base::RelPath(*root, *target);
  if (!inside || !base::IsLocalPath(*inside)) return base::Fail(ErrPhotoNotFound());
  // A link that leads into the trash or a dot folder is as hidden as its target.
  if (*inside != "." && detail::HiddenPath(*inside)) return base::Fail(ErrPhotoNotFound());
  return *target;
}

base::Result<Library::Opened> Library::Open(std::string_view rel) const {
  if (rel.empty() || !detail::LocalPath(rel) || detail::HiddenPath(rel)) {
    return base::Fail(ErrPhotoNotFound());
  }
  // No part of rel begins with a dot (HiddenPath), so none is "..": the folder's path
  // followed by rel cannot climb out of the folder, and where no link stands anywhere
  // on it, it names what opening rel under the folder would. One call then does, as
  // written (a trailing slash kept). Only its success is taken: on any failure the
  // folder is opened and rel resolved under it, as when the folder's own path holds a
  // link, which is remembered so that the call is not made in vain again.
  bool link_on_the_way = false;
  if (detail::kOpenInOneCall && !root_.empty() && !root_has_link_.load(std::memory_order_relaxed)) {
    std::string full;
    full.reserve(root_.size() + 1 + rel.size());
    full.append(root_).append("/").append(rel);
    auto fd = detail::OpenWithoutLinks(full);
    if (fd) return Opened{std::move(*fd), base::BaseName(base::CleanPath(rel))};
    link_on_the_way = base::ErrnoOf(fd.error()) == ELOOP;
  }
  auto root = base::OpenFile(root_, O_PATH | O_DIRECTORY);
  if (!root) return base::Fail(ErrPhotoNotFound());
  auto fd = detail::OpenBeneath(root->get(), rel);
  if (fd) {
    // rel itself holds no link: the one met was in the folder's path.
    if (link_on_the_way) root_has_link_.store(true, std::memory_order_relaxed);
    return Opened{std::move(*fd), base::BaseName(base::CleanPath(rel))};
  }
  switch (base::ErrnoOf(fd.error())) {
    case ELOOP:    // a link on the way, which may stay inside the folder
    case EXDEV:    // a way out, as Resolve judges it
    case ENOTDIR:  // "a.jpg/": the walk lets the slash go
    case EAGAIN:   // a rename or a mount meanwhile
    case ENOSYS:   // older systems
    case EPERM:    // a sandbox that forbids the call
    case EINVAL:
    case E2BIG:
      break;
    default:
      return base::Fail(ErrPhotoNotFound());
  }
  return OpenByWalk(rel);
}

base::Result<Library::Opened> Library::OpenByWalk(std::string_view rel) const {
  QB_ASSIGN_OR_RETURN(std::string path, Resolve(rel));
  // Resolved: no link is followed now.
  auto walked = base::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!walked) return base::Fail(ErrPhotoNotFound());
  return Opened{std::move(*walked), base::BaseName(path)};
}

base::Result<std::string> Library::Thumb(const base::Context& ctx, std::string_view rel, int px) {
  QB_ASSIGN_OR_RETURN(std::string path, Resolve(rel));
  struct stat st;
  if (base::sys::stat(path.c_str(), &st) != 0) return base::Fail(ErrPhotoNotFound());
  auto mime = media::MIME(base::BaseName(path));
  if (!mime || !S_ISREG(st.st_mode)) return base::Fail(ErrPhotoNotFound());
  if (!HasThumbnail(*mime)) return base::Fail(ErrNoThumbnail());

  // The precise time, so that a photo rewritten within the same second does not keep
  // its old thumbnail; the cleaned path, so that "a//b.jpg" and "a/b.jpg" share one
  // cache file.
  const int64_t mtime = MtimeNs(path, st);
  std::string key =
      base::Sprintf("%s|%d|%d|%d", base::CleanPath(rel), int64_t{st.st_size}, mtime, px);
  base::Sha256Digest sum = base::Sha256Of(key);
  std::string_view digest(reinterpret_cast<const char*>(sum.data()), sum.size());
  std::string dir = base::JoinPath(cache_, base::HexEncode(digest.substr(0, 1)));
  std::string cached = base::JoinPath(dir, base::HexEncode(digest.substr(0, 12)) + ".jpg");
  if (Usable(cached)) return cached;

  QB_RETURN_IF_ERROR(slots_.Acquire(ctx));
  struct Release {
    Slots& s;
    ~Release() { s.Release(); }
  } release{slots_};
  if (Usable(cached)) return cached;  // made by another task meanwhile

  auto jpeg = detail::MakeThumbnail(path, *mime, px);
  if (!jpeg) return base::Fail(base::Errorf("%w: %w", ErrNoThumbnail(), jpeg.error()));
  QB_RETURN_IF_ERROR(base::MkdirAll(dir, 0700));
  QB_RETURN_IF_ERROR(WriteThumbnail(dir, cached, *jpeg));
  return cached;
}

void Library::Warm(const base::Context& ctx) {
  auto all = Timeline();
  if (!all) return;
  for (const Item& it : **all) {
    if (ctx.Done()) return;
    if (it.thumb) (void)Thumb(ctx, it.rel, kWarmSize);
  }
}

std::string Parent(std::string_view rel) {
  std::string d = base::DirName(base::CleanPath(rel));
  return d == "." ? "" : d;
}

bool Playable(std::string_view mime) {
  return mime == "video/mp4" || mime == "video/quicktime";
}

void to_json(base::Json& j, const Item& item) {
  j = base::Json::object();
  j["path"] = item.rel;
  j["name"] = item.name;
  j["size"] = item.size;
  j["date"] = item.date.FormatRFC3339Nano();
  j["mime"] = std::string(item.mime);
  if (item.video) j["video"] = true;
  if (item.display) j["display"] = true;
  if (item.thumb) j["thumb"] = true;
}

void to_json(base::Json& j, const Dir& dir) {
  j = base::Json::object();
  j["path"] = dir.rel;
  j["name"] = dir.name;
  j["count"] = dir.count;
  if (!dir.cover.empty()) j["cover"] = dir.cover;
}

}  // namespace gallery
