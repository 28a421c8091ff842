// Browsing the photos of the phone's profile: folder listings and the timeline in
// pages, thumbnails, and the files themselves with byte ranges. Every path a phone
// sends goes through the gallery, which refuses hidden paths and anything outside the
// photos folder.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <span>
#include <string>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "gallery/gallery.h"
#include "gallery/json.h"
#include "httpserver/content.h"
#include "httpserver/sniff.h"
#include "lan/detail/api.h"
#include "lan/server.h"
#include "media/media.h"

namespace lan {

namespace {

const base::Error& errNoFolder() {
  static const base::Error e = i18n::New("dossier introuvable");
  return e;
}
const base::Error& errNoThumb() {
  static const base::Error e = i18n::New("pas de miniature");
  return e;
}
const base::Error& errNoPhoto() {
  static const base::Error e = i18n::New("photo introuvable");
  return e;
}

constexpr int kSmallThumb = 400;
constexpr int kLargeThumb = 1600;

// The page a phone asks for as a decimal integer; 0 when it is missing or unreadable.
int64_t pageParam(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return 0;
  }
  int64_t v = 0;
  return base::ParseInt64(text, v) ? v : 0;
}

// Serves the open file fd with ranges and conditional requests, as `type`, or as its
// name's type, or as its first bytes look. False, with nothing written, when it cannot
// be read or is not a regular file.
bool serveOpen(httpserver::ResponseWriter& w, const httpserver::Request& r, int fd,
               std::string_view name, std::string_view type) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  httpserver::FileReaderAt content(fd);
  std::string ctype(type);
  if (ctype.empty()) {
    if (auto known = media::MIME(name)) {
      ctype = *known;
    } else {
      std::string head(httpserver::kSniffLen, '\0');
      auto n = content.ReadAt(head, 0);
      if (!n) return false;
      head.resize(*n);
      ctype = httpserver::DetectContentType(head);
    }
  }
  w.header().Set("Content-Type", ctype);
  httpserver::ServeContent(w, r, base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                           st.st_size, content);
  return true;
}

// The same for the file at path.
bool serveFile(httpserver::ResponseWriter& w, const httpserver::Request& r, const std::string& path,
               std::string_view type) {
  // The path comes with its links resolved, so none is followed now; a named pipe
  // must not hold the open until a writer comes.
  auto fd = base::OpenFile(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return false;
  return serveOpen(w, r, fd->get(), base::BaseName(path), type);
}

}  // namespace

void Server::handleGallery(ResponseWriter& w, Request& r, const Device& d) {
  gallery::Library* lib = galleryFor(w, d);
  if (!lib) return;

  // Either list keeps the items it pages alive.
  gallery::ItemList timeline;
  gallery::Listing listing;
  std::span<const gallery::Item> items;
  if (std::string_view(r.path).ends_with("/timeline")) {
    auto all = lib->Timeline();
    if (!all) return internalError(w, all.error());
    timeline = *all;
    items = *timeline;
  } else {
    auto list = lib->List(r.QueryValue("d"));
    if (!list) {
      if (base::Is(list.error(), gallery::ErrPhotoNotFound())) {
        return detail::writeError(w, 404, "not_found", errNoFolder());
      }
      return internalError(w, list.error());
    }
    listing = std::move(*list);
    items = listing.items;
  }

  const int64_t total = static_cast<int64_t>(items.size());
  const int64_t pages = std::max<int64_t>(1, (total + kGalleryPageSize - 1) / kGalleryPageSize);
  const int64_t page = std::clamp<int64_t>(pageParam(r.QueryValue("page")), 1, pages);
  const int64_t from = (page - 1) * kGalleryPageSize;
  const int64_t to = std::min(total, page * kGalleryPageSize);

  base::Json out = base::Json::object();
  if (!listing.dirs.empty()) {
    base::Json dirs = base::Json::array();
    for (const gallery::Dir& dir : listing.dirs)
      dirs.push_back(dir);
    out["dirs"] = std::move(dirs);
  }
  base::Json shown = base::Json::array();
  for (int64_t i = from; i < to; ++i)
    shown.push_back(items[static_cast<size_t>(i)]);
  out["items"] = std::move(shown);
  out["page"] = page;
  out["pages"] = pages;
  out["total"] = total;
  detail::writeJSON(w, 200, out);
}

void Server::handleGalleryThumb(ResponseWriter& w, Request& r, const Device& d) {
  gallery::Library* lib = galleryFor(w, d);
  if (!lib) return;
  const int px = r.QueryValue("s") == "1600" ? kLargeThumb : kSmallThumb;
  // Waits for a free thumbnail slot, or gives up when the phone goes away.
  auto path = lib->Thumb(r.ctx, r.QueryValue("f"), px);
  if (!path || !serveFile(w, r, *path, "image/jpeg")) {
    detail::writeError(w, 404, "not_found", errNoThumb());
  }
}

void Server::handleGalleryFile(ResponseWriter& w, Request& r, const Device& d) {
  gallery::Library* lib = galleryFor(w, d);
  if (!lib) return;
  auto file = lib->Open(r.QueryValue("f"));
  if (!file || !serveOpen(w, r, file->fd.get(), file->name, "")) {
    detail::writeError(w, 404, "not_found", errNoPhoto());
  }
}

}  // namespace lan
