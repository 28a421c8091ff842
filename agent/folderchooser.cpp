// The folder chooser's helpers: the roots check, link resolution, listings and the
// creation of one folder.
#include "agent/folderchooser.h"

#include <algorithm>
#include <cstdlib>

#include "agent/host/hostpath.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/sys.h"
#include "base/unicode.h"
#include "i18n/i18n.h"

namespace agent {

namespace {

constexpr size_t kMaxFolderName = 200;

bool samePrefix(std::string_view a, std::string_view b) {
  return kIgnoreCase ? base::EqualFold(a, b) : a == b;
}

bool hasNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// The chooser works on "/"-separated paths, as the file helpers and resolved paths
// give them on every system; Windows callers and users write "\\" as well.
std::string slashed(std::string_view p) {
  std::string s(p);
#if defined(_WIN32)
  std::replace(s.begin(), s.end(), '\\', '/');
#endif
  return s;
}

// A path cleaned for comparisons. A drive alone ("D:") keeps its root: for Windows "D:"
// is the drive's current folder, which the chooser never means.
std::string canonical(std::string_view p) {
  std::string s = base::CleanPath(slashed(p));
#if defined(_WIN32)
  if (s.size() == 2 && s[1] == ':') s += '/';
#endif
  return s;
}

// A path as this system writes it, for what the chooser shows and hands back.
std::string shown(std::string_view p) {
  return hostPath(p);
}

// The path with every link resolved, when all of it exists.
std::optional<std::string> realPath(const std::string& path) {
  std::string real = base::sys::RealPath(path.c_str());
  if (real.empty()) return std::nullopt;
  return real;
}

bool hiddenName(std::string_view name) {
  return name.starts_with('@') || name.starts_with('#') || name.starts_with('.');
}

// The index of the first root (in canonical form) holding the canonical path.
std::optional<size_t> rootOf(std::string_view path, const std::vector<std::string>& roots) {
  if (hasNul(path)) return std::nullopt;
  for (size_t i = 0; i < roots.size(); ++i) {
    std::string r = roots[i];
    if (r.back() != '/') r += '/';
    if (samePrefix(path, roots[i]) ||
        (path.size() > r.size() && samePrefix(path.substr(0, r.size()), r))) {
      return i;
    }
  }
  return std::nullopt;
}

std::vector<std::string> canonicalAll(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths)
    out.push_back(canonical(p));
  return out;
}

// resolveExisting in "/"-separated form.
std::string resolved(std::string_view given) {
  if (hasNul(given)) return std::string(given);
  std::string x = slashed(given);
  std::string tail;
  for (;;) {
    if (auto real = realPath(x)) {
      std::string r = slashed(*real);
      return tail.empty() ? r : base::JoinPath(r, tail);
    }
    std::string parent = base::DirName(x);
    if (parent == x || x == ".") return slashed(given);
    tail = tail.empty() ? base::BaseName(x) : base::JoinPath(base::BaseName(x), tail);
    x = std::move(parent);
  }
}

}  // namespace

withinResult within(std::string_view path, const std::vector<std::string>& roots) {
  if (hasNul(path)) return {};
  if (auto i = rootOf(canonical(path), canonicalAll(roots))) return {roots[*i], true};
  return {};
}

std::string resolveExisting(std::string_view given) {
  return shown(resolved(given));
}

folderList browseFolders(std::string_view requested, const std::vector<std::string>& roots,
                         std::string_view emptyMsg, std::string_view unreadableMsg) {
  folderList out;
  const std::vector<std::string> croots = canonicalAll(roots);
  // show and root in canonical form; what goes out is written the system's way.
  std::string show, root;
  if (!requested.empty()) {
    std::string d = canonical(resolved(canonical(requested)));
    if (auto i = rootOf(d, croots)) {
      show = d;
      root = croots[*i];
    }
  }
  if (root.empty() && croots.size() == 1) show = root = croots.front();
  if (root.empty()) {
    for (const std::string& r : roots)
      out.Entries.push_back({shown(r), shown(r)});
    if (roots.empty()) out.Err = std::string(emptyMsg);
    return out;
  }
  // A folder not made yet shows as its nearest existing ancestor, never above the root.
  while (!samePrefix(show, root) && rootOf(show, {root}) && !base::IsDir(show))
    show = canonical(base::DirName(show));
  if (!rootOf(show, {root})) show = root;

  out.Dir = shown(show);
  if (samePrefix(show, root)) {
    out.Up = roots.size() > 1;
  } else {
    out.Up = true;
    out.Parent = shown(canonical(base::DirName(show)));
  }
  auto entries = base::ReadDir(show);
  if (!entries) {
    out.Err = std::string(unreadableMsg);
    return out;
  }
  for (const base::DirEntry& e : *entries) {
    if (!e.is_dir() || hiddenName(e.name)) continue;  // a link is not followed
    out.Entries.push_back({e.name, shown(base::JoinPath(show, e.name))});
  }
  std::sort(out.Entries.begin(), out.Entries.end(), [](const folderEntry& a, const folderEntry& b) {
    return base::ToLower(a.Name) < base::ToLower(b.Name);
  });
  return out;
}

base::Result<std::string> mkdirIn(std::string_view parentIn, std::string_view nameIn,
                                  const std::vector<std::string>& roots) {
  const std::string name(base::TrimSpace(nameIn));
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos || hiddenName(name) ||
      name.size() > kMaxFolderName) {
    return base::Fail(i18n::New("nom de dossier invalide"));
  }
  const std::vector<std::string> croots = canonicalAll(roots);
  const std::string parent = canonical(resolved(canonical(parentIn)));
  if (!rootOf(parent, croots)) return base::Fail(i18n::New("dossier non permis pour ce compte"));

  // The folder is made in the parent that was opened and checked, so that a link
  // swapped in on the way cannot take it elsewhere.
  QB_ASSIGN_OR_RETURN(base::Fd dir, base::OpenFile(parent, O_RDONLY | O_DIRECTORY));
  if (const std::string opened = base::sys::FdPath(dir.get()); !opened.empty()) {
    if (!rootOf(canonical(opened), croots))
      return base::Fail(i18n::New("dossier non permis pour ce compte"));
  }
  if (base::sys::mkdirat(dir.get(), name.c_str(), 0755) != 0) {
    if (errno == EEXIST) return base::Fail(i18n::New("ce dossier existe déjà"));
    return base::Fail(base::PathError("mkdir", base::JoinPath(parent, name), errno));
  }
  return shown(base::JoinPath(parent, name));
}

std::vector<std::string> driveRoots(std::string_view systemDrive) {
  std::string sys(systemDrive);
  if (!sys.empty() && sys.back() == '\\') sys.pop_back();
  sys = base::AsciiUpper(sys);
  if (sys.empty()) sys = "C:";
  std::vector<std::string> out;
  for (char c = 'C'; c <= 'Z'; ++c) {
    std::string drive = std::string(1, c) + ":";
    if (drive != sys) out.push_back(drive + "\\");
  }
  return out;
}

std::vector<std::string> externalRoots() {
#if defined(_WIN32)
  const char* sys = std::getenv("SystemDrive");
  return driveRoots(sys ? sys : "");
#else
  return {};
#endif
}

}  // namespace agent
