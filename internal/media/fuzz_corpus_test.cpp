// Runs the metadata fuzzing entry point over a fixed pseudo-random corpus: mutations of
// valid EXIF blocks and DNG-like files, so every build exercises the bounds checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/detail/fuzz_entry.h"
#include "media/detail/tiff_builder.h"
#include "testutil/corpus.h"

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

// Little-endian 32-bit values that offsets and counts in the blocks trip on.
std::vector<std::string> Values() {
  std::vector<std::string> out;
  for (uint32_t v : {0u, 1u, 8u, 0xFFFFFFFFu, 0x7FFFFFFFu, 1001u, 17u, 4u << 20}) {
    std::string b(4, '\0');
    for (int k = 0; k < 4; k++)
      b[k] = static_cast<char>(v >> (8 * k));
    out.push_back(b);
  }
  return out;
}

TEST(MediaFuzzCorpusTest, MutatedInputsKeepTheBounds) {
  testutil::Corpus c{.seeds = Seeds(),
                     .tokens = Values(),
                     .max_edits = 8,
                     .noise = 500,
                     .noise_len = 300,
                     .seed = 20240517};
  testutil::RunCorpus(c, [](const std::string& in) {
    detail::FuzzOne(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  });
}

}  // namespace
}  // namespace media
