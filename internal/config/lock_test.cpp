#include "config/lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "base/file.h"
#include "base/format.h"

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
      std::vector<pid_t> kids;
      for (const char* who : {"a", "b"}) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) ::_exit(addProfiles(dir, who, 50) ? 0 : 1);
        kids.push_back(pid);
      }
      for (pid_t pid : kids) {
        int st = 0;
        ASSERT_EQ(::waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
      }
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
  ASSERT_EQ(::symlink(d.Join("elsewhere").c_str(), d.Join("cfg/agent.json.lock").c_str()), 0);
  EXPECT_FALSE(LockChanges(dir));
  EXPECT_EQ(base::ReadFile(d.Join("elsewhere")), std::string("x"));
}

}  // namespace
}  // namespace config
