// Pattern parsing, precedence and matching for Router.
#include "httpserver/router.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "i18n/i18n.h"

namespace httpserver {

namespace {

// A literal segment holds its decoded text, so it compares directly with decoded request segments.
// "{$}" becomes the literal "/" that FirstSegment yields for a trailing slash. A trailing "/" in a
// pattern becomes an unnamed multi wildcard with s empty.
struct Segment {
  std::string s;  // literal text, "/" for "{$}", or the wildcard name
  bool wild = false;
  bool multi = false;
};

struct Pattern {
  std::string text;
  std::string method;  // "" for every method
  std::vector<Segment> segs;
  // Shared, so that a request takes its own reference out of the lock without copying
  // the handler.
  std::shared_ptr<const Handler> handler;
};

// Relates the sets of requests that two patterns match. kOverlaps means the sets share some
// requests while neither contains the other.
enum class Rel { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

Rel Inverse(Rel r) {
  if (r == Rel::kMoreGeneral) return Rel::kMoreSpecific;
  if (r == Rel::kMoreSpecific) return Rel::kMoreGeneral;
  return r;
}

// Folds per-segment relations from left to right. kEquivalent is the identity, kDisjoint absorbs
// everything, and opposite directions give kOverlaps. For example, "/a/{x}" against "/{y}/b" is
// more specific at the first segment and more general at the second, so the result is kOverlaps.
Rel Combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::kEquivalent:
      return r2;
    case Rel::kDisjoint:
      return Rel::kDisjoint;
    case Rel::kOverlaps:
      return r2 == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    case Rel::kMoreGeneral:
    case Rel::kMoreSpecific:
      if (r2 == Rel::kEquivalent) return r1;
      if (r2 == Inverse(r1)) return Rel::kOverlaps;
      return r2;
  }
  return Rel::kDisjoint;
}

// Generality ranks multi wildcards first, then one-segment wildcards, then literals. A wildcard
// against the "/" of "{$}" is disjoint.
Rel CompareSegments(const Segment& a, const Segment& b) {
  if (a.multi && b.multi) return Rel::kEquivalent;
  if (a.multi) return Rel::kMoreGeneral;
  if (b.multi) return Rel::kMoreSpecific;
  if (a.wild && b.wild) return Rel::kEquivalent;
  // A one-segment wildcard never matches the trailing slash.
  if (a.wild) return b.s == "/" ? Rel::kDisjoint : Rel::kMoreGeneral;
  if (b.wild) return a.s == "/" ? Rel::kDisjoint : Rel::kMoreSpecific;
  return a.s == b.s ? Rel::kEquivalent : Rel::kDisjoint;
}

bool LastMulti(const Pattern& p) {
  return !p.segs.empty() && p.segs.back().multi;
}

// Paths of different length are disjoint unless the shorter one ends in a multi wildcard, which
// absorbs the extra segments and makes it more general. For example, "/a/" against "/a/b/c" is
// equivalent at "a", more general at multi vs "b", and then the remaining length adds kMoreGeneral
// again, so the result is kMoreGeneral.
Rel ComparePaths(const Pattern& p1, const Pattern& p2) {
  if (p1.segs.size() != p2.segs.size() && !LastMulti(p1) && !LastMulti(p2)) return Rel::kDisjoint;
  Rel rel = Rel::kEquivalent;
  size_t i = 0;
  for (; i < p1.segs.size() && i < p2.segs.size(); ++i) {
    rel = Combine(rel, CompareSegments(p1.segs[i], p2.segs[i]));
    if (rel == Rel::kDisjoint) return rel;
  }
  if (i == p1.segs.size() && i == p2.segs.size()) return rel;
  if (p1.segs.size() < p2.segs.size() && LastMulti(p1)) return Combine(rel, Rel::kMoreGeneral);
  if (p2.segs.size() < p1.segs.size() && LastMulti(p2)) return Combine(rel, Rel::kMoreSpecific);
  return Rel::kDisjoint;
}

// An empty method matches every method. GET is ranked more general than HEAD because Match lets
// GET patterns serve HEAD. Any other pair of different methods is disjoint.
Rel CompareMethods(const Pattern& p1, const Pattern& p2) {
  if (p1.method == p2.method) return Rel::kEquivalent;
  if (p1.method.empty()) return Rel::kMoreGeneral;
  if (p2.method.empty()) return Rel::kMoreSpecific;
  if (p1.method == "GET" && p2.method == "HEAD") return Rel::kMoreGeneral;
  if (p2.method == "GET" && p1.method == "HEAD") return Rel::kMoreSpecific;
  return Rel::kDisjoint;
}

// Letters, underscore and any byte from 0x80 up are allowed anywhere in the name; digits are
// allowed only after the first character, so "1x" is refused.
bool IsWildcardName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; a malformed escape leaves the text as it is.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // On a bad or cut-off escape, the whole input is returned undecoded, even escapes before it
      // that were valid. For example, "a%41%zz" and "%4" both come back as given.
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) return std::string(s);
      out.push_back(static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Go's cleanPath: path.Clean that keeps a trailing slash.
std::string CleanRequestPath(std::string_view p) {
  // A path without a leading slash gets one. The trailing slash is kept unless the result is the
  // root. For example, "/a/b/../c/" becomes "/a/c/" and an empty path becomes "/".
  if (p.empty()) return "/";
  std::string np = p.front() == '/' ? base::CleanPath(p) : base::CleanPath("/" + std::string(p));
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

base::Result<Pattern> ParsePattern(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return base::Fail(i18n::Errorf("httpserver: motif %q invalide : %s", text, why));
  };
  Pattern p;
  p.text = std::string(text);
  std::string_view rest = text;
  size_t sp = rest.find_first_of(" \t");
  if (sp != std::string_view::npos) {
    p.method = std::string(rest.substr(0, sp));
    rest = rest.substr(sp);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
      rest.remove_prefix(1);
    if (!IsToken(p.method)) return bad("méthode invalide");
  }
  if (rest.empty() || rest.front() != '/') return bad("le chemin doit commencer par « / »");
  // A path that differs from its cleaned form could never match, because Serve redirects such
  // requests to the clean path before matching. Patterns without a method and CONNECT patterns
  // skip this check.
  if (!p.method.empty() && p.method != "CONNECT" && std::string(rest) != CleanRequestPath(rest)) {
    return bad("chemin non canonique");
  }
  std::set<std::string, std::less<>> names;
  // Each pass consumes one "/" and the segment after it. A "/" left at the very end becomes the
  // unnamed multi segment, so "/tree/" matches everything below "/tree/". Wildcard names must be
  // unique within a pattern because each one becomes a path value key.
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the '/'
    if (rest.empty()) {
      p.segs.push_back({"", true, true});
      break;
    }
    size_t i = rest.find('/');
    if (i == std::string_view::npos) i = rest.size();
    std::string_view seg = rest.substr(0, i);
    rest = rest.substr(i);
    size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      p.segs.push_back({Unescape(seg), false, false});
      continue;
    }
    // This refuses text before the brace, as in "x{id}", and text after the closing brace, as in
    // "{id}x".
    if (brace != 0) return bad("segment joker mal formé");
    if (seg.back() != '}') return bad("segment joker mal formé");
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return bad("{$} avant la fin");
      p.segs.push_back({"/", false, false});
      break;
    }
    bool multi = name.ends_with("...");
    if (multi) name.remove_suffix(3);
    if (multi && !rest.empty()) return bad("{...} avant la fin");
    if (!IsWildcardName(name)) return bad("nom de joker invalide");
    if (!names.emplace(name).second) return bad("nom de joker répété");
    p.segs.push_back({std::string(name), true, multi});
  }
  return p;
}

