// Runs the metadata fuzzing entry point over a fixed pseudo-random corpus: mutations of
// valid EXIF blocks and DNG-like files, so every build exercises the bounds checks.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "media/detail/fuzz_entry.h"
#include "media/detail/tiff_builder.h"

namespace media {
namespace {

using detail::TiffBuilder;

std::vector<std::string> Seeds() {
  std::vector<std::string> seeds;
  for (bool little : {true, false}) {
    TiffBuilder t(little);
    std::string jpeg = "\xFF\xD8" + std::string(200, 'j');
    uint32_t thumb = t.Append(jpeg), preview = t.Append(jpeg + jpeg);
    uint32_t sub = t.AddIfd({{513, 4, 1, preview}, {514, 4, 1, uint32_t(2 * jpeg.size())}});
    uint32_t list = t.AppendLongs({sub, sub});
    uint32_t next =
        t.AddIfd({{254, 4, 1, 1}, {259, 3, 1, 7}, {273, 4, 1, thumb}, {279, 4, 1, 202}});
    t.SetFirstIfd(t.AddIfd({{274, 3, 1, 6}, {330, 4, 2, list}}, next));
    seeds.push_back(t.bytes());
    seeds.push_back(detail::JpegWithExif(t.bytes()));
  }
  return seeds;
}

TEST(MediaFuzzCorpusTest, MutatedInputsKeepTheBounds) {
  std::mt19937 rng(20240517);  // fixed: the same corpus on every run
  auto seeds = Seeds();
  for (const std::string& s : seeds) {
    detail::FuzzOne(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  for (int i = 0; i < 4000; i++) {
    std::string in = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits && !in.empty(); e++) {
      size_t at = rng() % in.size();
      switch (rng() % 5) {
        case 0:  // flip a byte
          in[at] = static_cast<char>(rng());
          break;
        case 1:  // plant an interesting 32-bit value
          for (int k = 0; k < 4 && at + k < in.size(); k++) {
            static const uint32_t kValues[] = {0, 1, 8, 0xFFFFFFFF, 0x7FFFFFFF, 1001, 17, 4 << 20};
            in[at + k] = static_cast<char>(kValues[rng() % 8] >> (8 * k));
          }
          break;
        case 2:  // truncate
          in.resize(at);
          break;
        case 3:  // insert random bytes
          in.insert(at, std::string(rng() % 16, static_cast<char>(rng())));
          break;
        default:  // duplicate a stretch
          in.insert(at, in.substr(rng() % in.size(), rng() % 64));
          break;
      }
    }
    detail::FuzzOne(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  }
  // Pure noise, including the empty input.
  for (int i = 0; i < 500; i++) {
    std::string in(rng() % 300, '\0');
    for (char& c : in)
      c = static_cast<char>(rng());
    detail::FuzzOne(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  }
}

}  // namespace
}  // namespace media
