// The folder chooser's helpers: the roots check, link resolution, listings and the
// creation of one folder.
#include "agent/folderchooser.h"

#include <algorithm>
#include <cstdlib>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/sys.h"
#include "base/unicode.h"
#include "i18n/i18n.h"

namespace agent {

namespace {

#if defined(_WIN32)
constexpr bool kIgnoreCase = true;
constexpr char kSep = '\\';
#else
constexpr bool kIgnoreCase = false;
constexpr char kSep = '/';
#endif

constexpr size_t kMaxFolderName = 200;

bool samePrefix(std::string_view a, std::string_view b) {
  return kIgnoreCase ? base::EqualFold(a, b) : a == b;
}

bool hasNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

bool isDir(const std::string& path) {
  auto st = base::Stat(path);
  return st && S_ISDIR(st->st_mode);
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

}  // namespace

withinResult within(std::string_view path, const std::vector<std::string>& roots) {
  if (hasNul(path)) return {};
  for (const std::string& root : roots) {
    std::string r = root;
    if (!r.empty() && r.back() == kSep) r.pop_back();
    r += kSep;
    if (samePrefix(path, root) ||
        (path.size() > r.size() && samePrefix(path.substr(0, r.size()), r))) {
      return {root, true};
    }
  }
  return {};
}

std::string resolveExisting(std::string_view given) {
  if (hasNul(given)) return std::string(given);
  std::string x(given);
  std::string tail;
  for (;;) {
    if (auto real = realPath(x)) return tail.empty() ? *real : base::JoinPath(*real, tail);
    std::string parent = base::DirName(x);
    if (parent == x || x == ".") return std::string(given);
    tail = tail.empty() ? base::BaseName(x) : base::JoinPath(base::BaseName(x), tail);
    x = std::move(parent);
  }
}

folderList browseFolders(std::string_view requested, const std::vector<std::string>& roots,
                         std::string_view emptyMsg, std::string_view unreadableMsg) {
  folderList out;
  std::string show, root;
  if (!requested.empty()) {
    std::string d = resolveExisting(base::CleanPath(requested));
    if (withinResult w = within(d, roots); w.ok) {
      show = d;
      root = w.root;
    }
  }
  if (root.empty() && roots.size() == 1) show = root = roots.front();
  if (root.empty()) {
    for (const std::string& r : roots)
      out.Entries.push_back({r, r});
    if (roots.empty()) out.Err = std::string(emptyMsg);
    return out;
  }
  // A folder not made yet shows as its nearest existing ancestor, never above the root.
  while (!samePrefix(show, root) && within(show, {root}).ok && !isDir(show))
    show = base::DirName(show);
  if (!within(show, {root}).ok) show = root;

  out.Dir = show;
  if (samePrefix(show, root)) {
    out.Up = roots.size() > 1;
  } else {
    out.Up = true;
    out.Parent = base::DirName(show);
  }
  auto entries = base::ReadDir(show);
  if (!entries) {
    out.Err = std::string(unreadableMsg);
    return out;
  }
  for (const base::DirEntry& e : *entries) {
    if (!e.is_dir() || hiddenName(e.name)) continue;  // a link is not followed
    out.Entries.push_back({e.name, base::JoinPath(show, e.name)});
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
  const std::string parent = resolveExisting(base::CleanPath(parentIn));
  if (!within(parent, roots).ok) return base::Fail(i18n::New("dossier non permis pour ce compte"));

  // The folder is made in the parent that was opened and checked, so that a link
  // swapped in on the way cannot take it elsewhere.
  QB_ASSIGN_OR_RETURN(base::Fd dir, base::OpenFile(parent, O_RDONLY | O_DIRECTORY));
  if (const std::string opened = base::sys::FdPath(dir.get()); !opened.empty()) {
    if (!within(opened, roots).ok)
      return base::Fail(i18n::New("dossier non permis pour ce compte"));
  }
  if (base::sys::mkdirat(dir.get(), name.c_str(), 0755) != 0) {
    if (errno == EEXIST) return base::Fail(i18n::New("ce dossier existe déjà"));
    return base::Fail(base::PathError("mkdir", base::JoinPath(parent, name), errno));
  }
  return base::JoinPath(parent, name);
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
