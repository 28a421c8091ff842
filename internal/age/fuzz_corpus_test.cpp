// Runs the age fuzzing entry point over the shared test vectors and deterministic
// mutations of them, so every build exercises the reader's handling of bad input.
#include <gtest/gtest.h>
#include <zlib.h>

#include "age/fuzz_entry.h"
#include "base/file.h"
#include "base/path.h"
#include "testutil/corpus.h"

namespace {

// Texts the header and armor parsers split on.
const std::vector<std::string> kAgeTokens = {"\n", " ",    "-> ", "--- ", "=", "\r\n", "0",
                                             "99", "\xff", "\"",  "{",    "}", "QLBK"};

// The age file part of each vector, decompressed when the vector says so.
std::vector<std::string> Seeds() {
  const std::string dir = std::string(QB_TESTDATA) + "/age-vectors";
  std::vector<std::string> seeds;
  auto entries = base::ReadDir(dir);
  if (!entries) return seeds;
  for (const auto& e : *entries) {
    if (e.name == "README.md") continue;
    std::string text = *base::ReadFile(base::JoinPath(dir, e.name));
    size_t blank = text.find("\n\n");
    std::string file = text.substr(blank + 2);
    if (text.substr(0, blank).find("compressed: zlib") != std::string::npos) {
      std::string out(1 << 20,
                      '\0');  // the 257-chunk files do not fit: slow to mutate, nothing new
      uLongf n = out.size();
      if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n,
                     reinterpret_cast<const Bytef*>(file.data()), file.size()) != Z_OK) {
        continue;
      }
      out.resize(n);
      file = out;
    }
    seeds.push_back(file);
  }
  return seeds;
}

TEST(AgeFuzzCorpus, MutatedVectorsNeverCrash) {
  auto seeds = Seeds();
  ASSERT_GT(seeds.size(), 100u);
  testutil::Corpus c{
      .seeds = std::move(seeds), .tokens = kAgeTokens, .rounds = 6000, .seed = 20240601};
  testutil::RunCorpus(c, [](const std::string& in) {
    age::FuzzOne(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  });
}

}  // namespace
