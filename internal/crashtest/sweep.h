// Crash and I/O-error sweeps: an operation runs in a child process under the fault
// library (faultfs.c), which counts its file-system calls under the run's folders; for
// N = 1, 2, ... up to that count, a fresh run makes the N-th call fail (EIO, ENOSPC)
// or kills the child at it. After every run the operation is restarted the way the
// agent would restart it, and the operation's invariants are checked.
//
// An operation is four functions over a run's folders (Work): Setup (in the test
// process, no faults), Run (in the child, under faults: what the agent does), and
// Check (in the test process: recover and judge). Operations are found by name, so
// the child program and the test process agree on them; a new one (the folder move
// of a profile, say) is one more entry in Operations().
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace crashtest {

// The folders of one run. Every call under dest, dest2, state and conf is counted;
// names that appear under dest or dest2 must reach the disk before a database commit.
struct Work {
  std::string dir;    // the run's own folder
  std::string dest;   // a profile's destination root (marked)
  std::string dest2;  // where photos move to (a folder move's new destination)
  std::string state;  // the state folder: the items database
  std::string conf;   // the configuration folder: "agent.json", "relay-links.json"
  std::string data;   // what Setup leaves for Run and Check (not counted)
};

enum class Fault { kNone, kEIO, kENOSPC, kKill };
const char* FaultName(Fault f);

// What one run under faults did.
struct RunOutcome {
  Fault fault = Fault::kNone;
  long at = 0;           // the call acted on (0: none)
  bool reached = false;  // the child met that call
  bool killed = false;   // it died of SIGKILL
  int exit_code = -1;    // when it exited
  std::string out;       // its standard output: what the operation reported
  std::string err;       // its standard error
  // Commits made while a new name under dest was not flushed yet; the operation's check
  // judges whether a commit relied on it.
  std::vector<std::string> durability;
};

struct Operation {
  std::string name;
  std::function<void(const Work&)> setup;
  // In the child. Prints what the operation reported and returns the exit code: 0
  // only when the operation reported success.
  std::function<int(const Work&)> run;
  // Recovers and checks; every broken invariant is one text.
  std::function<std::vector<std::string>(const Work&, const RunOutcome&)> check;
  bool in_test = false;  // swept in the unit tests too (bounded), not only by the full sweep
};

// Every operation, by name.
const std::vector<Operation>& Operations();
const Operation* Find(const std::string& name);

// The folders of a run under dir (created).
Work MakeWork(const std::string& dir);

// One counted call of an undisturbed run.
struct Point {
  long n = 0;
  std::string op;  // "open", "write", "fsync", "rename", ...
  std::string path;
};

struct SweepOptions {
  std::vector<Fault> faults = {Fault::kEIO, Fault::kENOSPC, Fault::kKill};
  // Which points a fault is tried at; empty: every point.
  std::function<bool(Fault, const Point&)> pick;
  // Of consecutive calls of one kind on one file (the frames of one database commit,
  // the pieces of one copy), only the first and the last.
  bool ends_of_runs = false;
  std::string tmp;  // parent folder of the runs; empty: $QB_CRASH_TMP, /dev/shm or TMPDIR
};

struct SweepReport {
  std::string op;
  long points = 0;  // counted calls of an undisturbed run
  std::map<std::string, long> points_by_call;
  int runs = 0;
  int not_reached = 0;                  // runs that ended before their point (the count varied)
  std::vector<std::string> violations;  // "<fault> at <n> (<op> <path>): <text>"
};

// The paths of the child program and of the fault library, set by the build.
struct Programs {
  std::string child;
  std::string shim;
};
Programs DefaultPrograms();

// Counts the points of op, then runs it once per chosen point and fault.
SweepReport Sweep(const Operation& op, const SweepOptions& opts = {},
                  const Programs& progs = DefaultPrograms());

// One run of op at point `at` with fault f in a fresh folder under tmp, checked.
std::vector<std::string> RunOnce(const Operation& op, Fault f, long at, const std::string& tmp,
                                 const Programs& progs = DefaultPrograms(),
                                 RunOutcome* outcome = nullptr);

// The counted calls of an undisturbed run of op.
std::vector<Point> Count(const Operation& op, const std::string& tmp,
                         const Programs& progs = DefaultPrograms());

}  // namespace crashtest
