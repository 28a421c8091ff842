/*
 * Serves three fixed files whose bytes are compiled into the program, each found by name in the
 * embedded table. Files builds its list once, on the first call; Serve walks it for an exact path
 * match and sets the headers and status before writing the body.
 */
#include "charte/charte.h"

#include <array>
#include <string>

#include "embed_charte.h"

namespace charte {
namespace {

std::string_view embedded(std::string_view name) {
  // A name missing from the embedded table gives an empty view, and that file is then served with
  // a length of 0.
  for (const auto& f : charte_files::Files())
    if (f.name == name) return f.data;
  return {};
}

}  // namespace

std::span<const File> Files() {
  static const std::array<File, 3> files = {{
      {"/static/charte.css", "text/css; charset=utf-8", "no-cache", embedded("charte.css")},
      {"/static/exo.woff2", "font/woff2", "private, max-age=86400", embedded("exo.woff2")},
      {"/static/brightmoor-logo.png", "image/png", "private, max-age=86400",
       embedded("brightmoor-logo.png")},
  }};
  return files;
}

bool Serve(httpserver::ResponseWriter& w, std::string_view path) {
  for (const auto& f : Files()) {
    if (f.path != path) continue;
    w.header().Set("Content-Type", std::string(f.contentType));
    w.header().Set("Cache-Control", std::string(f.cacheControl));
    w.header().Set("Content-Length", std::to_string(f.data.size()));
    w.WriteHeader(200);
    (void)w.Write(f.data);
    return true;
  }
  return false;
}

}  // namespace charte
