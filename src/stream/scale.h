#pragma once

#include <cstdint>
#include <vector>

#include "base/image.h"

namespace qv::stream {

// Height of a `src_w` × `src_h` image scaled to width `dst_w`: truncated, but
// never 0.
int ScaledHeight(int dst_w, int src_w, int src_h);

// The destination pixels of a `src_w` × `src_h` → `dst_w` × `dst_h` scaling
// that can depend on the source pixels in `region`, with a margin.
Rect ScaledArea(const Rect& region, int src_w, int src_h, int dst_w, int dst_h);

// Bilinear scaling with the corner pixels of source and destination aligned.
// Every colour byte is exactly
//   top    = p(x0, y0) × (1 − tx) + p(x1, y0) × tx
//   bottom = p(x0, y1) × (1 − tx) + p(x1, y1) × tx
//   value  = ⌊bottom × ty + top × (1 − ty) + 0.5⌋
// in double precision, where sx = (W − 1) × j / max(w′ − 1, 1), x0 = ⌊sx⌋,
// tx = sx − x0, x1 = min(x0 + 1, W − 1), and likewise for rows; alpha is 255.
// Weights and offsets are kept per destination column and row, so they are
// computed again only when the sizes change.
class Scaler {
 public:
  // Recomputes the pixels of `dst` inside `area` from `src`.
  void Scale(const ImageView& src, const ImageView& dst, const Rect& area);

 private:
  void Prepare(int src_w, int src_h, int dst_w, int dst_h);
  const double* Interpolated(const ImageView& src, int y, int from, int to, int avoid);

  int src_w_ = 0, src_h_ = 0, dst_w_ = 0, dst_h_ = 0;
  // Per destination column: where the two source pixels start in a row of
  // floats, and their weights.
  std::vector<int32_t> off0_, off1_;
  std::vector<double> wx0_, wx1_;
  // Per destination row: the two source rows and their weights.
  std::vector<int32_t> y0_, y1_;
  std::vector<double> wy0_, wy1_;
  // Two source rows interpolated across, four lanes per destination pixel;
  // a destination row blends two of them, and neighbouring destination rows
  // often share one.
  std::vector<double> lines_[2];
  int line_row_[2] = {-1, -1};
  // The source row being interpolated: its pixels made opaque, then as floats.
  std::vector<uint32_t> opaque_;
  std::vector<float> wide_;
};

}  // namespace qv::stream
