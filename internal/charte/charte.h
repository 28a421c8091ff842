// The shared look of every page: the style sheet, the web font "Exo" (SIL Open Font
// License, OFL.txt beside this file) and the maker's logo, built into the program and
// served under "/static/".
#pragma once

#include <string_view>

#include "httpserver/response.h"

namespace charte {

struct File {
  std::string_view path;          // "/static/charte.css"
  std::string_view contentType;   // "text/css; charset=utf-8"
  std::string_view cacheControl;  // "no-cache"
  std::string_view data;
};

// The style sheet, the font and the logo, in that order.
std::span<const File> Files();

// When path is exactly one of the files: sets its Content-Type and Cache-Control,
// writes it with status 200 and returns true. Otherwise writes nothing.
bool Serve(httpserver::ResponseWriter& w, std::string_view path);

}  // namespace charte
