// Deterministic mutations of seed inputs, for the corpus tests that run the fuzzing
// entry points on every build.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace testutil {

struct Corpus {
  std::vector<std::string> seeds;
  // Byte strings the parser under test cares about, planted into the seeds: inserted,
  // or written over what stands there.
  std::vector<std::string> tokens;
  int rounds = 4000;  // mutated seeds
  int max_edits = 6;  // edits per mutated seed, at least one
  int noise = 300;    // inputs of pure noise, the empty one included
  size_t noise_len = 200;
  uint32_t seed = 1;  // fixed: the same corpus on every run
};

// Runs `one` on each seed, on the mutated seeds and on the noise.
template <class F>
void RunCorpus(const Corpus& c, F&& one) {
  std::mt19937 rng(c.seed);
  for (const std::string& s : c.seeds)
    one(s);
  for (int i = 0; i < c.rounds && !c.seeds.empty(); i++) {
    std::string in = c.seeds[rng() % c.seeds.size()];
    int edits = 1 + static_cast<int>(rng() % c.max_edits);
    for (int e = 0; e < edits && !in.empty(); e++) {
      size_t at = rng() % in.size();
      switch (rng() % 7) {
        case 0:  // flip a byte
          in[at] = static_cast<char>(rng());
          break;
        case 1:  // insert a token
          if (!c.tokens.empty()) in.insert(at, c.tokens[rng() % c.tokens.size()]);
          break;
        case 2:  // write a token over what is there
          if (!c.tokens.empty()) {
            const std::string& t = c.tokens[rng() % c.tokens.size()];
            in.replace(at, std::min(t.size(), in.size() - at), t);
          }
          break;
        case 3:  // truncate
          in.resize(at);
          break;
        case 4:  // delete a stretch
          in.erase(at, rng() % 32);
          break;
        case 5:  // insert random bytes
          in.insert(at, std::string(rng() % 16, static_cast<char>(rng())));
          break;
        default:  // duplicate a stretch
          in.insert(at, in.substr(rng() % in.size(), rng() % 64));
          break;
      }
    }
    one(in);
  }
  for (int i = 0; i < c.noise; i++) {
    std::string in(rng() % c.noise_len, '\0');
    for (char& ch : in)
      ch = static_cast<char>(rng());
    one(in);
  }
}

}  // namespace testutil
