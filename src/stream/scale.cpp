#include "stream/scale.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qv::stream {
namespace {

static_assert(std::endian::native == std::endian::little, "pixels are read and written as 32-bit words");

// The rule is computed in single precision first, which is twice as wide per
// vector as double and keeps the two interpolated rows small enough to stay
// in cache. Against the double-precision result, before truncation:
//   float weights are within 2⁻²⁵ of the double ones, so each weighted sum of
//   bytes moves by at most 510 × 2⁻²⁵ < 2⁻¹⁶;
//   each float operation on a value below 256 rounds by at most 2⁻¹⁷;
//   the across pass (2⁻¹⁶ + 3 × 2⁻¹⁷) carries through weights summing to 1,
//   the down pass adds 2⁻¹⁶ + 3 × 2⁻¹⁷ and the + 0.5 another 2⁻¹⁷;
//   the double-precision roundings are below 2⁻⁴⁰ in all.
// So the two sums before truncation differ by less than 12 × 2⁻¹⁷ < kBand.
// Where the float sum lies at least kBand from every integer, both truncate
// alike; nearer than that (about one channel in four thousand), the pixel is
// computed again in double precision. Nothing here may be fused into
// multiply-add instructions (the file is built with -ffp-contract=off), and
// the scalar tails do the very same float operations as the vector lanes.
constexpr float kBand = 1.0f / 8192;

constexpr int kLanes = 8;
using Floats = float __attribute__((vector_size(4 * kLanes)));
using Ints = int32_t __attribute__((vector_size(4 * kLanes)));
using Words = uint32_t __attribute__((vector_size(4 * kLanes)));

// Unaligned moves; vectors are passed by reference only, as their size
// depends on the instruction set.
template <class T>
void Load(T& v, const void* p) {
  std::memcpy(&v, p, sizeof v);
}
template <class T>
void Store(void* p, const T& v) {
  std::memcpy(p, &v, sizeof v);
}

// The hot loops are built for several instruction sets and picked at run
// time; the wider ones only make the lanes wider.
#define QV_LANES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))

// Source row `row` interpolated across destination columns: colour c of
// column j goes to plane c at j.
QV_LANES void InterpolateAcross(const uint8_t* row, const int32_t* x0, const int32_t* x1, const float* w0,
                                const float* w1, float* r, float* g, float* b, int n) {
  auto pixel = [row](int32_t x) {
    uint32_t p;
    Load(p, row + 4 * static_cast<std::ptrdiff_t>(x));
    return p;
  };
  float* const planes[3] = {r, g, b};
  int j = 0;
  for (; j + kLanes <= n; j += kLanes) {
    Words p, q;
    for (int k = 0; k < kLanes; ++k) p[k] = pixel(x0[j + k]), q[k] = pixel(x1[j + k]);
    Floats a, c;
    Load(a, w0 + j), Load(c, w1 + j);
    for (int ch = 0; ch < 3; ++ch) {
      const int shift = 8 * ch;
      const Ints lo = reinterpret_cast<Ints>(p >> shift & 255), hi = reinterpret_cast<Ints>(q >> shift & 255);
      Store(planes[ch] + j, __builtin_convertvector(lo, Floats) * a + __builtin_convertvector(hi, Floats) * c);
    }
  }
  for (; j < n; ++j) {
    const uint32_t p = pixel(x0[j]), q = pixel(x1[j]);
    for (int ch = 0; ch < 3; ++ch) {
      const int shift = 8 * ch;
      planes[ch][j] = static_cast<float>(p >> shift & 255) * w0[j] + static_cast<float>(q >> shift & 255) * w1[j];
    }
  }
}

// Blends two interpolated rows (planes `plane` apart) into destination
// pixels. Lists in `doubtful` the columns whose float sums cannot decide
// them, and returns how many there are.
QV_LANES int BlendDown(const float* top, const float* bottom, std::ptrdiff_t plane, float w_top, float w_bottom,
                       uint8_t* out, int32_t* doubtful, int n) {
  int count = 0;
  int j = 0;
  for (; j + kLanes <= n; j += kLanes) {
    Ints near = {};
    Words px = {};
    px |= 0xff000000u;
    for (int ch = 0; ch < 3; ++ch) {
      const std::ptrdiff_t at = j + ch * plane;
      Floats lo, hi;
      Load(lo, bottom + at), Load(hi, top + at);
      const Floats v = lo * w_bottom + hi * w_top + 0.5f;
      const Ints t = __builtin_convertvector(v, Ints);
      const Floats frac = v - __builtin_convertvector(t, Floats);  // exact: t ≤ v < 2t, or t = 0
      near |= (frac < kBand) | (frac > 1 - kBand);
      px |= reinterpret_cast<Words>(t) << (8 * ch);
    }
    Store(out + 4 * j, px);
    Ints none = {};
    if (std::memcmp(&near, &none, sizeof near) != 0) {
      for (int k = 0; k < kLanes; ++k) {
        if (near[k]) doubtful[count++] = j + k;
      }
    }
  }
  for (; j < n; ++j) {
    bool near = false;
    uint32_t px = 0xff000000u;
    for (int ch = 0; ch < 3; ++ch) {
      const std::ptrdiff_t at = j + ch * plane;
      const float v = bottom[at] * w_bottom + top[at] * w_top + 0.5f;
      const int32_t t = static_cast<int32_t>(v);
      const float frac = v - static_cast<float>(t);
      near |= frac < kBand || frac > 1 - kBand;
      px |= static_cast<uint32_t>(t) << (8 * ch);
    }
    Store(out + 4 * j, px);
    if (near) doubtful[count++] = j;
  }
  return count;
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
  fill(src_w, dst_w, x0_, x1_, wx0_, wx1_);
  fill(src_h, dst_h, y0_, y1_, wy0_, wy1_);
  fx0_.assign(wx0_.begin(), wx0_.end());
  fx1_.assign(wx1_.begin(), wx1_.end());
  for (auto& line : lines_) line.assign(static_cast<size_t>(dst_w) * 3, 0.0f);
  doubtful_.assign(static_cast<size_t>(dst_w), 0);
}

const float* Scaler::Interpolated(const ImageView& src, int y, int from, int to, int avoid) {
  for (int i = 0; i < 2; ++i) {
    if (line_row_[i] == y) return lines_[i].data();
  }
  const int slot = avoid == 0 ? 1 : 0;
  line_row_[slot] = y;
  float* r = lines_[slot].data();
  InterpolateAcross(src.Row(y), x0_.data() + from, x1_.data() + from, fx0_.data() + from, fx1_.data() + from,
                    r + from, r + dst_w_ + from, r + 2 * dst_w_ + from, to - from);
  return r;
}

void Scaler::Exact(const ImageView& src, int i, int j, uint8_t* out) const {
  const uint8_t *p00 = src.At(x0_[j], y0_[i]), *p10 = src.At(x1_[j], y0_[i]);
  const uint8_t *p01 = src.At(x0_[j], y1_[i]), *p11 = src.At(x1_[j], y1_[i]);
  for (int c = 0; c < 3; ++c) {
    const double top = p00[c] * wx0_[j] + p10[c] * wx1_[j];
    const double bottom = p01[c] * wx0_[j] + p11[c] * wx1_[j];
    out[c] = static_cast<uint8_t>(static_cast<int32_t>(bottom * wy1_[i] + top * wy0_[i] + 0.5));
  }
}

void Scaler::Scale(const ImageView& src, const ImageView& dst, const Rect& area) {
  Prepare(src.width, src.height, dst.width, dst.height);
  const int x0 = std::max(area.x, 0), x1 = std::min(area.x + area.w, dst.width);
  const int y0 = std::max(area.y, 0), y1 = std::min(area.y + area.h, dst.height);
  if (x1 <= x0 || y1 <= y0) return;
  line_row_[0] = line_row_[1] = -1;
  for (int i = y0; i < y1; ++i) {
    const int bottom_slot = line_row_[0] == y1_[i] ? 0 : line_row_[1] == y1_[i] ? 1 : -1;
    const float* top = Interpolated(src, y0_[i], x0, x1, bottom_slot);
    const int top_slot = top == lines_[0].data() ? 0 : 1;
    const float* bottom = Interpolated(src, y1_[i], x0, x1, top_slot);
    const int n = BlendDown(top + x0, bottom + x0, dst_w_, static_cast<float>(wy0_[i]), static_cast<float>(wy1_[i]),
                            dst.At(x0, i), doubtful_.data(), x1 - x0);
    for (int k = 0; k < n; ++k) Exact(src, i, x0 + doubtful_[k], dst.At(x0 + doubtful_[k], i));
  }
}

}  // namespace qv::stream