// Go's firstSegment: "/" stands for a trailing slash. The segment is a view of path
// unless it holds an escape, when it is decoded into scratch.
std::string_view FirstSegment(std::string_view path, std::string& scratch, std::string_view& rest) {
  if (path == "/") {
    rest = {};
    return "/";
  }
  path.remove_prefix(1);
  size_t i = path.find('/');
  if (i == std::string_view::npos) i = path.size();
  rest = path.substr(i);
  std::string_view seg = path.substr(0, i);
  if (seg.find('%') == std::string_view::npos) return seg;
  scratch = Unescape(seg);
  return scratch;
}

// Matches an escaped, clean path; fills the wildcard values.
bool MatchPath(const Pattern& p, std::string_view path,
               std::vector<std::pair<std::string, std::string>>* values) {
  size_t idx = 0;
  std::string scratch;
  while (true) {
    if (path.empty()) return idx == p.segs.size();
    if (idx == p.segs.size()) return false;
    const Segment& s = p.segs[idx];
    if (s.multi) {
      if (values && !s.s.empty()) values->emplace_back(s.s, Unescape(path.substr(1)));
      return true;
    }
    std::string_view rest;
    const std::string_view seg = FirstSegment(path, scratch, rest);
    if (s.wild) {
      if (seg == "/") return false;
      if (values) values->emplace_back(s.s, std::string(seg));
    } else if (s.s != seg) {
      return false;
    }
    path = rest;
    ++idx;
  }
}

