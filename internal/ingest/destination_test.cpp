// Destinations: the marker written and read for its owner, another agent and none;
// the photos folder, dated folders and staging paths.
#include "ingest/destination.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/sys.h"
#include "i18n/i18n.h"
#include "ingest/errors.h"
#include "testutil/testutil.h"

namespace ingest {
namespace {

constexpr std::string_view kOwner = "6f1c1e2a-8a4b-4c55-9a57-0c5b9f1f2d10";
constexpr std::string_view kOther = "0b7e9a44-3a53-4d6e-b1c4-6b3f5f0e8a21";

[[maybe_unused]] mode_t Mode(const std::string& path) {  // mode bits are Linux's
  auto st = base::Stat(path);
  EXPECT_TRUE(st.has_value()) << path;
  return st ? (st->st_mode & 07777) : 0;
}

std::string Marker(const std::string& root) {
  auto data = base::ReadFile(base::JoinPath(root, kMarkerName));
  return data ? *data : "";
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = base::ReadDir(dir);
  if (entries) {
    for (const auto& e : *entries)
      out.push_back(e.name);
  }
  return out;
}

void WriteMarker(const std::string& root, const std::string& text) {
  ASSERT_TRUE(base::MkdirAll(root, 0750).has_value());
  ASSERT_TRUE(base::WriteFile(base::JoinPath(root, kMarkerName), text).has_value());
}

TEST(DestinationTest, InitMarksANewFolder) {
  base::TempDir tmp;
  std::string root = tmp.Join("photos/Maison");
  ASSERT_TRUE(base::MkdirAll(tmp.Join("photos"), 0755).has_value());
  base::Time before = base::Time::Now();
  auto d = InitDestination(root, kOwner, false);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  base::Time after = base::Time::Now();
  EXPECT_EQ(d->Root, root);
  EXPECT_EQ(d->AgentID, kOwner);
#ifndef _WIN32  // Windows rights are access lists, not mode bits
  EXPECT_EQ(Mode(root) & 0027, 0u);
  EXPECT_EQ(Mode(base::JoinPath(root, kMarkerName)), 0600u);
  EXPECT_EQ(Mode(base::JoinPath(root, kWorkDirName)) & 0077, 0u);
#endif
  // The marker and the work folder, nothing else (no temporary file left behind).
  EXPECT_EQ(Names(root), (std::vector<std::string>{".quillbrook", ".quillbrook-volume"}));

  // Compact JSON, "agent_id" first, the time in UTC.
  std::string text = Marker(root);
  EXPECT_TRUE(text.starts_with(R"({"agent_id":")" + std::string(kOwner) + R"(","created_at":")"))
      << text;
  EXPECT_TRUE(text.ends_with(R"(Z"})")) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto m = d->readMarker();
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->CreatedAt.Before(before));
  EXPECT_FALSE(m->CreatedAt.After(after));
  EXPECT_EQ(m->CreatedAt.Offset(), 0);
  EXPECT_TRUE(d->Check().has_value());
}

TEST(DestinationTest, InitMakesTheFolderAbsolute) {
  base::TempDir tmp;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  auto d = InitDestination("rel", kOwner, false);
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  // On Windows the folder of the temporary folder may have no drive, which the
  // absolute form gains: the same folder, then.
  if (!testutil::kWindows) {
    EXPECT_EQ(d->Root, base::JoinPath(tmp.path(), "rel"));
  }
  EXPECT_TRUE(base::IsAbsPath(d->Root)) << d->Root;
  auto made = base::Stat(d->Root), want = base::Stat(tmp.Join("rel"));
  ASSERT_TRUE(made.has_value() && want.has_value());
  EXPECT_TRUE(base::sys::SameFile(*made, *want));
}

TEST(DestinationTest, InitWithAMissingParentCreatesNothing) {
  base::TempDir tmp;
  std::string root = tmp.Join("gone/Maison");
  auto d = InitDestination(root, kOwner, true);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(base::Is(d.error(), ErrDestinationUnavailable()));
  EXPECT_EQ(d.error().text(),
            "ingest: destination indisponible: " + tmp.Join("gone") + " n'existe pas");
  EXPECT_NE(i18n::AsMsg(d.error()), nullptr);
  EXPECT_FALSE(base::Exists(tmp.Join("gone")));
}

// The marker read and written for each kind of folder: marked for the owner, for
// another agent, unreadable, and not marked at all.
TEST(DestinationTest, InitAndCheckForEachKindOfMarker) {
  const std::string owner_json = R"({"agent_id":")" + std::string(kOwner) +
                                 R"(","created_at":"2024-05-17T10:00:00Z","extra":1})";
  const std::string other_json = R"({"agent_id":")" + std::string(kOther) + R"("})";
  struct Case {
    const char* name;
    std::optional<std::string> marker;  // nullopt: no marker file
    // Check of the folder for kOwner.
    std::vector<const base::Error*> check_is;
    std::string check_text;  // with {root} for the folder
    // InitDestination without force.
    bool init_ok;
    std::string init_text;
    bool init_rewrites;  // with force: a new marker is written
  };
  const base::Error* unavailable = &ErrDestinationUnavailable();
  const std::vector<Case> cases = {
      {"owner", owner_json, {}, "", true, "", false},
      {"other agent",
       other_json,
       {unavailable, &ErrOtherAgentMarker()},
       "ingest: destination indisponible: marqueur d'un autre agent",
       false,
       "ingest: destination déjà utilisée par un autre agent (" + std::string(kOther) + ")",
       true},
      {"unreadable",
       "{not json",
       {unavailable},
       "ingest: destination indisponible: marqueur illisible : ",
       false,
       "ingest: marqueur illisible dans {root} : ",
       true},
      {"wrong type",
       R"({"agent_id":42})",
       {unavailable},
       "ingest: destination indisponible: marqueur illisible : ",
       false,
       "ingest: marqueur illisible dans {root} : ",
       true},
      {"none",
       std::nullopt,
       {unavailable, &ErrNoMarker()},
       "ingest: destination indisponible: {root} absent ou sans marqueur",
       true,
       "",
       true},
  };
  auto fill = [](std::string s, const std::string& root) {
    if (auto i = s.find("{root}"); i != std::string::npos) s.replace(i, 6, root);
    return s;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool force : {false, true}) {
      base::TempDir tmp;
      std::string root = tmp.Join("dest");
      ASSERT_TRUE(base::MkdirAll(root, 0750).has_value());
      if (c.marker) WriteMarker(root, *c.marker);

      auto check = Destination{root, std::string(kOwner)}.Check();
      if (c.check_is.empty()) {
        EXPECT_TRUE(check.has_value()) << check.error().text();
      } else {
        ASSERT_FALSE(check.has_value());
        for (const auto* e : c.check_is)
          EXPECT_TRUE(base::Is(check.error(), *e));
        EXPECT_EQ(base::Is(check.error(), ErrNoMarker()), !c.marker.has_value());
        EXPECT_TRUE(check.error().text().starts_with(fill(c.check_text, root)))
            << check.error().text();
      }

      std::string before = Marker(root);
      auto d = InitDestination(root, kOwner, force);
      if (c.init_ok || force) {
        ASSERT_TRUE(d.has_value()) << d.error().text();
        EXPECT_TRUE(d->Check().has_value());
        bool rewritten = Marker(root) != before;
        EXPECT_EQ(rewritten, c.init_rewrites);
        // A folder already marked for the owner is left alone: no work folder made.
        EXPECT_EQ(base::Exists(base::JoinPath(root, kWorkDirName)), c.init_rewrites);
      } else {
        ASSERT_FALSE(d.has_value());
        EXPECT_TRUE(d.error().text().starts_with(fill(c.init_text, root))) << d.error().text();
        EXPECT_EQ(Marker(root), before);
        if (c.marker == other_json) {
          EXPECT_TRUE(base::Is(d.error(), ErrDestinationInUse()));
          EXPECT_EQ(i18n::AsMsg(d.error()), nullptr);  // a plain wrapping
        }
      }
    }
  }
}

