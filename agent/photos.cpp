/*
 * Serves the photo pages and their files for a settings session. photoLibs keeps one gallery
 * library per photos root, each with a thumbnail-warming thread that one shared cancel stops when
 * photoLibs is destroyed. servePhotos gets the session's library through library(), which checks
 * the control status first. It then dispatches on the request path: the viewer (HTML, or JSON for
 * nav), the original file, a thumbnail, opening a file on this computer, the timeline, and by
 * default a folder listing. Page views are cut by paginate and written by renderPhotos through
 * execLang in the session's language.
 */
#include "agent/photos.h"

#include <cstdlib>

#include "agent/pages.h"
#include "agent/settings.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/sys.h"
#include "httpserver/content.h"
#include "i18n/i18n.h"
#include "ingest/destination.h"
#include "media/media.h"

namespace agent {

using htmltemplate::List;
using htmltemplate::Map;
using htmltemplate::Value;

// All warmers share this one cancellable context, so one cancel reaches every warmer.
photoLibs::photoLibs() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

photoLibs::~photoLibs() {
  // Cancels before joining, so warmers that watch ctx_ can stop instead of the joins waiting on
  // their remaining work.
  cancel_();
  for (auto& t : warmers_)
    if (t.joinable()) t.join();
}

// Libraries are keyed by root alone: a later call with the same root but another cache gets the
// first library. The lock covers creating the library and starting its warmer thread, and each new
// root adds one thread, joined only in the destructor.
std::shared_ptr<gallery::Library> photoLibs::get(const std::string& root,
                                                 const std::string& cache) {
  std::lock_guard lock(mu_);
  auto it = libs_.find(root);
  if (it != libs_.end()) return it->second;
  auto lib = gallery::New(root, cache);
  libs_[root] = lib;
  // Every 400-pixel thumbnail, newest first, once; stopped only when the server goes.
  warmers_.emplace_back([lib, ctx = ctx_] { lib->Warm(ctx); });
  return lib;
}

// On Windows the base is LOCALAPPDATA. Elsewhere it is XDG_CACHE_HOME when that is absolute,
// otherwise HOME/.cache. When these give nothing, TMPDIR or /tmp is used. Each profile ID gets its
// own "miniatures" subfolder.
std::string thumbCache(std::string_view profileID) {
  std::string base;
#ifdef _WIN32
  if (const char* v = std::getenv("LOCALAPPDATA"); v && *v) base = v;
#else
  if (const char* v = std::getenv("XDG_CACHE_HOME"); v && *v && base::IsAbsPath(v)) {
    base = v;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = base::JoinPath(h, ".cache");
  }
#endif
  if (base.empty()) {
    const char* t = std::getenv("TMPDIR");
    base = t && *t ? t : "/tmp";
  }
  return base::JoinPath(base, "QuillBrook", "miniatures", profileID);
}

// With P = kPhotosPerPage, n items make ceil(n/P) pages, at least 1, and the requested page is
// clamped into range. For n = 2P+1 and a request for page 5: pages = 3, page = 3, from = 2P, to =
// 2P+1. For n = 0 the result is page 1 of 1 with from = to = 0. A request of 0 or below gives page
// 1.
pageCut paginate(int64_t n, int64_t requested) {
  pageCut c;
  c.pages = std::max<int64_t>(1, (n + kPhotosPerPage - 1) / kPhotosPerPage);
  c.page = std::clamp<int64_t>(requested, 1, c.pages);
  c.from = std::min(n, (c.page - 1) * kPhotosPerPage);
  c.to = std::min(n, c.page * kPhotosPerPage);
  return c;
}

// Each crumb carries its name and the path up to it: "2025/03" gives {2025, "2025"} and {03,
// "2025/03"}. The root (empty dir) has no crumbs.
List crumbsFor(std::string_view dir) {
  List out;
  if (dir.empty()) return out;
  std::string rel;
  for (const std::string& part : base::Split(dir, "/")) {
    if (!rel.empty()) rel += "/";
    rel += part;
    out.push_back(Value(Map{{"Name", Value(part)}, {"Rel", Value(rel)}}));
  }
  return out;
}

namespace {

// A day number of the local calendar date; items of one local day get the same number.
int64_t localDay(const base::Time& t) {
  base::Time::Civil c = t.Local().Date();
  return base::DaysFromCivil(c.year, c.month, c.day);
}

// Midnight of a local calendar day.
base::Time midnight(const base::Time& t) {
  base::Time l = t.Local();
  base::Time::Civil c = l.Date();
  // Subtracts the seconds already elapsed in the local day from the instant: 14:05:30 local steps
  // back 50730 seconds to 00:00:00.
  int64_t secs = c.hour * 3600 + c.minute * 60 + c.second;
  base::Time m = base::Time::Unix(l.Unix() - secs).Local();
  return m;
}

Value dirValue(const gallery::Dir& d) {
  return Value(Map{{"Rel", Value(d.rel)},
                   {"Name", Value(d.name)},
                   {"Count", Value(d.count)},
                   {"Cover", Value(d.cover)}});
}

// Converts each item with itemValue, keeping the input order.
Value itemsValue(std::span<const gallery::Item> items) {
  List l;
  l.reserve(items.size());
  for (const auto& it : items)
    l.push_back(itemValue(it));
  return Value(std::move(l));
}

// Serves the regular file at path (links already resolved) with ranges and
// conditional requests. False, with nothing written, when it cannot be served.
bool serveRegularFile(httpserver::ResponseWriter& w, const httpserver::Request& r,
                      const std::string& path, std::string_view type) {
  // O_NOFOLLOW refuses a path whose last part is a link, and O_NONBLOCK keeps the open from
  // waiting on a special file. The fstat check then turns away anything that is not a regular file
  // before any header is written.
  auto fd = base::OpenFile(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return false;
  struct stat st;
  if (base::sys::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  httpserver::FileReaderAt content(fd->get());
  // An explicit type wins; otherwise the type is guessed from the file name, and when neither
  // gives one, no Content-Type is set here.
  if (!type.empty()) {
    w.header().Set("Content-Type", std::string(type));
  } else if (auto known = media::MIME(base::BaseName(path))) {
    w.header().Set("Content-Type", std::string(*known));
  }
  // ServeContent gets the modification time in nanoseconds and the size, which it uses for
  // conditional requests and ranges.
  httpserver::ServeContent(w, r, base::Time::Unix(0, base::sys::MtimeNs(st)), st.st_size, content);
  return true;
}

// A leading '+' is dropped; empty or unparsable text gives 0, which paginate turns into page 1.
int64_t pageParam(std::string_view text) {
  int64_t v = 0;
  if (text.starts_with('+')) text.remove_prefix(1);
  return base::ParseInt64(text, v) ? v : 0;
}

// The same escaping as queryEscape in pages.cpp: unreserved bytes kept, space as '+', the rest as
// %XX.
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += base::Sprintf("%%%02X", static_cast<unsigned>(c));
    }
  }
  return out;
}

}  // namespace

