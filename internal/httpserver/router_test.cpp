#include "httpserver/router.h"

#include <gtest/gtest.h>

#include <string>

namespace httpserver {
namespace {

// A handler that answers with its own name and the path values it was given.
Handler Named(std::string name, std::vector<std::string> keys = {}) {
  return [name, keys](ResponseWriter& w, Request& r) {
    std::string out = name;
    for (const auto& k : keys)
      out += " " + k + "=" + r.PathValue(k);
    (void)w.Write(out);
  };
}

Router PhoneTable() {
  Router r;
  EXPECT_TRUE(r.Handle("POST /v1/pair", Named("pair")));
  EXPECT_TRUE(r.Handle("GET /v1/info", Named("info")));
  EXPECT_TRUE(r.Handle("POST /v1/items", Named("announce")));
  EXPECT_TRUE(r.Handle("PUT /v1/items/{id}/data", Named("data", {"id"})));
  EXPECT_TRUE(r.Handle("GET /v1/items/{id}", Named("status", {"id"})));
  EXPECT_TRUE(r.Handle("POST /v1/items/claim", Named("claim")));
  EXPECT_TRUE(r.Handle("POST /v1/items/check", Named("check")));
  EXPECT_TRUE(r.Handle("GET /v1/gallery/file", Named("file")));
  EXPECT_TRUE(r.Handle("GET /static/{file...}", Named("static", {"file"})));
  EXPECT_TRUE(r.Handle("/tree/", Named("tree")));
  EXPECT_TRUE(r.Handle("GET /{$}", Named("home")));
  return r;
}

struct Reply {
  int code;
  std::string body;
  std::string allow;
  std::string location;
};

Reply Do(const Router& router, const char* method, const char* target) {
  auto req = Request::Make(method, target);
  EXPECT_TRUE(req) << target;
  ResponseRecorder rec;
  router.Serve(rec, *req);
  return {rec.code(), rec.body(), rec.headers().Get("Allow"), rec.headers().Get("Location")};
}

TEST(RouterTest, Table) {
  Router r = PhoneTable();
  struct Case {
    const char* method;
    const char* target;
    int code;
    const char* body;  // nullptr: not checked
    const char* allow = "";
  } cases[] = {
      {"POST", "/v1/pair", 200, "pair"},
      {"GET", "/v1/pair", 405, "Method Not Allowed\n", "POST"},
      {"GET", "/v1/info", 200, "info"},
      {"HEAD", "/v1/info", 200, "info"},  // GET serves HEAD
      {"POST", "/v1/info", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"PUT", "/v1/items/abc/data", 200, "data id=abc"},
      {"PUT", "/v1/items/a%2Fb/data", 200, "data id=a/b"},  // an escaped slash stays in the segment
      {"GET", "/v1/items/abc", 200, "status id=abc"},
      {"POST", "/v1/items/claim", 200, "claim"},  // a literal beats {id}
      {"GET", "/v1/items/claim", 200, "status id=claim"},
      {"DELETE", "/v1/items/claim", 405, nullptr, "GET, HEAD, POST"},
      {"POST", "/v1/items/check", 200, "check"},
      {"GET", "/v1/items/abc/data", 405, nullptr, "PUT"},
      {"GET", "/v1/items/abc/other", 404, "404 page not found\n"},
      {"GET", "/v1/items/", 404, "404 page not found\n"},  // {id} never matches an empty segment
      {"GET", "/v1/unknown", 404, "404 page not found\n"},
      {"GET", "/static/css/site.css", 200, "static file=css/site.css"},
      {"GET", "/static/", 200, "static file="},
      {"DELETE", "/tree/a/b", 200, "tree"},  // no method: every method
      {"GET", "/", 200, "home"},
      {"GET", "/x", 404, "404 page not found\n"},  // {$} matches only the root
  };
  for (const auto& c : cases) {
    Reply got = Do(r, c.method, c.target);
    EXPECT_EQ(got.code, c.code) << c.method << " " << c.target;
    if (c.body) {
      EXPECT_EQ(got.body, c.body) << c.method << " " << c.target;
    }
    EXPECT_EQ(got.allow, c.allow) << c.method << " " << c.target;
  }
}

TEST(RouterTest, Redirects) {
  Router r = PhoneTable();
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/tree", "/tree/"},
      {"/tree?x=1", "/tree/?x=1"},
      {"/v1//info", "/v1/info"},
      {"/v1/items/../info?a=b", "/v1/info?a=b"},
      {"/static/./a.css", "/static/a.css"},
  };
  for (const auto& c : cases) {
    Reply got = Do(r, "GET", c.target);
    EXPECT_EQ(got.code, 301) << c.target;
    EXPECT_EQ(got.location, c.location) << c.target;
  }
}

TEST(RouterTest, RefusesBadAndConflictingPatterns) {
  Router r;
  ASSERT_TRUE(r.Handle("GET /a/{id}", Named("a")));
  const char* refused[] = {
      "GET /a/{x}",  // same shape as one already registered
      "/a/{id}x",    // a wildcard must be a whole segment
      "GET /b/{rest...}/c",
      "GET /b/{$}/c",
      "GET /b/{1x}",
      "GET /b/{x}/{x}",
      "GET b",
      "GET /b/../c",  // never matches a cleaned path
      "GET /{x}/b",   // overlaps /a/{id}: neither is more specific
      "/a/b",         // more specific path, less specific method: ambiguous
  };
  for (const char* p : refused)
    EXPECT_FALSE(r.Handle(p, Named("x"))) << p;
  const char* accepted[] = {"GET /a/b", "POST /a/{id}", "GET /a/{id}/{rest...}"};
  for (const char* p : accepted)
    EXPECT_TRUE(r.Handle(p, Named(p))) << p;
  // HEAD /a/b would be ambiguous: the method is more specific, the path less.
  EXPECT_FALSE(r.Handle("HEAD /a/{id}", Named("x")));
  EXPECT_EQ(Do(r, "HEAD", "/a/b").body, "GET /a/b");
  EXPECT_EQ(Do(r, "GET", "/a/1/2/3").body, "GET /a/{id}/{rest...}");

  Router h;
  ASSERT_TRUE(h.Handle("GET /v/{id}", Named("get")));
  ASSERT_TRUE(h.Handle("HEAD /v/{id}", Named("head")));
  EXPECT_EQ(Do(h, "HEAD", "/v/1").body, "head");  // an exact method beats GET
  EXPECT_EQ(Do(h, "GET", "/v/1").body, "get");
}

}  // namespace
}  // namespace httpserver
