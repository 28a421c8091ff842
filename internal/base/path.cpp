/*
 * Slash-separated path helpers built around CleanPath: JoinPath, DirName, AbsPath, RelPath and
 * IsLocalPath all pass their inputs or results through it. CleanPath rewrites a path in one
 * left-to-right pass into a fresh string, backing up over the last written part at each "..".
 * IsAbsPath and AbsPath depend on the platform, while the others treat only '/' as a separator.
 */
#include "base/path.h"

#ifdef _WIN32
#include "base/win.h"
#else
#include <unistd.h>
#endif

#include <cctype>
#include <vector>

#include "base/format.h"

namespace base {

namespace {
// Whether CleanPath would give p back as it is: no empty, "." or ".." part and no
// trailing slash (the root aside). Most paths are, and are then copied in one go.
bool AlreadyClean(std::string_view p) {
  // The root alone is clean; any other path ending in '/' has an empty last part and fails, and so
  // does a double slash.
  if (p == "/") return true;
  size_t start = p.starts_with('/') ? 1 : 0;
  while (true) {
    const size_t end = p.find('/', start);
    const std::string_view part = p.substr(start, end == p.npos ? p.npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == p.npos) return true;
    start = end + 1;
  }
}
}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  if (AlreadyClean(p)) return std::string(p);
  bool rooted = p[0] == '/';
  size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      // dotdot marks how much of out cannot be undone: the root slash, or the leading ".." parts
      // of a relative path. Above that mark the last part is removed, so a/b/.. becomes a. At the
      // mark, a rooted path drops the ".." (/.. is /), and a relative one keeps it: ../x/../..
      // gives ../..
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/')
          --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator goes before each part except the first, which in a rooted path follows the
      // root slash directly.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && p[r] != '/'; ++r)
        out += p[r];
    }
  }
  // A relative path that cancels out completely, such as a/.., becomes ".".
  if (out.empty()) return ".";
  return out;
}

namespace {
std::string JoinList(std::initializer_list<std::string_view> parts) {
  std::string s;
  bool any = false;
  for (auto part : parts) {
    // Empty parts are dropped, so JoinPath("", "x") is "x", and all-empty input gives "" rather
    // than ".".
    if (part.empty()) continue;
    if (any) s += '/';
    s.append(part);
    any = true;
  }
  if (!any) return "";
  return CleanPath(s);
}
}  // namespace

std::string JoinPath(std::string_view a, std::string_view b) {
  return JoinList({a, b});
}
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) {
  return JoinList({a, b, c});
}
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c,
                     std::string_view d) {
  return JoinList({a, b, c, d});
}

std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  // Trailing slashes are stripped first, so a/b/ gives b and a path made only of slashes gives /.
  while (p.size() > 0 && p.back() == '/')
    p.remove_suffix(1);
  size_t i = p.rfind('/');
  if (i != std::string_view::npos) p = p.substr(i + 1);
  if (p.empty()) return "/";
  return std::string(p);
}

std::string DirName(std::string_view p) {
  size_t i = p.rfind('/');
  // Keeping the trailing slash in the slice lets CleanPath strip it while still turning a bare /
  // into the root, so /x gives /. With no slash the slice is empty, which cleans to ".".
  std::string_view dir = i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1);
  return CleanPath(dir);
}

std::string_view Ext(std::string_view p) {
  // The scan stops at the last slash, so a dot in a directory name, as in a.b/c, gives no
  // extension; the result includes the dot.
  for (size_t i = p.size(); i > 0 && p[i - 1] != '/'; --i) {
    if (p[i - 1] == '.') return p.substr(i - 1);
  }
  return {};
}

bool IsAbsPath(std::string_view p) {
#ifdef _WIN32
  // Rooted ("/x", "\\server\share") or with a drive ("C:/x", "C:\\x").
  if (!p.empty() && (p[0] == '/' || p[0] == '\\')) return true;
  return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
         (p[2] == '/' || p[2] == '\\');
#else
  return !p.empty() && p[0] == '/';
#endif
}

Result<std::string> AbsPath(std::string_view p) {
  if (IsAbsPath(p)) return CleanPath(p);
#ifdef _WIN32
  wchar_t buf[32768];
  DWORD n = GetCurrentDirectoryW(32768, buf);
  // A zero count means failure, and a count at or past the buffer size means the directory did not
  // fit.
  if (n == 0 || n >= 32768) return Fail(PathError("getwd", ".", ErrnoFromWin(GetLastError())));
  return JoinPath(PathFromWide(std::wstring_view(buf, n)), p);
#else
  char buf[4096];
  if (!getcwd(buf, sizeof buf)) return Fail(PathError("getwd", ".", errno));
  return JoinPath(buf, p);
#endif
}

Result<std::string> RelPath(std::string_view basepath, std::string_view targpath) {
  std::string base = CleanPath(basepath);
  std::string targ = CleanPath(targpath);
  if (targ == base) return std::string(".");
  // With an empty base, the part loop stops at once and the whole cleaned target is returned, so a
  // base of "." with target a/b gives a/b.
  if (base == ".") base.clear();
  bool baseSlashed = !base.empty() && base[0] == '/';
  bool targSlashed = !targ.empty() && targ[0] == '/';
  // A rooted path cannot be made relative to an unrooted one, nor the reverse.
  if (baseSlashed != targSlashed) {
    return Fail(Errorf("Rel: can't make %s relative to %s", targpath, basepath));
  }
  size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != '/')
      ++bi;
    while (ti < tl && targ[ti] != '/')
      ++ti;
    // Parts are compared pairwise up to the first mismatch; b0 and t0 then mark where the
    // remaining base and target begin.
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;  // both exhausted (cannot happen: equal handled)
  }
  // If the leftover base starts with "..", the number of parts to climb out of is unknown, so the
  // call fails.
  if (base.compare(b0, bi - b0, "..") == 0) {
    return Fail(Errorf("Rel: can't make %s relative to %s", targpath, basepath));
  }
  // One ".." is written per remaining base part. For base a/b/c and target a/x, the leftover base
  // b/c has one slash, which gives ../.., and then x is added for ../../x.
  if (b0 != bl) {
    size_t seps = 0;
    for (size_t i = b0; i < bl; ++i)
      seps += base[i] == '/';
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i)
      out += "/..";
    if (t0 != tl) out += "/" + targ.substr(t0);
    return out;
  }
  return targ.substr(t0);
}

bool IsLocalPath(std::string_view p) {
  // Cleaning before the check means a/../../b is refused while a/../b is accepted; empty and
  // absolute paths are refused outright.
  if (p.empty() || IsAbsPath(p)) return false;
  std::string c = CleanPath(p);
  if (c == ".." || c.starts_with("../")) return false;
  return true;
}

}  // namespace base