// Only consecutive items of the same local day share a group, so the input must already be ordered
// by date; a day that comes back later starts a new group. Each group's Day is that day's local
// midnight.
List dayGroups(std::span<const gallery::Item> items) {
  List groups;
  int64_t day = 0;
  Value dayTime;
  List cur;
  auto flush = [&] {
    if (!cur.empty())
      groups.push_back(Value(Map{{"Day", dayTime}, {"Items", Value(std::move(cur))}}));
    // cur is reset after being moved from, so the next group starts empty.
    cur = {};
  };
  for (const auto& it : items) {
    int64_t d = localDay(it.date);
    if (cur.empty() || d != day) {
      flush();
      day = d;
      dayTime = Value(midnight(it.date));
    }
    cur.push_back(itemValue(it));
  }
  flush();
  return groups;
}

base::Result<std::shared_ptr<gallery::Library>> settingsServer::library(const sessionPtr& sess,
                                                                        ctlStatus& st) {
  // st is filled before the checks, so the caller has the profile name even when a later check
  // fails.
  auto s = ctlFor(sess)->Status();
  if (!s) return std::unexpected(s.error());
  st = *s;
  if (st.NoProfile || st.Dest.empty())
    return std::unexpected(i18n::New("pas encore de dossier des photos"));
  if (!st.DestOK)
    return std::unexpected(base::Errorf("dossier des photos indisponible : %s", st.DestProblem));
  // An empty profile ID uses "principal" as the thumbnail cache's folder name.
  std::string id = st.ProfileID.empty() ? std::string("principal") : st.ProfileID;
  return photos->get(ingest::PhotosRoot(st.Dest), thumbCache(id));
}

