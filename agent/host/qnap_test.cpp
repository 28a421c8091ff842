// QNAP volume folders over a tree shaped like a QNAP "/share".
#include "agent/host/qnap.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "testutil/testutil.h"

namespace agent {
namespace {

void mkdir(const base::TempDir& d, const std::string& rel) {
  ASSERT_TRUE(base::MkdirAll(d.Join(rel), 0755));
}

TEST(QnapTest, RootsAndDefault) {
  base::TempDir d;
  for (auto rel : {"CACHEDEV1_DATA/Multimedia", "CACHEDEV1_DATA/Public", "CACHEDEV2_DATA",
                   "lost+found", ".hidden", "HDA_DATA", "Other"})
    mkdir(d, rel);
  // The shares are links into the volume, as on the box.
  QB_SYMLINK_OR_SKIP("CACHEDEV1_DATA/Multimedia", d.Join("Multimedia"));
  QB_SYMLINK_OR_SKIP(d.Join("CACHEDEV1_DATA/Public"), d.Join("Public"));
  QB_SYMLINK_OR_SKIP("nowhere", d.Join("Broken"));
  ASSERT_TRUE(base::WriteFile(d.Join("file.txt"), "x"));

  EXPECT_EQ(qnapRoots(d.path()),
            (std::vector<std::string>{d.Join("Multimedia"), d.Join("Other"), d.Join("Public")}));
  EXPECT_EQ(qnapDefaultDest(d.path()), d.Join("Multimedia/Fernhollow"));
  mkdir(d, "CACHEDEV1_DATA/Multimedia/QuillBrook");
  EXPECT_EQ(qnapDefaultDest(d.path()), d.Join("Multimedia/QuillBrook"));

  // Without Multimedia, Public comes next.
  ASSERT_TRUE(base::Remove(d.Join("Multimedia")));
  EXPECT_EQ(qnapDefaultDest(d.path()), d.Join("Public/Fernhollow"));
}

TEST(QnapTest, OneVolumeFolderOrNone) {
  base::TempDir d;
  mkdir(d, "Photos");
  mkdir(d, "CACHEDEV1_DATA");
  EXPECT_EQ(qnapDefaultDest(d.path()), d.Join("Photos/Fernhollow"));
  // A QuillBrook file (not a folder) is not taken for the older folder.
  ASSERT_TRUE(base::WriteFile(d.Join("Photos/QuillBrook"), "x"));
  EXPECT_EQ(qnapDefaultDest(d.path()), d.Join("Photos/Fernhollow"));

  base::TempDir empty;
  EXPECT_TRUE(qnapRoots(empty.path()).empty());
  EXPECT_EQ(qnapDefaultDest(empty.path()), "");
  EXPECT_TRUE(qnapRoots(d.Join("missing")).empty());
  EXPECT_EQ(qnapDefaultDest(d.Join("missing")), "");
}

}  // namespace
}  // namespace agent