TEST(DestinationTest, CheckOfAMissingRootIsNoMarker) {
  base::TempDir tmp;
  Destination d{tmp.Join("unplugged"), std::string(kOwner)};
  auto r = d.Check();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrNoMarker()));
  EXPECT_TRUE(base::Is(r.error(), ErrDestinationUnavailable()));
  // A plain wrapping: its French text shows in every language.
  EXPECT_EQ(i18n::AsMsg(r.error()), nullptr);
  EXPECT_EQ(i18n::Localize("en", r.error()),
            "ingest: destination indisponible: " + d.Root + " absent ou sans marqueur");
}

TEST(DestinationTest, MarkerOwnerAndRewrite) {
  base::TempDir tmp;
  std::string root = tmp.Join("dest");
  ASSERT_TRUE(InitDestination(root, kOwner, false).has_value());
  EXPECT_EQ(MarkerOwner(root).value_or(""), kOwner);
  EXPECT_TRUE(base::IsNotExist(MarkerOwner(tmp.path()).error()));

  // Marked for a third owner: nothing rewritten, no error.
  constexpr std::string_view kThird = "2c9f0b55-5d1e-4f0a-8d8e-3a1b2c3d4e5f";
  auto third = RewriteMarker(root, kThird, kOther);
  ASSERT_TRUE(third.has_value());
  EXPECT_FALSE(*third);
  EXPECT_EQ(MarkerOwner(root).value_or(""), kOwner);
  // Not marked at all: the same.
  auto none = RewriteMarker(tmp.path(), kOwner, kOther);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_FALSE(base::Exists(base::JoinPath(tmp.path(), kMarkerName)));
  // Marked for the old owner: given to the new one.
  auto moved = RewriteMarker(root, kOwner, kOther);
  ASSERT_TRUE(moved.has_value());
  EXPECT_TRUE(*moved);
  EXPECT_EQ(MarkerOwner(root).value_or(""), kOther);
}

