// Deterministic mutations of seed inputs, for the corpus tests that run the fuzzing
// entry points on every build (tests only).
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace age::fuzztest {

// Runs `one` on each seed, on `rounds` mutated seeds and on some pure noise.
template <class F>
void RunCorpus(const std::vector<std::string>& seeds, int rounds, uint32_t seed, F&& one) {
  std::mt19937 rng(seed);  // fixed: the same corpus on every run
  for (const std::string& s : seeds)
    one(s);
  for (int i = 0; i < rounds; i++) {
    std::string in = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits && !in.empty(); e++) {
      size_t at = rng() % in.size();
      switch (rng() % 5) {
        case 0:  // flip a byte
          in[at] = static_cast<char>(rng());
          break;
        case 1:  // plant a text that parsers care about
        {
          static const char* kTokens[] = {"\n", " ",    "-> ", "--- ", "=", "\r\n", "0",
                                          "99", "\xff", "\"",  "{",    "}", "QLBK"};
          in.insert(at, kTokens[rng() % (sizeof kTokens / sizeof *kTokens)]);
          break;
        }
        case 2:  // truncate
          in.resize(at);
          break;
        case 3:  // delete a stretch
          in.erase(at, rng() % 32);
          break;
        default:  // duplicate a stretch
          in.insert(at, in.substr(rng() % in.size(), rng() % 64));
          break;
      }
    }
    one(in);
  }
  for (int i = 0; i < 300; i++) {
    std::string in(rng() % 200, '\0');
    for (char& c : in)
      c = static_cast<char>(rng());
    one(in);
  }
}

}  // namespace age::fuzztest
