// Triangle-filter scaling over a stream of rows: a separable filter whose horizontal
// pass runs as each row arrives and whose vertical pass keeps only its window of rows.
#include "gallery/detail/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace gallery::detail {

Size FitSize(int w, int h, int px) {
  px = std::max(px, 1);
  if (w <= px && h <= px) return {w, h};
  if (w >= h) return {px, std::max(1, static_cast<int>(int64_t{px} * h / w))};
  return {std::max(1, static_cast<int>(int64_t{px} * w / h)), px};
}

// Weights of a triangle of radius one source pixel, widened by the shrink factor so that
// every source pixel contributes, normalised to sum to one for each destination pixel.
void Resampler::Plan(int sn, int dn, std::vector<Taps>& taps, std::vector<float>& weights) {
  double scale = static_cast<double>(sn) / dn;
  double half = 1, arg_scale = 1;
  if (scale > 1) {
    half *= scale;
    arg_scale = 1 / scale;
  }
  taps.resize(dn);
  std::vector<double> w;
  for (int x = 0; x < dn; x++) {
    double center = (x + 0.5) * scale - 0.5;
    int i = std::max(0, static_cast<int>(std::floor(center - half)));
    int j = std::min(sn, static_cast<int>(std::ceil(center + half)));
    j = std::max(j, i);
    w.clear();
    double total = 0;
    for (int k = i; k < j; k++) {
      double t = std::abs((k - center) * arg_scale);
      double v = t < 1 ? 1 - t : 0;
      w.push_back(v);
      total += v;
    }
    // Trim the zero weights at the ends so that the window is as short as it can be.
    int lo = 0, hi = static_cast<int>(w.size());
    while (lo < hi && w[lo] == 0)
      lo++;
    while (hi > lo && w[hi - 1] == 0)
      hi--;
    if (lo == hi) {  // cannot happen for a shrink, but never divide by zero
      int k = std::clamp(static_cast<int>(std::lround(center)), 0, sn - 1);
      taps[x] = {k, 1, static_cast<int>(weights.size())};
      weights.push_back(1);
      continue;
    }
    taps[x] = {i + lo, hi - lo, static_cast<int>(weights.size())};
    for (int k = lo; k < hi; k++)
      weights.push_back(static_cast<float>(w[k] / total));
  }
}

Resampler::Resampler(int sw, int sh, int dw, int dh)
    : sw_(sw), sh_(sh), dw_(dw), dh_(dh), identity_(sw == dw && sh == dh) {
  out_.width = dw;
  out_.height = dh;
  out_.rgb.resize(static_cast<size_t>(dw) * dh * 3);
  if (identity_) return;
  Plan(sw, dw, htaps_, hweights_);
  Plan(sh, dh, vtaps_, vweights_);
  int window = 1;
  for (const Taps& t : vtaps_)
    window = std::max(window, t.count);
  ring_.assign(window, std::vector<float>(static_cast<size_t>(dw) * 3));
  acc_.resize(static_cast<size_t>(dw) * 3);
}

void Resampler::PushRow(const uint8_t* row) {
  if (received_ >= sh_) return;
  if (identity_) {
    std::memcpy(out_.rgb.data() + static_cast<size_t>(received_) * dw_ * 3, row,
                static_cast<size_t>(dw_) * 3);
    received_++;
    return;
  }
  float* h = ring_[received_ % ring_.size()].data();
  for (int x = 0; x < dw_; x++) {
    const Taps& t = htaps_[x];
    const uint8_t* p = row + static_cast<size_t>(t.start) * 3;
    const float* w = hweights_.data() + t.weight;
    float r = 0, g = 0, b = 0;
    for (int k = 0; k < t.count; k++, p += 3) {
      r += w[k] * p[0];
      g += w[k] * p[1];
      b += w[k] * p[2];
    }
    h[3 * x] = r;
    h[3 * x + 1] = g;
    h[3 * x + 2] = b;
  }
  received_++;
  EmitReady();
}

// Writes every destination row whose whole window of source rows has arrived.
void Resampler::EmitReady() {
  const size_t n = acc_.size();
  while (next_out_ < dh_) {
    const Taps& t = vtaps_[next_out_];
    if (t.start + t.count > received_) return;
    std::fill(acc_.begin(), acc_.end(), 0.0f);
    for (int k = 0; k < t.count; k++) {
      float w = vweights_[t.weight + k];
      const float* src = ring_[(t.start + k) % ring_.size()].data();
      for (size_t i = 0; i < n; i++)
        acc_[i] += w * src[i];
    }
    uint8_t* dst = out_.rgb.data() + static_cast<size_t>(next_out_) * n;
    for (size_t i = 0; i < n; i++) {
      float v = acc_[i] + 0.5f;
      dst[i] = static_cast<uint8_t>(v <= 0 ? 0 : v >= 255 ? 255 : v);
    }
    next_out_++;
  }
}

Image Resampler::Take() {
  return std::move(out_);
}

Image Orient(Image src, int o) {
  if (o < 2 || o > 8) return src;
  const int w = src.width, h = src.height;
  Image dst;
  bool swap = o >= 5;
  dst.width = swap ? h : w;
  dst.height = swap ? w : h;
  dst.rgb.resize(src.rgb.size());
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      int dx, dy;
      switch (o) {
        case 2:
          dx = w - 1 - x, dy = y;
          break;
        case 3:
          dx = w - 1 - x, dy = h - 1 - y;
          break;
        case 4:
          dx = x, dy = h - 1 - y;
          break;
        case 5:
          dx = y, dy = x;
          break;
        case 6:
          dx = h - 1 - y, dy = x;
          break;
        case 7:
          dx = h - 1 - y, dy = w - 1 - x;
          break;
        default:
          dx = y, dy = w - 1 - x;
          break;
      }
      std::memcpy(&dst.rgb[(static_cast<size_t>(dy) * dst.width + dx) * 3],
                  &src.rgb[(static_cast<size_t>(y) * w + x) * 3], 3);
    }
  }
  return dst;
}

}  // namespace gallery::detail