TEST(DestinationTest, ConcurrentMarkerWritesNeverMix) {
  // Two processes may write a marker at the same moment: each write has its own
  // temporary file, and a reader sees one whole marker or the other.
  if (testutil::kWindows)
    GTEST_SKIP() << "MoveFileExW refuses to replace a file another handle reads; only the "
                    "POSIX rename of Windows 10 would, which Wine lacks";
  base::TempDir tmp;
  std::string path = tmp.Join("m");
  const std::string a = R"({"agent_id":")" + std::string(200, 'a') + R"("})";
  const std::string b = R"({"agent_id":"b"})";
  ASSERT_TRUE(writeFileSync(path, a).has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, failed{0};
  std::thread reader([&] {
    while (!stop) {
      auto got = base::ReadFile(path);
      if (!got || (*got != a && *got != b)) torn.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  for (const std::string* text : {&a, &b}) {
    writers.emplace_back([&, text] {
      for (int i = 0; i < 100; ++i) {
        if (!writeFileSync(path, *text)) failed.fetch_add(1);
      }
    });
  }
  for (auto& w : writers)
    w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(Names(tmp.path()), (std::vector<std::string>{"m"}));
#ifndef _WIN32  // Windows rights are access lists, not mode bits
  EXPECT_EQ(Mode(path), 0600u);
#endif
}

TEST(DestinationTest, PhotosRoot) {
  base::TempDir tmp;
  for (const char* name : {"QuillBrook", "quillbrook", "Fernhollow", "FernHollow"}) {
    std::string root = tmp.Join(name);
    EXPECT_EQ(PhotosRoot(root), root);
    EXPECT_EQ(PhotosRoot(root + "/"), root + "/");  // returned exactly as given
    std::string inside = base::JoinPath(root, "Maison");
    EXPECT_EQ(PhotosRoot(inside), inside);
  }
  std::string fresh = tmp.Join("fresh");
  ASSERT_TRUE(base::MkdirAll(fresh, 0750).has_value());
  EXPECT_EQ(PhotosRoot(fresh), base::JoinPath(fresh, "Fernhollow"));
  std::string older = tmp.Join("older");
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(older, "QuillBrook"), 0750).has_value());
  EXPECT_EQ(PhotosRoot(older), base::JoinPath(older, "QuillBrook"));
  EXPECT_TRUE(IsPhotosDirName("QUILLBROOK"));
  EXPECT_FALSE(IsPhotosDirName("QuillBrook2"));
}

TEST(DestinationTest, DatedDirs) {
  base::TempDir tmp;
  Destination d{tmp.Join("dest"), std::string(kOwner)};
  std::string photos = base::JoinPath(d.Root, "Fernhollow");
  // 23:30 at +02:00 is 21:30 UTC and the next day east of +02:30: the photo's own
  // offset decides.
  auto taken = base::Time::ParseRFC3339("2024-05-17T23:30:00+02:00");
  ASSERT_TRUE(taken.has_value());
  auto early = base::Time::ParseRFC3339("2024-01-02T00:10:00-05:00");
  ASSERT_TRUE(early.has_value());
  struct Case {
    std::string folder, album;
    base::Time t;
    std::string want;  // below the photos folder
  };
  const std::vector<Case> cases = {
      {"", "", *taken, "2024/2024-05-17"},
      {"", "", *early, "2024/2024-01-02"},
      {"Pixel 8", "", *taken, "Pixel 8/2024/2024-05-17"},
      {"Pixel 8", "Vacances/Été", *taken, "Pixel 8/Vacances/Été/2024/2024-05-17"},
      {"", "a/../b", *taken, "a/_/b/2024/2024-05-17"},
      {"supprimées du téléphone", "", *taken,
       "supprimées du téléphone (téléphone)/2024/2024-05-17"},
      // Straight under the photos folder an album may not be the trash folder ...
      {"", "Supprimées du téléphone/Noël", *taken,
       "Supprimées du téléphone (téléphone)/Noël/2024/2024-05-17"},
      {"", "SUPPRIMÉES DU TÉLÉPHONE.", *taken,
       "SUPPRIMÉES DU TÉLÉPHONE (téléphone)/2024/2024-05-17"},
      // ... but below a device folder it is an album like any other.
      {"Pixel", "Supprimées du téléphone", *taken, "Pixel/Supprimées du téléphone/2024/2024-05-17"},
      {"", "x/Supprimées du téléphone", *taken, "x/Supprimées du téléphone/2024/2024-05-17"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d.datedDir(c.folder, c.album, c.t), base::JoinPath(photos, c.want))
        << c.folder << " | " << c.album;
  }
  EXPECT_FALSE(base::Exists(d.Root));  // creates nothing
}

TEST(DestinationTest, StagingPaths) {
  Destination d{"/mnt/photos", std::string(kOwner)};
  EXPECT_EQ(d.stagingDir(), "/mnt/photos/.quillbrook/staging");
  EXPECT_EQ(d.stagingPath(kOwner),
            "/mnt/photos/.quillbrook/staging/" + std::string(kOwner) + ".age.part");
}

}  // namespace
}  // namespace ingest
