// Runs the envelope fuzzing entry point over valid envelopes and deterministic
// mutations of them.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "protocol/envelope.h"
#include "protocol/fuzz_entry.h"
#include "testutil/corpus.h"

namespace {

TEST(EnvelopeFuzzCorpus, MutatedEnvelopesNeverCrash) {
  std::vector<std::string> seeds;
  // Three seeds, with empty, short and 3000-byte content, each behind a header with every optional
  // field set, so mutations can reach the date, album and resend handling as well as the body
  // checks.
  for (std::string content : {std::string(), std::string("photo"), std::string(3000, 'x')}) {
    protocol::Header h;
    h.item_id = "3f2b8c1e-9d4a-4e7b-8a6c-0123456789ab";
    h.name = "IMG_0001.JPG";
    h.album = "2024/Été";
    h.taken_at = *base::Time::ParseRFC3339("2024-07-14T10:30:00.25+02:00");
    h.size = static_cast<int64_t>(content.size());
    h.sha256 = base::Sha256Hex(content);
    h.mime = "image/jpeg";
    h.resend = true;
    seeds.push_back(protocol::EncodeEnvelopeHeader(h) + content);
  }
  // The tokens are bits of JSON syntax, small numbers, a non-UTF-8 byte and the magic; the fixed
  // seed means a crash found here reproduces on the next run.
  testutil::Corpus c{.seeds = std::move(seeds),
                     .tokens = {"\n", " ", "=", "\r\n", "0", "99", "-1", "\xff", "\"", "\\", "{",
                                "}", ":", ",", "null", "true", "QLBK"},
                     .rounds = 8000,
                     .seed = 20240602};
  testutil::RunCorpus(c, [](const std::string& in) {
    // Only a crash or abort fails the test; what FuzzOne reads is not checked.
    protocol::FuzzOne(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  });
}

}  // namespace