void settingsServer::servePhotos(httpserver::ResponseWriter& w, httpserver::Request& r,
                                 const sessionPtr& sess,
                                 const std::vector<std::pair<std::string, std::string>>* form) {
  ctlStatus st;
  auto lib = library(sess, st);
  Map view;
  i18n::Lang lang = langOf(sess);
  bool owned;
  {
    // The session's fields are read under mu; owned is kept for the Local flag and the open route
    // below.
    std::lock_guard lock(mu);
    view["Base"] = sess->base.empty() ? std::string("/") : sess->base;
    view["CSRF"] = sess->csrf;
    owned = sess->owner != nullptr;
  }
  view["Lang"] = lang;
  view["Status"] = Value(Map{{"ProfileName", Value(st.ProfileName)}});
  // Opening a file on this computer is offered only when an opener exists and the session has no
  // owner.
  view["Local"] = openLocal != nullptr && !owned;
  // Defaults that let the page render even when the library or listing fails.
  view["Total"] = 0;
  view["PageNum"] = 1;
  view["Pages"] = 1;
  // Without a library the folder page is shown with the error text and no items.
  if (!lib) {
    view["Page"] = "browse";
    view["Err"] = lib.error().text();
    return renderPhotos(w, std::move(view));
  }
  int64_t page = pageParam(r.QueryValue("page"));
  const std::string& path = r.path;

  // nav answers with JSON for in-page navigation, while view renders the whole page; autoplay is
  // honoured only on view with auto=1.
  if (path == "/photos/nav" || path == "/photos/view") {
    bool nav = path == "/photos/nav";
    gallery::Item item;
    if (!photoViewer(view, **lib, r.QueryValue("f"), r.QueryValue("from"),
                     !nav && r.QueryValue("auto") == "1", &item))
      return httpserver::NotFound(w);
    if (!nav) return renderPhotos(w, std::move(view));
    base::Json j = base::Json::object();
    j["path"] = item.rel;
    j["name"] = item.name;
    j["date"] = dateText(lang, item.date);
    j["video"] = item.video;
    j["playable"] = view["Playable"].boolean();
    j["display"] = item.display;
    j["thumb"] = item.thumb;
    j["prev"] = view["Prev"].str();
    j["next"] = view["Next"].str();
    j["pos"] = view["Pos"].int_value();
    j["total"] = view["Total"].int_value();
    j["from"] = view["From"].str();
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(base::DumpJSON(j) + "\n");
    return;
  }
  if (path == "/photos/file") {
    auto real = (*lib)->Resolve(r.QueryValue("f"));
    // The caching headers are set before the attempt, so on failure they are replaced by no-store
    // before the 404.
    w.header().Set("Cache-Control", "private, max-age=86400");
    w.header().Set("Content-Disposition", "inline");
    if (!real || !serveRegularFile(w, r, *real, "")) {
      w.header().Set("Cache-Control", "no-store");
      w.header().Del("Content-Disposition");
      return httpserver::NotFound(w);
    }
    return;
  }
  if (path == "/photos/thumb") {
    // Only 1600 and 400 pixels exist; any other s value gets 400.
    int px = r.QueryValue("s") == "1600" ? 1600 : 400;
    auto thumb = (*lib)->Thumb(r.ctx, r.QueryValue("f"), px);
    if (!thumb) return httpserver::NotFound(w);
    w.header().Set("Cache-Control", "private, max-age=86400");
    if (!serveRegularFile(w, r, *thumb, "image/jpeg")) {
      w.header().Set("Cache-Control", "no-store");
      return httpserver::NotFound(w);
    }
    return;
  }
  if (path == "/photos/open") {
    // Only a POST with a form, from a session without an owner, on a computer with an opener;
    // anything else is answered as not found.
    if (r.method != "POST" || !form || !openLocal || owned) return httpserver::NotFound(w);
    std::string f = formValue(*form, "f"), from = formValue(*form, "from");
    auto real = (*lib)->Resolve(f);
    // A failed Resolve goes through the same failure message as a failed open.
    base::Result<void> opened =
        real ? openLocal(*real) : base::Result<void>(std::unexpected(real.error()));
    if (!opened) {
      const base::Arg args[] = {base::Arg(opened.error())};
      setFlash(sess, false, tr(sess, "Ouverture impossible : %v", args));
    }
    // Returns to the viewer of the same item, escaping both values for the query.
    return redirect(w, r, sess, "/photos/view?f=" + queryEscape(f) + "&from=" + queryEscape(from));
  }
  if (path == "/photos/timeline") {
    view["Page"] = "timeline";
    auto all = (*lib)->Timeline();
    std::span<const gallery::Item> items;
    // A timeline error leaves items empty, which gives one empty page carrying the error.
    if (!all) {
      view["Err"] = all.error().text();
    } else {
      items = **all;
    }
    auto cut = paginate(static_cast<int64_t>(items.size()), page);
    // paginate keeps from and to within the item count, so the subspan stays in bounds.
    auto part = items.subspan(cut.from, cut.to - cut.from);
    view["Items"] = itemsValue(part);
    view["Groups"] = Value(dayGroups(part));
    view["PageNum"] = cut.page;
    view["Pages"] = cut.pages;
    view["Total"] = static_cast<int64_t>(items.size());
    return renderPhotos(w, std::move(view));
  }
  // The folder view.
  std::string dir = r.QueryValue("d");
  auto listing = (*lib)->List(dir);
  gallery::Listing l;
  if (!listing) {
    // A folder that does not exist is a 404; any other listing error shows on the page.
    if (base::Is(listing.error(), gallery::ErrPhotoNotFound())) return httpserver::NotFound(w);
    view["Err"] = listing.error().text();
  } else {
    l = std::move(*listing);
  }
  view["Page"] = "browse";
  view["Dir"] = dir;
  view["Crumbs"] = Value(crumbsFor(dir));
  List dirs;
  for (const auto& d : l.dirs)
    dirs.push_back(dirValue(d));
  view["Dirs"] = Value(std::move(dirs));
  auto cut = paginate(static_cast<int64_t>(l.items.size()), page);
  view["Items"] = itemsValue(std::span(l.items).subspan(cut.from, cut.to - cut.from));
  view["PageNum"] = cut.page;
  view["Pages"] = cut.pages;
  view["Total"] = static_cast<int64_t>(l.items.size());
  renderPhotos(w, std::move(view));
}

