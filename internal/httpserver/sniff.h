// The MIME type of content from its first bytes, for files whose name says nothing:
// the sniffing rules of Go's http.DetectContentType (the WHATWG patterns it knows).
#pragma once

#include <cstddef>
#include <string_view>

namespace httpserver {

// The most bytes the rules look at; give at least these when the content has them.
inline constexpr size_t kSniffLen = 512;

// "text/html; charset=utf-8", "image/png", ... or "application/octet-stream" when no
// rule matches. Only the first kSniffLen bytes of data count.
std::string_view DetectContentType(std::string_view data);

}  // namespace httpserver
