// Streaming bilinear (triangle filter) scaling: source rows go in one at a time and
// only a few filtered rows are held, so a large picture never needs a second copy.
#pragma once

#include <cstdint>
#include <vector>

#include "gallery/detail/picture.h"

namespace gallery::detail {

class Resampler {
 public:
  // RGB rows of sw pixels, sh of them, into a dw × dh picture (dw <= sw, dh <= sh).
  Resampler(int sw, int sh, int dw, int dh);
  int source_width() const { return sw_; }
  // The next source row, sw * 3 bytes.
  void PushRow(const uint8_t* row);
  // The picture, once all sh rows were pushed.
  Image Take();

 private:
  struct Taps {
    int start = 0;   // first source index
    int count = 0;   // contiguous source indexes
    int weight = 0;  // index of the first weight
  };
  static void Plan(int sn, int dn, std::vector<Taps>& taps, std::vector<float>& weights);
  void EmitReady();

  int sw_, sh_, dw_, dh_;
  bool identity_;
  std::vector<Taps> htaps_, vtaps_;
  std::vector<float> hweights_, vweights_;
  std::vector<std::vector<float>> ring_;  // horizontally filtered rows, by source row
  std::vector<float> acc_;
  int received_ = 0;
  int next_out_ = 0;
  Image out_;
};

}  // namespace gallery::detail
