#include "stream/scale.h"

#include <algorithm>
#include <cstring>

namespace qv::stream {
namespace {

// The arithmetic must stay bit-exact, so nothing here may be fused into
// multiply-add instructions (the file is built with -ffp-contract=off). The
// hot loops are built for several instruction sets and picked at run time;
// the wider ones only make the lanes wider.
using Pixel = double __attribute__((vector_size(32)));
using SmallPixel = float __attribute__((vector_size(16)));

// Source pixels as floats (exact for bytes, and half the memory traffic of
// doubles), four lanes a pixel, with alpha forced to 255 first: then each
// destination pixel is one multiply-add of whole pixels, and alpha comes out
// of both blends within rounding of 255, so it is stored as 255. Two plain
// loops, because each vectorises on its own.
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) void Widen(const uint8_t* src, uint32_t* opaque,
                                                                               float* out, int n) {
  uint32_t alpha;
  const uint8_t alpha_bytes[4] = {0, 0, 0, 255};
  std::memcpy(&alpha, alpha_bytes, sizeof alpha);
  for (int j = 0; j < n; ++j) {
    uint32_t p;
    std::memcpy(&p, src + 4 * j, sizeof p);
    opaque[j] = p | alpha;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(opaque);
  for (int k = 0; k < 4 * n; ++k) out[k] = bytes[k];
}

__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) void InterpolateAcross(
    const float* src, const int32_t* off0, const int32_t* off1, const double* w0, const double* w1, double* out,
    int n) {
  for (int j = 0; j < n; ++j) {
    SmallPixel p0, p1;
    std::memcpy(&p0, src + off0[j], sizeof p0);
    std::memcpy(&p1, src + off1[j], sizeof p1);
    const Pixel o = __builtin_convertvector(p0, Pixel) * w0[j] + __builtin_convertvector(p1, Pixel) * w1[j];
    std::memcpy(out + 4 * j, &o, sizeof o);
  }
}

__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) void BlendDown(const double* top,
                                                                                   const double* bottom, double w_top,
                                                                                   double w_bottom, uint8_t* out,
                                                                                   int n) {
  for (int k = 0; k < n; ++k) {
    out[k] = static_cast<uint8_t>(static_cast<int32_t>(bottom[k] * w_bottom + top[k] * w_top + 0.5));
  }
}

}  // namespace

int ScaledHeight(int dst_w, int src_w, int src_h) {
  const int64_t h = static_cast<int64_t>(dst_w) * src_h / src_w;
  return static_cast<int>(std::max<int64_t>(h, 1));
}

Rect ScaledArea(const Rect& region, int src_w, int src_h, int dst_w, int dst_h) {
  auto from = [](int64_t dst, int64_t lo, int64_t src) {
    return static_cast<int>(std::max<int64_t>(dst * (lo - 1) / src - 1, 0));
  };
  auto to = [](int64_t dst, int64_t hi, int64_t src) {
    return static_cast<int>(std::min<int64_t>(dst * (hi + 1) / src + 2, dst));
  };
  const int x0 = from(dst_w, region.x, src_w), x1 = to(dst_w, region.x + region.w, src_w);
  const int y0 = from(dst_h, region.y, src_h), y1 = to(dst_h, region.y + region.h, src_h);
  return {x0, y0, x1 - x0, y1 - y0};
}

void Scaler::Prepare(int src_w, int src_h, int dst_w, int dst_h) {
  if (src_w == src_w_ && src_h == src_h_ && dst_w == dst_w_ && dst_h == dst_h_) return;
  src_w_ = src_w, src_h_ = src_h, dst_w_ = dst_w, dst_h_ = dst_h;
  auto fill = [](int src, int dst, std::vector<int32_t>& i0, std::vector<int32_t>& i1, std::vector<double>& w0,
                 std::vector<double>& w1) {
    i0.resize(dst), i1.resize(dst), w0.resize(dst), w1.resize(dst);
    const double span = static_cast<double>(std::max(dst - 1, 1));
    for (int j = 0; j < dst; ++j) {
      const double s = static_cast<double>(src - 1) * j / span;
      const int lo = static_cast<int>(s);
      const double t = s - lo;
      i0[j] = lo;
      i1[j] = std::min(lo + 1, src - 1);
      w0[j] = 1 - t;
      w1[j] = t;
    }
  };
  fill(src_w, dst_w, off0_, off1_, wx0_, wx1_);
  for (auto& o : off0_) o *= 4;
  for (auto& o : off1_) o *= 4;
  fill(src_h, dst_h, y0_, y1_, wy0_, wy1_);
  for (auto& line : lines_) line.assign(static_cast<size_t>(dst_w) * 4, 0.0);
  opaque_.assign(static_cast<size_t>(src_w), 0);
  wide_.assign(static_cast<size_t>(src_w) * 4, 0.0f);
}

// Source row `y` interpolated across destination columns [from, to), kept in
// whichever line buffer is not `avoid`.
const double* Scaler::Interpolated(const ImageView& src, int y, int from, int to, int avoid) {
  for (int i = 0; i < 2; ++i) {
    if (line_row_[i] == y) return lines_[i].data();
  }
  const int slot = avoid == 0 ? 1 : 0;
  line_row_[slot] = y;
  const int lo = off0_[from] / 4, hi = off1_[to - 1] / 4;
  Widen(src.At(lo, y), opaque_.data(), wide_.data() + 4 * lo, hi - lo + 1);
  InterpolateAcross(wide_.data(), off0_.data() + from, off1_.data() + from, wx0_.data() + from, wx1_.data() + from,
                    lines_[slot].data() + 4 * from, to - from);
  return lines_[slot].data();
}

void Scaler::Scale(const ImageView& src, const ImageView& dst, const Rect& area) {
  Prepare(src.width, src.height, dst.width, dst.height);
  const int x0 = std::max(area.x, 0), x1 = std::min(area.x + area.w, dst.width);
  const int y0 = std::max(area.y, 0), y1 = std::min(area.y + area.h, dst.height);
  if (x1 <= x0 || y1 <= y0) return;
  line_row_[0] = line_row_[1] = -1;
  for (int i = y0; i < y1; ++i) {
    const int bottom_slot = line_row_[0] == y1_[i] ? 0 : line_row_[1] == y1_[i] ? 1 : -1;
    const double* top = Interpolated(src, y0_[i], x0, x1, bottom_slot);
    const int top_slot = top == lines_[0].data() ? 0 : 1;
    const double* bottom = Interpolated(src, y1_[i], x0, x1, top_slot);
    BlendDown(top + 4 * x0, bottom + 4 * x0, wy0_[i], wy1_[i], dst.At(x0, i), 4 * (x1 - x0));
  }
}

}  // namespace qv::stream
