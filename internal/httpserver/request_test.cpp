/*
 * Checks the request-side pieces that handlers rely on: header key canonicalization and
 * multi-value lookup, how Request::Make splits a target into raw and decoded path, query and host,
 * the parsed query list, path values set by routing, and the 64 KiB limit of ReadJSONBody. Every
 * request is built with Make, which parses the target as the server does, so a failed Make is
 * itself the expected result for a bad target.
 */
#include "httpserver/request.h"

#include <gtest/gtest.h>

#include "httpserver/headers.h"
#include "httpserver/json_body.h"

namespace httpserver {
namespace {

// CanonicalHeaderKey capitalizes the first letter and each letter after a hyphen, and lowercases
// the rest; a key with a space comes back unchanged. Add keeps every value in order under one
// canonical key, Get returns the first value, and Set replaces them all.
TEST(HeadersTest, CanonicalKeysAndLookup) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("UPLOAD-OFFSET"), "Upload-Offset");
  EXPECT_EQ(CanonicalHeaderKey("x-quillbrook-user"), "X-Quillbrook-User");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
  Headers h;
  h.Add("accept-language", "fr");
  h.Add("Accept-Language", "de");
  EXPECT_EQ(h.Get("ACCEPT-LANGUAGE"), "fr");
  EXPECT_EQ(h.Values("accept-language"), (std::vector<std::string>{"fr", "de"}));
  h.Set("Accept-language", "it");
  EXPECT_EQ(h.Values("Accept-Language"), (std::vector<std::string>{"it"}));
  EXPECT_EQ(h.fields().front().first, "Accept-Language");
  h.Del("accept-LANGUAGE");
  EXPECT_FALSE(h.Has("Accept-Language"));
  EXPECT_EQ(h.Get("Accept-Language"), "");
}

// raw_path keeps escapes, and gains them for raw non-ASCII bytes as in "/été", while path decodes
// them, so "/a%2Fb/c" differs between the two. An absolute URL supplies host from its authority.
TEST(RequestTest, Targets) {
  struct Case {
    const char* target;
    bool ok;
    const char* raw_path;
    const char* path;
    const char* query;
    const char* host;
  } cases[] = {
      {"/v1/items/abc/data", true, "/v1/items/abc/data", "/v1/items/abc/data", "", "example.com"},
      {"/v1/gallery/list?d=a%20b&page=2", true, "/v1/gallery/list", "/v1/gallery/list",
       "d=a%20b&page=2", "example.com"},
      {"/a%2Fb/c", true, "/a%2Fb/c", "/a/b/c", "", "example.com"},
      {"/caf%C3%A9", true, "/caf%C3%A9", "/café", "", "example.com"},
      {"/x?f={a}|b", true, "/x", "/x", "f={a}|b", "example.com"},  // sent unescaped
      {"/été", true, "/%C3%A9t%C3%A9", "/été", "", "example.com"},
      {"http://agent.local:47820/v1/info?x=1", true, "/v1/info", "/v1/info", "x=1",
       "agent.local:47820"},
      {"/bad%zz", false},
      {"/ctl\x01", false},
      {"/x?q=ctl\x7f", false},
      {"/x?q=a b", false},
      {"*", false},
      {"", false},
      {"relative/path", false},
  };
  for (const auto& c : cases) {
    auto r = Request::Make("GET", c.target);
    // A rejected case stops here, and its remaining fields are left unset.
    ASSERT_EQ(r.has_value(), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(r->raw_path, c.raw_path) << c.target;
    EXPECT_EQ(r->path, c.path) << c.target;
    EXPECT_EQ(r->raw_query, c.query) << c.target;
    EXPECT_EQ(r->host, c.host) << c.target;
  }
}

// Split on "&", the query gives: empty, d, page=2, empty, page=9, bad, "s;x=1", empty=, f, g and
// empty. The empty pieces, the bad escape and the semicolon pair are dropped, which leaves the six
// counted below, with both page values included.
TEST(RequestTest, QueryValues) {
  auto r = Request::Make(
      "GET", "/g?&d=Vacances+%C3%A9t%C3%A9&page=2&&page=9&bad=%zz&s;x=1&empty=&f&g={x}|y&");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->QueryValue("d"), "Vacances été");
  EXPECT_EQ(r->QueryValue("page"), "2");  // the first value counts
  EXPECT_FALSE(r->HasQuery("bad"));       // a bad escape drops that pair only
  EXPECT_FALSE(r->HasQuery("s"));         // so does a semicolon
  EXPECT_TRUE(r->HasQuery("empty"));
  EXPECT_EQ(r->QueryValue("empty"), "");
  EXPECT_TRUE(r->HasQuery("f"));
  EXPECT_EQ(r->QueryValue("g"), "{x}|y");  // unescaped bytes as some clients send them
  EXPECT_EQ(r->QueryValue("missing"), "");
  EXPECT_EQ(r->Query().size(), 6u);
}

// The second value set for the same name is the one read back.
TEST(RequestTest, PathValues) {
  auto r = Request::Make("GET", "/");
  ASSERT_TRUE(r);
  r->SetPathValue("id", "1");
  r->SetPathValue("id", "2");
  EXPECT_EQ(r->PathValue("id"), "2");
  EXPECT_EQ(r->PathValue("other"), "");
}

// The 65530-x case is 65538 bytes long, so the cut at 65536 ends inside the string. The
// trailing-garbage cases pass because parsing stops after the first value.
TEST(ReadJSONBodyTest, Bounds) {
  std::string big_string(70000, 'a');
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"pair_code":"x"})", true},
      {R"({"a":1}   trailing garbage)", true},  // what follows the value is ignored
      {"", false},
      {"{", false},
      {"not json", false},
      // A value that ends past 64 KiB is cut at 64 KiB and fails as truncated.
      {R"({"a":")" + std::string(65530, 'x') + R"("})", false},
      // A value within 64 KiB followed by more bytes succeeds; the rest is never read.
      {R"({"a":1})" + std::string(70000, ' '), true},
  };
  for (auto& c : cases) {
    auto r = Request::Make("POST", "/", c.body);
    ASSERT_TRUE(r);
    auto j = ReadJSONBody(*r);
    EXPECT_EQ(j.has_value(), c.ok) << c.body.substr(0, 40);
  }
  // The body is 7 + 70000 bytes. After ReadJSONBody has consumed kMaxJSONBody of them, one read
  // returns the remaining 7 + 70000 - kMaxJSONBody bytes, which fit in the 100000-byte buffer.
  auto r = Request::Make("POST", "/", R"({"a":1})" + big_string);
  ASSERT_TRUE(r);
  ASSERT_TRUE(ReadJSONBody(*r));
  // Exactly 64 KiB were taken from the body.
  char rest[100000];
  auto n = r->body().Read(rest);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 7 + big_string.size() - kMaxJSONBody);
}

}  // namespace
}  // namespace httpserver
