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
// computed again only when the sizes change. The result is exactly that of the
// rule; most pixels are decided in single precision.
class Scaler {
 public:
  // Recomputes the pixels of `dst` inside `area` from `src`.
  void Scale(const ImageView& src, const ImageView& dst, const Rect& area);

 private:
  void Prepare(int src_w, int src_h, int dst_w, int dst_h);
  const float* Interpolated(const ImageView& src, int y, int from, int to, int avoid);
  // Destination pixel (j, i) by the rule itself, in double precision.
  void Exact(const ImageView& src, int i, int j, uint8_t* out) const;

  int src_w_ = 0, src_h_ = 0, dst_w_ = 0, dst_h_ = 0;
  // Per destination column: the two source columns and their weights, also
  // rounded to float.
  std::vector<int32_t> x0_, x1_;
  std::vector<double> wx0_, wx1_;
  std::vector<float> fx0_, fx1_;
  // Per destination row: the two source rows and their weights.
  std::vector<int32_t> y0_, y1_;
  std::vector<double> wy0_, wy1_;
  // Two source rows interpolated across, as three planes of floats (red,
  // green, blue) of one value per destination column; a destination row
  // blends two of them, and neighbouring destination rows often share one.
  std::vector<float> lines_[2];
  int line_row_[2] = {-1, -1};
  // The columns of the row being blended whose float sums were too near a
  // rounding boundary to decide.
  std::vector<int32_t> doubtful_;
};

}  // namespace qv::stream
