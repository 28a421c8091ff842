// Method-and-path routing with the rules of Go's ServeMux (1.22 patterns).
//
// A pattern is "[METHOD ]/path": segments are literals, "{name}" (one segment),
// "{name...}" (the rest of the path, last only) or "{$}" (the path ends with "/"
// here); a pattern ending in "/" matches every path below it. The most specific
// pattern wins (a literal segment beats "{id}", a method beats none); two patterns
// that could match the same request with neither more specific are refused. GET also
// serves HEAD. A path that matches only under other methods answers 405 with "Allow";
// no match answers Go's "404 page not found". Unclean paths ("/a//b", "/a/../b") and
// "/tree" when only "/tree/" is registered are redirected with 301.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "httpserver/request.h"
#include "httpserver/response.h"

namespace httpserver {

class Router {
 public:
  Router();

  // Registers h; fails for a malformed pattern or one that conflicts with a pattern
  // already registered.
  base::Result<void> Handle(std::string_view pattern, Handler h);

  // Routes one request: sets its path values and calls the matching handler.
  void Serve(ResponseWriter& w, Request& r) const;
  // The router as a handler (it shares the route table, so later Handle calls show).
  Handler AsHandler() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace httpserver
