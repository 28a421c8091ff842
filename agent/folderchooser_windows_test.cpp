// The folder chooser on Windows: whichever separators the roots and the requests are
// written with, every path it shows or hands back is written with "\", the roots check
// ignores letter case, and a drive root stays a root.
#include <gtest/gtest.h>

#include <algorithm>

#include "agent/folderchooser.h"
#include "agent/routing.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/sys.h"

namespace agent {
namespace {

std::string backslashed(std::string s) {
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

bool hasSlash(const std::string& s) {
  return s.find('/') != std::string::npos;
}

// Every path of a listing, for the check that none has a "/".
std::vector<std::string> pathsOf(const folderList& l) {
  std::vector<std::string> out = {l.Dir, l.Parent};
  for (const folderEntry& e : l.Entries) {
    out.push_back(e.Name);
    out.push_back(e.Path);
  }
  return out;
}

struct tree {
  base::TempDir dir;
  std::string root, win;  // the real path of "racine", as the file helpers write it and with "\\"

  tree() {
    for (const char* d : {"racine/alpha/sous", "racine/Beta", "racine/été", "autre"})
      EXPECT_TRUE(base::MkdirAll(dir.Join(d), 0755));
    // With its drive: the temporary folder may be named without one.
    root = base::sys::RealPath(dir.Join("racine").c_str());
    EXPECT_FALSE(root.empty());
    win = backslashed(root);
  }
  std::string other() const { return base::sys::RealPath(dir.Join("autre").c_str()); }
};

TEST(FolderChooserWindowsTest, PathsShownAndReturnedUseBackslashes) {
  tree t;
  const std::string none = "aucun", unreadable = "illisible";
  // Roots and requests written either way, or both ways at once.
  const std::vector<std::vector<std::string>> rootSets = {{t.root}, {t.win}};
  const std::string requests[] = {t.root + "/alpha", t.win + "\\alpha", t.win + "/alpha",
                                  t.win + "\\alpha\\", t.win + "\\Beta\\..\\alpha"};
  for (const auto& roots : rootSets) {
    for (const std::string& req : requests) {
      folderList l = browseFolders(req, roots, none, unreadable);
      EXPECT_EQ(l.Err, "") << req;
      EXPECT_EQ(l.Dir, t.win + "\\alpha") << req << " in " << roots[0];
      EXPECT_TRUE(l.Up) << req;
      EXPECT_EQ(l.Parent, t.win) << req;
      EXPECT_EQ(l.Entries, (std::vector<folderEntry>{{"sous", t.win + "\\alpha\\sous"}})) << req;
      for (const std::string& p : pathsOf(l))
        EXPECT_FALSE(hasSlash(p)) << p;
    }
    folderList top = browseFolders("", roots, none, unreadable);
    EXPECT_EQ(top.Dir, t.win);
    EXPECT_FALSE(top.Up);
    ASSERT_EQ(top.Entries.size(), 3u);
    for (const std::string& p : pathsOf(top))
      EXPECT_FALSE(hasSlash(p)) << p;
  }

  // Several roots are listed as this system writes them.
  folderList roots = browseFolders("", {t.root, t.dir.Join("autre")}, none, unreadable);
  EXPECT_EQ(
      roots.Entries,
      (std::vector<folderEntry>{
          {t.win, t.win}, {backslashed(t.dir.Join("autre")), backslashed(t.dir.Join("autre"))}}));

  // A folder made under a parent given with "/" comes back with "\".
  auto made = mkdirIn(t.root + "/alpha", "Vacances été", {t.win});
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(*made, t.win + "\\alpha\\Vacances été");
  EXPECT_TRUE(base::Exists(*made));
  EXPECT_EQ(resolveExisting(t.root + "/alpha/pas encore"), t.win + "\\alpha\\pas encore");
  EXPECT_EQ(resolveExisting(t.win + "\\alpha"), t.win + "\\alpha");
}

TEST(FolderChooserWindowsTest, RootsCheckIgnoresSeparatorsAndCase) {
  tree t;
  const std::tuple<std::string, bool> cases[] = {
      {t.win, true},
      {t.root + "/alpha", true},
      {t.win + "\\alpha\\sous", true},
      {backslashed(base::AsciiUpper(t.root)) + "\\ALPHA", true},  // letter case ignored
      {t.win + "-bis", false},
      {t.win + "\\..\\autre", false},
      {t.other(), false},
  };
  for (const auto& [path, ok] : cases) {
    withinResult w = within(path, {t.win});
    EXPECT_EQ(w.ok, ok) << path;
    EXPECT_EQ(w.root, ok ? t.win : "") << path;
  }
  EXPECT_FALSE(mkdirIn(t.win + "\\..\\autre", "x", {t.root}));
  EXPECT_TRUE(samePath(t.win + "\\alpha\\", t.root + "/ALPHA"));
  EXPECT_FALSE(samePath(t.win + "\\alpha", t.root + "/Beta"));
}

TEST(FolderChooserWindowsTest, ADriveRootStaysARoot) {
  // Wine's Z: drive is the Linux root; any drive would do.
  for (const std::string root : {"Z:\\", "Z:/", "Z:"}) {
    folderList top = browseFolders("", {root}, "aucun", "illisible");
    EXPECT_EQ(top.Dir, "Z:\\") << root;
    EXPECT_FALSE(top.Up) << root;
    EXPECT_EQ(top.Err, "") << root;
    folderList tmp = browseFolders("Z:/tmp", {root}, "aucun", "illisible");
    EXPECT_EQ(tmp.Dir, "Z:\\tmp") << root;
    EXPECT_EQ(tmp.Parent, "Z:\\") << root;
  }
  EXPECT_TRUE(within("Z:\\tmp", {"Z:\\"}).ok);
  EXPECT_TRUE(within("z:/tmp", {"Z:"}).ok);
}

}  // namespace
}  // namespace agent
