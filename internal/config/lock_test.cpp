#include "config/lock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "testutil/testutil.h"

namespace config {
namespace {

base::Result<void> addProfiles(const std::string& dir, const std::string& prefix, int n) {
  for (int i = 0; i < n; ++i) {
    auto changed = Change(dir, [&](Config& c) -> base::Result<bool> {
      QB_RETURN_IF_ERROR(c.AddProfile(base::Sprintf("%s-%d", prefix, i), "", ""));
      return true;
    });
    if (!changed) return base::Fail(changed.error());
  }
  return {};
}

// In a child process started by the test below (this program again), before main:
// adds QB_LOCK_CHILD_WHO's profiles to the settings in QB_LOCK_CHILD_DIR, and exits.
[[maybe_unused]] const int kChild = [] {
  const char* dir = std::getenv("QB_LOCK_CHILD_DIR");
  const char* who = std::getenv("QB_LOCK_CHILD_WHO");
  if (!dir || !who) return 0;
  std::_Exit(addProfiles(dir, who, 50) ? 0 : 1);
}();

std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  auto c = Load(dir);
  EXPECT_TRUE(c) << c.error().text();
  if (c)
    for (const auto& p : c->profiles)
      out.insert(p.name);
  return out;
}

// Changes made at the same moment by separate processes, and by threads of one
// process, are all kept: none saves over another's.
TEST(ChangeLockTest, NoChangeIsLostBetweenProcessesOrThreads) {
  struct Case {
    const char* name;
    bool processes;
  };
  for (Case tc : {Case{"processes", true}, Case{"threads", false}}) {
    SCOPED_TRACE(tc.name);
    base::TempDir d;
    const std::string dir = d.Join("cfg");
    ASSERT_TRUE(LoadOrCreate(dir));
    if (tc.processes) {
      testutil::RunResult kids[2];
      std::thread runs[2];
      for (int i = 0; i < 2; ++i) {
        runs[i] = std::thread([&, i] {
          kids[i] = testutil::Run(
              {testutil::SelfExe()}, "",
              {"QB_LOCK_CHILD_DIR=" + dir, i ? "QB_LOCK_CHILD_WHO=b" : "QB_LOCK_CHILD_WHO=a"});
        });
      }
      for (auto& t : runs)
        t.join();
      for (const auto& k : kids)
        EXPECT_EQ(k.exit_code, 0) << k.err;
    } else {
      base::Error errs[2];
      std::thread a([&] {
        if (auto r = addProfiles(dir, "a", 50); !r) errs[0] = r.error();
      });
      std::thread b([&] {
        if (auto r = addProfiles(dir, "b", 50); !r) errs[1] = r.error();
      });
      a.join();
      b.join();
      for (const auto& e : errs)
        EXPECT_FALSE(e) << e.text();
    }
    EXPECT_EQ(names(dir).size(), 100u);
  }
}

// A change that calls another changing helper on the same thread takes the lock again
// instead of waiting for itself; an edit's error saves nothing.
TEST(ChangeLockTest, NestsOnOneThreadAndSavesNothingOnError) {
  base::TempDir d;
  const std::string dir = d.Join("cfg");
  ASSERT_TRUE(LoadOrCreate(dir));
  auto outer = Change(dir, [&](Config& c) -> base::Result<bool> {
    QB_RETURN_IF_ERROR(addProfiles(dir, "inner", 1));
    c = *Load(dir);
    QB_RETURN_IF_ERROR(c.AddProfile("outer", "", ""));
    return true;
  });
  ASSERT_TRUE(outer) << outer.error().text();
  EXPECT_EQ(names(dir), (std::set<std::string>{"inner-0", "outer"}));

  auto before = base::ReadFile(d.Join("cfg/agent.json"));
  auto failed = Change(dir, [&](Config& c) -> base::Result<bool> {
    c.name = "changed";
    return base::Fail(base::New("refused"));
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(base::ReadFile(d.Join("cfg/agent.json")), before);
}

// A link planted in place of the lock file is not followed.
TEST(ChangeLockTest, RefusesALinkedLockFile) {
  base::TempDir d;
  const std::string dir = d.Join("cfg");
  ASSERT_TRUE(base::MkdirAll(dir, 0700));
  ASSERT_TRUE(base::WriteFile(d.Join("elsewhere"), "x"));
  QB_SYMLINK_OR_SKIP(d.Join("elsewhere"), d.Join("cfg/agent.json.lock"));
  EXPECT_FALSE(LockChanges(dir));
  EXPECT_EQ(base::ReadFile(d.Join("elsewhere")), std::string("x"));
}

}  // namespace
}  // namespace config
