// The sweep engine: counting run, one child per point and fault, recovery checks.
#include "crashtest/sweep.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "testutil/testutil.h"

namespace crashtest {
namespace {

// Parsed contents of one fault report: every 'C' line adds a counted point, the last 'I' line sets
// injected, and every 'V' line is kept as a violation text.
struct Report {
  std::vector<Point> counted;
  long injected = 0;
  std::vector<std::string> violations;
};

// A missing or unreadable report yields an empty Report. Each line is a kind letter, one separator
// character and the rest. Non-'V' lines split the rest on its first two spaces only, so a path may
// contain spaces; for example "C 3 write /w/a b" gives Point{3, "write", "/w/a b"}. Lines without
// two spaces are skipped.
Report ReadReport(const std::string& path) {
  Report r;
  auto data = base::ReadFile(path);
  if (!data) return r;
  for (std::string_view line : base::Split(*data, "\n")) {
    if (line.size() < 2) continue;
    char kind = line[0];
    std::string_view rest = line.substr(2);
    if (kind == 'V') {
      r.violations.emplace_back(rest);
      continue;
    }
    size_t a = rest.find(' ');
    size_t b = a == std::string_view::npos ? a : rest.find(' ', a + 1);
    if (b == std::string_view::npos) continue;
    // std::atol gives 0 for text that is not a number.
    Point p{std::atol(std::string(rest.substr(0, a)).c_str()),
            std::string(rest.substr(a + 1, b - a - 1)), std::string(rest.substr(b + 1))};
    if (kind == 'C') r.counted.push_back(std::move(p));
    if (kind == 'I') r.injected = p.n;
  }
  return r;
}

RunOutcome RunChild(const Operation& op, const Work& w, Fault f, long at, const Programs& progs) {
  const std::string report = base::JoinPath(w.dir, "faults.txt");
  (void)base::Remove(report);
  // Both kNone and kKill pass "kill" here; for kNone the target point sent below is 0.
  const char* mode = f == Fault::kEIO ? "eio" : f == Fault::kENOSPC ? "enospc" : "kill";
  std::vector<std::string> env = {
      "LD_PRELOAD=" + progs.shim,
      "QB_FAULT_ROOTS=" + w.dest + ":" + w.dest2 + ":" + w.state + ":" + w.conf,
      "QB_FAULT_DURABLE=" + w.dest + ":" + w.dest2,
      "QB_FAULT_AT=" + std::to_string(f == Fault::kNone ? 0 : at),
      std::string("QB_FAULT_MODE=") + mode,
      "QB_FAULT_REPORT=" + report,
  };
  auto res = testutil::Run({progs.child, op.name, w.dir}, "", env);
  RunOutcome o;
  o.fault = f;
  o.at = at;
  o.exit_code = res.exit_code;
  o.killed = res.signal == SIGKILL;
  o.out = std::move(res.out);
  o.err = std::move(res.err);
  Report rep = ReadReport(report);
  // reached needs the report's injected point to equal the requested one and at to be positive.
  // With at=5 and a line "I 5 ...", reached is true; a kNone run is never reached.
  o.reached = rep.injected == at && at > 0;
  o.durability = std::move(rep.violations);
  return o;
}

// Runs go to memory when they can: the fault library judges what reached the disk, so
// the real flushes only cost time.
std::string TmpParent(const std::string& tmp) {
  // Order of choice: the explicit argument, then QB_CRASH_TMP, then a writable /dev/shm, then
  // TMPDIR, then /tmp. Empty environment values are skipped.
  if (!tmp.empty()) return tmp;
  if (const char* c = std::getenv("QB_CRASH_TMP"); c && *c) return c;
  if (::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

}  // namespace

const char* FaultName(Fault f) {
  switch (f) {
    case Fault::kNone:
      return "none";
    case Fault::kEIO:
      return "EIO";
    case Fault::kENOSPC:
      return "ENOSPC";
    case Fault::kKill:
      return "SIGKILL";
  }
  // Reached only for values outside the four listed enumerators.
  return "?";
}

Work MakeWork(const std::string& dir) {
  Work w{dir,
         base::JoinPath(dir, "dest"),
         base::JoinPath(dir, "dest2"),
         base::JoinPath(dir, "state"),
         base::JoinPath(dir, "conf"),
         base::JoinPath(dir, "data")};
  // Only state, conf and data are created here; dest and dest2 are left to the operation's setup.
  // Creation errors are ignored.
  for (const auto& d : {w.state, w.conf, w.data})
    (void)base::MkdirAll(d, 0700);
  return w;
}

const Operation* Find(const std::string& name) {
  for (const auto& op : Operations())
    if (op.name == name) return &op;
  return nullptr;
}

Programs DefaultPrograms() {
  Programs p{QB_CRASH_CHILD, QB_FAULT_SHIM};
  // Environment variables override the built-in paths, and unlike TmpParent an empty value is
  // still taken.
  if (const char* c = std::getenv("QB_CRASH_CHILD")) p.child = c;
  if (const char* s = std::getenv("QB_FAULT_SHIM")) p.shim = s;
  return p;
}

// Runs the operation once without a fault in a fresh directory and returns the points the report
// counted. A nonzero exit returns an empty list.
std::vector<Point> Count(const Operation& op, const std::string& tmp, const Programs& progs) {
  base::TempDir dir("qb-crash-", TmpParent(tmp));
  Work w = MakeWork(dir.path());
  op.setup(w);
  RunOutcome o = RunChild(op, w, Fault::kNone, 0, progs);
  if (o.exit_code != 0) return {};
  return ReadReport(base::JoinPath(w.dir, "faults.txt")).counted;
}

std::vector<std::string> RunOnce(const Operation& op, Fault f, long at, const std::string& tmp,
                                 const Programs& progs, RunOutcome* outcome) {
  base::TempDir dir("qb-crash-", TmpParent(tmp));
  Work w = MakeWork(dir.path());
  op.setup(w);
  RunOutcome o = RunChild(op, w, f, at, progs);
  std::vector<std::string> out;
  // A reached kill point where the child did not die by SIGKILL is reported before the operation's
  // own checks.
  if (f == Fault::kKill && o.reached && !o.killed) out.push_back("the child was not killed");
  for (auto& v : op.check(w, o))
    out.push_back(std::move(v));
  // outcome may be null when the caller only needs the violation texts.
  if (outcome) *outcome = std::move(o);
  return out;
}

SweepReport Sweep(const Operation& op, const SweepOptions& opts, const Programs& progs) {
  SweepReport rep;
  rep.op = op.name;
  std::vector<Point> points = Count(op, opts.tmp, progs);
  rep.points = static_cast<long>(points.size());
  if (points.empty()) {
    rep.violations.push_back("the undisturbed run failed or made no counted call");
    return rep;
  }
  for (const auto& p : points)
    ++rep.points_by_call[p.op];
  // Two points count as the same when both the call and the path match.
  auto same = [&](size_t a, size_t b) {
    return points[a].op == points[b].op && points[a].path == points[b].path;
  };
  for (Fault f : opts.faults) {
    for (size_t i = 0; i < points.size(); ++i) {
      const Point& p = points[i];
      if (opts.pick && !opts.pick(f, p)) continue;
      // With ends_of_runs, a point whose neighbours on both sides match it is skipped, so only the
      // ends of each run are tried. For write a, write a, write a, fsync a, indices 0, 2 and 3 are
      // tried and index 1 is skipped.
      if (opts.ends_of_runs && i > 0 && i + 1 < points.size() && same(i - 1, i) && same(i, i + 1)) {
        continue;
      }
      RunOutcome o;
      auto v = RunOnce(op, f, p.n, opts.tmp, progs, &o);
      ++rep.runs;
      // not_reached counts runs where the requested point never fired.
      if (!o.reached) ++rep.not_reached;
      for (auto& text : v) {
        // Every text is prefixed with the fault name, point number, call and path.
        rep.violations.push_back(
            base::Sprintf("%s at %d (%s %s): %s", FaultName(f), p.n, p.op, p.path, text));
      }
    }
  }
  return rep;
}

}  // namespace crashtest
