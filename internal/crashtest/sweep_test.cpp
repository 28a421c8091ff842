// The bounded sweep of receiving and filing (every counted call, each fault), and the
// regressions it found, each at the call where it showed.
#include "crashtest/sweep.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>

#include "base/strings.h"

namespace crashtest {
namespace {

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v)
    s += "\n  " + x;
  return s;
}

// A full disk shows where space is taken: writes, flushes, new names and folders.
bool CanFillDisk(const Point& p) {
  static const std::set<std::string> calls = {"write", "truncate", "fsync",  "fdatasync",
                                              "mkdir", "open",     "rename", "link"};
  return calls.contains(p.op);
}

TEST(CrashSweep, FilingMakesEveryKindOfCall) {
  const Operation* op = Find("file");
  ASSERT_NE(op, nullptr);
  std::vector<Point> points = Count(*op, "");
  std::set<std::string> calls;
  for (const auto& p : points)
    calls.insert(p.op);
  // A sweep that saw no rename or flush would prove nothing.
  for (std::string_view c : {"open", "write", "fsync", "rename", "mkdir", "unlink"})
    EXPECT_TRUE(calls.contains(std::string(c))) << c;
}

struct Case {
  std::string op;
  Fault fault;
};

class FilingSweep : public ::testing::TestWithParam<Case> {};

TEST_P(FilingSweep, EveryCallSurvives) {
  const Operation* op = Find(GetParam().op);
  ASSERT_NE(op, nullptr);
  SweepOptions o;
  o.faults = {GetParam().fault};
  if (GetParam().fault == Fault::kENOSPC)
    o.pick = [](Fault, const Point& p) { return CanFillDisk(p); };
  o.ends_of_runs = true;
  SweepReport r = Sweep(*op, o);
  EXPECT_GT(r.points, 20);
  // Calls made by several threads may come in another order from one run to the next;
  // a run that ends before its point is still checked, but most must reach theirs.
  EXPECT_LE(r.not_reached, r.runs / 10);
  EXPECT_TRUE(r.violations.empty())
      << r.op << ": " << r.points << " points, " << r.runs << " runs" << Join(r.violations);
}

std::vector<Case> Cases() {
  std::vector<Case> out;
  for (const auto& op : Operations()) {
    if (!op.in_test) continue;
    for (Fault f : {Fault::kEIO, Fault::kENOSPC, Fault::kKill})
      out.push_back({op.name, f});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Filing, FilingSweep, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           std::string n = i.param.op + "_" + FaultName(i.param.fault);
                           for (auto& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// Faults the sweep found, each at the call where it showed: the n-th call (1-based,
// counting only the matching ones) of that kind on a path containing `where`.
struct Regression {
  std::string name;
  std::string op;
  Fault fault;
  std::string call;
  std::string where;
  int nth = 1;
};

const Regression kRegressions[] = {
    // Stopped between "stored" and the removal of the staging file: a whole encrypted
    // copy stayed in the staging folder for ever.
    {"staging_left_by_a_kill", "file", Fault::kKill, "unlink", "/staging/"},
    {"staging_left_by_a_failed_removal", "file", Fault::kEIO, "unlink", "/staging/"},
    // The temporary of a duplicate that could not be removed stayed in the photos
    // folder once the item was stored.
    {"duplicate_temporary_left", "file-duplicate", Fault::kEIO, "unlink", ".part"},
    // Killed after the rename into the trash: the row stayed pending with no trash
    // path, and confirming it dropped the row and left the photo in the trash folder,
    // unrecorded, while its item pointed at nothing.
    // (The fourth folder opened in the trash is the one flushed after the rename.)
    {"trash_killed_after_rename", "trash", Fault::kKill, "open", "Supprim", 4},
    {"trash_folder_flush_fails", "trash", Fault::kEIO, "fsync", "Supprim", 4},
    // Killed after putting a photo back under a new name (another file took its old
    // place): its rows kept the old path, now the other file's.
    {"restore_killed_after_rename", "restore", Fault::kKill, "open", "/Pixel/2024/2024-05-17", 1},
    {"restore_folder_flush_fails", "restore", Fault::kEIO, "fsync", "/Pixel/2024/2024-05-17"},
    // A trash pass that could not remove an emptied folder left it for ever.
    {"purge_rmdir_fails", "purge", Fault::kEIO, "rmdir", "Supprim"},
    // A copy run again after an interruption copied the photo a second time.
    {"copy_run_again", "copy", Fault::kEIO, "open", "IMG_0002.JPG.quillbrook-copie"},
    // A save killed before its rename left a copy of the settings behind.
    {"config_temporary_left", "config", Fault::kKill, "write", ".agent.json.tmp-"},
};

void PrintTo(const Regression& r, std::ostream* os) {
  *os << r.op << ": " << FaultName(r.fault) << " at " << r.call << " #" << r.nth << " on *"
      << r.where << "*";
}
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.op << " " << FaultName(c.fault);
}

class Regressions : public ::testing::TestWithParam<Regression> {};

TEST_P(Regressions, HoldsAtTheCallWhereItShowed) {
  const Regression& r = GetParam();
  const Operation* op = Find(r.op);
  ASSERT_NE(op, nullptr);
  long at = 0;
  int seen = 0;
  for (const auto& p : Count(*op, "")) {
    if (p.op == r.call && p.path.find(r.where) != std::string::npos && ++seen == r.nth) {
      at = p.n;
      break;
    }
  }
  ASSERT_GT(at, 0) << "no such call: " << r.call << " " << r.where;
  RunOutcome o;
  auto v = RunOnce(*op, r.fault, at, "", DefaultPrograms(), &o);
  EXPECT_TRUE(o.reached);
  EXPECT_TRUE(v.empty()) << Join(v);
}

INSTANTIATE_TEST_SUITE_P(Found, Regressions, ::testing::ValuesIn(kRegressions),
                         [](const ::testing::TestParamInfo<Regression>& i) {
                           return i.param.name;
                         });

}  // namespace
}  // namespace crashtest
