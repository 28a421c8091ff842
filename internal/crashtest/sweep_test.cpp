// The bounded sweep of receiving and filing (every counted call, each fault), and the
// regressions it found, each at the call where it showed.
#include "crashtest/sweep.h"

#include <gtest/gtest.h>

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
  SweepReport r = Sweep(*op, o);
  EXPECT_GT(r.points, 20);
  EXPECT_EQ(r.not_reached, 0);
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

}  // namespace
}  // namespace crashtest
