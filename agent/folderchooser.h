// The in-page folder chooser of remote sessions: a browser on another machine cannot
// open this computer's folder dialog, so the pages list folders under a set of allowed
// roots and create one inside them. The helpers never leave the roots: every path is
// cleaned and its links resolved before it is compared with them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace agent {

// One folder of a listing: its own name (a root's full path when roots are listed) and
// the full path to browse or choose.
struct folderEntry {
  std::string Name;
  std::string Path;
  friend bool operator==(const folderEntry&, const folderEntry&) = default;
};

// One listing of the chooser.
struct folderList {
  std::string Dir;     // the folder shown; empty when the roots are listed
  bool Up = false;     // a way up exists
  std::string Parent;  // where up leads; empty for the list of roots
  std::vector<folderEntry> Entries;
  std::string Err;  // shown instead of entries
  friend bool operator==(const folderList&, const folderList&) = default;
};

// What a session's controller may offer the pages besides the controller operations.
class folderBrowser {
 public:
  virtual ~folderBrowser() = default;
  // dir empty: the chooser picks where to start.
  virtual folderList Browse(std::string_view dir) const = 0;
  // Creates one folder in parent; its full path.
  virtual base::Result<std::string> Mkdir(std::string_view parent, std::string_view name) const = 0;
};

// The first root that holds path (the root itself or below it), and true; letter case
// ignored only where the file system ignores it. A path with a NUL byte is in none.
struct withinResult {
  std::string root;
  bool ok = false;
};
withinResult within(std::string_view path, const std::vector<std::string>& roots);

// path with the links of its longest existing leading part resolved (the rest kept as
// written); unchanged when no part of it exists.
std::string resolveExisting(std::string_view path);

// The listing for a requested folder (empty: the start) within roots; the messages are
// shown when there is no root, and when the folder cannot be read.
folderList browseFolders(std::string_view dir, const std::vector<std::string>& roots,
                         std::string_view emptyMsg, std::string_view unreadableMsg);

// Creates exactly one new folder, name, in parent, which must lie within roots. A name
// that is not one plain folder name is refused ("nom de dossier invalide"), so is a
// parent outside the roots ("dossier non permis pour ce compte") and a folder that
// already exists ("ce dossier existe déjà").
base::Result<std::string> mkdirIn(std::string_view parent, std::string_view name,
                                  const std::vector<std::string>& roots);

// The drive roots from C: to Z: but the system drive ("D:\"), on systems with drive
// letters; none elsewhere.
std::vector<std::string> externalRoots();
// The same for the given system drive (SystemDrive), whatever the system.
std::vector<std::string> driveRoots(std::string_view systemDrive);

}  // namespace agent
