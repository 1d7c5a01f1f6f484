/*
 * Computes the scaler's expected output with plain bilinear interpolation in doubles, end pixels
 * mapped onto end pixels, so tests can compare results byte for byte.
 */
#pragma once

#include <algorithm>
#include <cstdint>

#include "base/image.h"

namespace qv::stream {

// The scaling rule written out directly, one pixel at a time.
inline Image ReferenceScale(const ImageView& src, int dst_w) {
  const int W = src.width, H = src.height;
  // The height keeps the aspect ratio, is floored, and is at least 1: 37x23 scaled to width 20
  // gives 460/37 = 12 rows.
  const int h = std::max(dst_w * H / W, 1);
  Image out(dst_w, h);
  for (int i = 0; i < h; ++i) {
    const double sy = static_cast<double>(H - 1) * i / std::max(h - 1, 1);
    const int y0 = static_cast<int>(sy);
    const double ty = sy - y0;
    const int y1 = std::min(y0 + 1, H - 1);
    for (int j = 0; j < dst_w; ++j) {
      const double sx = static_cast<double>(W - 1) * j / std::max(dst_w - 1, 1);
      const int x0 = static_cast<int>(sx);
      const double tx = sx - x0;
      const int x1 = std::min(x0 + 1, W - 1);
      uint8_t* d = out.View().At(j, i);
      for (int c = 0; c < 3; ++c) {
        const double top = src.At(x0, y0)[c] * (1 - tx) + src.At(x1, y0)[c] * tx;
        const double bottom = src.At(x0, y1)[c] * (1 - tx) + src.At(x1, y1)[c] * tx;
        // Adding 0.5 and then truncating rounds halves up, so a blend of exactly 127.5 becomes
        // 128.
        d[c] = static_cast<uint8_t>(static_cast<int>(bottom * ty + top * (1 - ty) + 0.5));
      }
      d[3] = 255;
    }
  }
  return out;
}

}  // namespace qv::stream
