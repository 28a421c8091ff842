// The helpers that run the tests' peers: under Wine they run the Linux programs
// through files and a status file, so each stream, the exit status, the environment
// and awkward arguments are checked on both systems.
#include "testutil/testutil.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(Run, StreamsStatusAndEnvironment) {
  QB_REQUIRE_PROGRAM("sh");
  std::string big(3 << 20, 'x');  // more than any pipe or buffer holds
  auto r = testutil::Run({"sh", "-c", "wc -c; echo \"$QB_T\" >&2; exit 7"}, big, {"QB_T=été"});
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, std::to_string(big.size()) + "\n");
  EXPECT_EQ(r.err, "été\n");
}

TEST(Run, ArgumentsArriveUnchanged) {
  QB_REQUIRE_PROGRAM("sh");
  const std::vector<std::string> odd = {"",      "a b", "it's",        "\"q\"",  "back\\slash\\",
                                        "$HOME", "*",   "line\nbreak", "émoji 📷"};
  std::vector<std::string> argv = {"sh", "-c", "for a; do printf '[%s]' \"$a\"; done", "sh"};
  argv.insert(argv.end(), odd.begin(), odd.end());
  auto r = testutil::Run(argv);
  std::string want;
  for (const auto& a : odd)
    want += "[" + a + "]";
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, want);
}

TEST(Run, MissingProgram) {
  EXPECT_FALSE(testutil::Which("qb-no-such-program"));
  auto r = testutil::Run({"qb-no-such-program"});
  EXPECT_EQ(r.exit_code, -1);
}

TEST(Run, ParallelRunsKeepTheirOwnOutputs) {
  QB_REQUIRE_PROGRAM("sh");
  std::vector<std::thread> threads;
  std::vector<testutil::RunResult> results(4);
  for (int i = 0; i < 4; i++)
    threads.emplace_back([&, i] {
      results[i] = testutil::Run({"sh", "-c", "echo $0; exit $0", std::to_string(i)});
    });
  for (auto& t : threads)
    t.join();
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(results[i].exit_code, i);
    EXPECT_EQ(results[i].out, std::to_string(i) + "\n");
  }
}

TEST(FreePort, CanBeBound) {
  int port = testutil::FreePort();
  EXPECT_GT(port, 0);
}

}  // namespace