// Returns false when f does not resolve, when its list cannot be read, or when f is not in that
// list. An origin of "t" uses the timeline; any other value uses the folder that holds f.
bool settingsServer::photoViewer(htmltemplate::Map& view, gallery::Library& lib,
                                 const std::string& f, const std::string& from, bool autoPlay,
                                 gallery::Item* shown) {
  if (!lib.Resolve(f)) return false;
  gallery::ItemList all;
  gallery::Listing listing;
  std::span<const gallery::Item> list;
  std::string parent = gallery::Parent(f);
  if (from == "t") {
    auto t = lib.Timeline();
    if (!t) return false;
    // all and listing own the items for as long as the list span points into them.
    all = *t;
    list = *all;
    view["From"] = "t";
  } else {
    auto ls = lib.List(parent);
    if (!ls) return false;
    listing = std::move(*ls);
    list = listing.items;
    view["From"] = "d:" + parent;
  }
  view["Page"] = "view";
  view["Auto"] = autoPlay;
  view["Total"] = static_cast<int64_t>(list.size());
  size_t i = 0;
  while (i < list.size() && list[i].rel != f)
    ++i;
  if (i == list.size()) return false;
  const gallery::Item& it = list[i];
  view["Item"] = itemValue(it);
  view["Pos"] = static_cast<int64_t>(i + 1);
  // Prev stops at the first item, while Next wraps to the first item after the last one when there
  // are at least two. With three items and f third: Pos 3, Prev is the second, Next the first. A
  // single item has neither.
  view["Prev"] = i > 0 ? list[i - 1].rel : std::string();
  view["Next"] = i + 1 < list.size() ? list[i + 1].rel
                 : list.size() >= 2  ? list[0].rel
                                     : std::string();
  view["Playable"] = it.video && gallery::Playable(it.mime);
  view["Dir"] = parent;
  if (shown) *shown = it;
  return true;
}

void settingsServer::renderPhotos(httpserver::ResponseWriter& w, htmltemplate::Map view) {
  // photosPage takes precedence over the built-in page.
  const htmltemplate::Set* set = photosPage ? &*photosPage : pageSet(kPhotosPage);
  if (!set) return httpserver::NotFound(w);
  i18n::Lang lang = i18n::Parse(view["Lang"].str());
  std::string out;
  // The page is written into a string first, so a template error gives a 500 instead of half a
  // page.
  if (auto e = execLang(*set, out, Value(std::move(view)), lang); !e) {
    log.Warn("page photos", {{"erreur", e.error()}});
    httpserver::Error(w, i18n::T(lang, "erreur interne"), 500);
    return;
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  (void)w.Write(out);
}

}  // namespace agent
