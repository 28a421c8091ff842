// QNAP volume folders.
#include "agent/host/qnap.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/file.h"
#include "base/path.h"

namespace agent {

// Lists the volume folders directly under a share and picks a default photos folder among them.
// qnapDefaultDest builds on qnapRoots, so both skip hidden names, names ending in "_DATA",
// "lost+found" and anything that is not a folder.
std::vector<std::string> qnapRoots(std::string_view share) {
  std::vector<std::string> out;
  auto entries = base::ReadDir(share);
  if (!entries) return out;
  for (const auto& e : *entries) {
    const std::string& n = e.name;
    if (n.starts_with(".") || n.ends_with("_DATA") || n == "lost+found") continue;
    std::string p = base::JoinPath(share, n);
    if (base::IsDir(p)) out.push_back(std::move(p));
  }
  return out;
}

std::string qnapDefaultDest(std::string_view share) {
  auto roots = qnapRoots(share);
  if (roots.empty()) return {};
  std::string chosen = roots.front();
  for (std::string_view pref : {"Multimedia", "Public"}) {
    std::string p = base::JoinPath(share, pref);
    // Whole joined paths are compared, so a preferred share counts only if it passed qnapRoots'
    // filtering; without either share, the first root is kept.
    if (std::find(roots.begin(), roots.end(), p) != roots.end()) {
      chosen = p;
      break;
    }
  }
  std::string older = base::JoinPath(chosen, "QuillBrook");
  if (base::IsDir(older)) return older;
  return base::JoinPath(chosen, "Fernhollow");
}

}  // namespace agent