// Whether path fills the pattern exactly (no rest left to a trailing "/").
bool ExactMatch(const Pattern* p, std::string_view path) {
  if (!p) return false;
  if (!LastMulti(*p)) return true;
  if (!path.empty() && path.back() != '/') return false;
  return p->segs.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

// Handle takes mu exclusively to append, and Serve holds it shared while matching; patterns must
// not be read without it.
struct Router::Impl {
  mutable std::shared_mutex mu;
  std::vector<Pattern> patterns;

  // The most specific pattern of one method class that matches path.
  const Pattern* Best(std::string_view method, std::string_view path) const {
    const Pattern* best = nullptr;
    for (const Pattern& p : patterns) {
      if (p.method != method || !MatchPath(p, path, nullptr)) continue;
      if (!best || ComparePaths(p, *best) == Rel::kMoreSpecific) best = &p;
    }
    return best;
  }

  // The lookup order is the exact method, then GET for a HEAD request, then the method-free
  // patterns. A HEAD pattern therefore beats a GET pattern on the same path.
  const Pattern* Match(std::string_view method, std::string_view path) const {
    if (!method.empty()) {
      if (const Pattern* p = Best(method, path)) return p;
      if (method == "HEAD") {
        if (const Pattern* p = Best("GET", path)) return p;
      }
    }
    return Best("", path);
  }

  // Collects methods from patterns that match the path or the path with an added slash. std::set
  // sorts and deduplicates them, so the Allow header reads "GET, HEAD, POST". Method-free patterns
  // are skipped, because any match among them would already have been served.
  std::vector<std::string> AllowedMethods(std::string_view path) const {
    std::set<std::string> ms;
    auto collect = [&](std::string_view pth) {
      for (const Pattern& p : patterns) {
        if (!p.method.empty() && MatchPath(p, pth, nullptr)) ms.insert(p.method);
      }
    };
    collect(path);
    if (!path.ends_with("/")) collect(std::string(path) + "/");
    if (ms.contains("GET")) ms.insert("HEAD");
    return {ms.begin(), ms.end()};
  }
};

Router::Router() : impl_(std::make_shared<Impl>()) {}

// The conflict check combines the method and path relations. For example, registering "/a/b"
// against "GET /a/{id}" gives a more general method and a more specific path, which combine to
// kOverlaps and are refused. The handler is wrapped before taking the lock.
base::Result<void> Router::Handle(std::string_view pattern, Handler h) {
  QB_ASSIGN_OR_RETURN(Pattern p, ParsePattern(pattern));
  if (!h) return base::Fail(i18n::Errorf("httpserver: motif %q sans gestionnaire", pattern));
  p.handler = std::make_shared<const Handler>(std::move(h));
  std::unique_lock lock(impl_->mu);
  for (const Pattern& q : impl_->patterns) {
    Rel m = CompareMethods(p, q);
    Rel rel = m == Rel::kDisjoint ? Rel::kDisjoint : Combine(m, ComparePaths(p, q));
    if (rel == Rel::kEquivalent || rel == Rel::kOverlaps) {
      return base::Fail(
          i18n::Errorf("httpserver: le motif %q entre en conflit avec %q", pattern, q.text));
    }
  }
  impl_->patterns.push_back(std::move(p));
  return {};
}

// The path is cleaned before matching, except for CONNECT, but segments stay escaped, so "%2F"
// remains inside its segment. The lock is released before any reply is written, because writing
// can block and would stall Handle meanwhile.
void Router::Serve(ResponseWriter& w, Request& r) const {
  const std::string_view escaped = r.raw_path.empty() ? "/" : std::string_view(r.raw_path);
  const Pattern* p = nullptr;
  std::shared_ptr<const Handler> handler;
  std::vector<std::pair<std::string, std::string>> values;
  {
    std::shared_lock lock(impl_->mu);
    std::string path = r.method == "CONNECT" ? std::string(escaped) : CleanRequestPath(escaped);
    p = impl_->Match(r.method, path);
    if (r.method != "CONNECT") {
      // The slash redirect is tried first and builds its Location from the cleaned path, so
      // "/tree" goes to "/tree/" in one hop even if the path was also unclean. The query is
      // carried over.
      if (!ExactMatch(p, path) && !path.ends_with("/")) {
        std::string slashed = path + "/";
        if (ExactMatch(impl_->Match(r.method, slashed), slashed)) {
          std::string loc = CleanRequestPath(escaped) + "/";
          if (!r.raw_query.empty()) loc += "?" + r.raw_query;
          lock.unlock();
          Redirect(w, r, loc, 301);
          return;
        }
      }
      // This catches unclean paths such as "/v1//info" or "/v1/items/../info", which clean to
      // "/v1/info".
      if (path != escaped) {
        std::string loc = path;
        if (!r.raw_query.empty()) loc += "?" + r.raw_query;
        lock.unlock();
        Redirect(w, r, loc, 301);
        return;
      }
    }
    // Answers 405 with Allow when only patterns of other methods match, and 404 otherwise.
    if (!p) {
      std::vector<std::string> allowed = impl_->AllowedMethods(path);
      lock.unlock();
      if (!allowed.empty()) {
        w.header().Set("Allow", base::JoinStrings(allowed, ", "));
        Error(w, StatusText(405), 405);
      } else {
        NotFound(w);
      }
      return;
    }
    // Matching runs again, only for the winner, to collect its values. p points into patterns and
    // is used only while the lock is held. The handler is copied out as a shared pointer, so it
    // outlives a later Handle that reallocates the vector.
    MatchPath(*p, path, &values);
    handler = p->handler;
  }
  for (auto& [k, v] : values)
    r.SetPathValue(std::move(k), std::move(v));
  (*handler)(w, r);
}

// Each call wraps the shared table in a temporary Router, so routes added later through the
// original router are seen.
Handler Router::AsHandler() const {
  return [impl = impl_](ResponseWriter& w, Request& r) {
    Router router;
    router.impl_ = impl;
    router.Serve(w, r);
  };
}

}  // namespace httpserver
