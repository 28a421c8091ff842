// The photo pages of the settings server: the folder view, the timeline, the viewer,
// the files and thumbnails of the session's profile.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "gallery/gallery.h"
#include "htmltemplate/value.h"

namespace agent {

// The gallery libraries of one server, one per photos folder, each made when first
// needed and kept with its thumbnail-warming task until the server goes.
class photoLibs {
 public:
  photoLibs();
  ~photoLibs();
  photoLibs(const photoLibs&) = delete;
  photoLibs& operator=(const photoLibs&) = delete;

  std::shared_ptr<gallery::Library> get(const std::string& root, const std::string& cache);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<gallery::Library>> libs_;
  std::vector<std::thread> warmers_;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

// Where the pages keep the thumbnails of a profile: the user's cache folder (the
// temporary folder when there is none), "QuillBrook", "miniatures", the identifier.
std::string thumbCache(std::string_view profileID);

// Pages of 240 items.
inline constexpr int64_t kPhotosPerPage = 240;
struct pageCut {
  int64_t page = 1;   // from 1
  int64_t pages = 1;  // at least 1
  int64_t from = 0, to = 0;
};
pageCut paginate(int64_t n, int64_t requested);

// The breadcrumbs of a folder: {Name, Rel} per path component.
htmltemplate::List crumbsFor(std::string_view dir);

// The day groups of a timeline page: a new group whenever the local calendar day
// changes from one item to the next.
htmltemplate::List dayGroups(std::span<const gallery::Item> items);

}  // namespace agent
