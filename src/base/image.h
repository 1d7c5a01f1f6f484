#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qv {

// A rectangle in pixels; empty when either side is not positive.
struct Rect {
  int x = 0, y = 0, w = 0, h = 0;

  bool Empty() const { return w <= 0 || h <= 0; }
  // The smallest rectangle holding both; an empty side is ignored.
  Rect Union(const Rect& o) const {
    if (Empty()) return o;
    if (o.Empty()) return *this;
    int x0 = std::min(x, o.x), y0 = std::min(y, o.y);
    int x1 = std::max(x + w, o.x + o.w), y1 = std::max(y + h, o.y + o.h);
    return {x0, y0, x1 - x0, y1 - y0};
  }
  bool operator==(const Rect&) const = default;
};

// Non-owning RGBA pixels: 4 bytes per pixel (red, green, blue, alpha), rows
// `stride` bytes apart, origin (0, 0) at the top left.
struct ImageView {
  uint8_t* pix = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;

  uint8_t* Row(int y) const { return pix + static_cast<std::ptrdiff_t>(y) * stride; }
  uint8_t* At(int x, int y) const { return Row(y) + static_cast<std::ptrdiff_t>(x) * 4; }
  // The pixels of `r`, which must lie inside this image; no copy.
  ImageView Sub(const Rect& r) const { return {At(r.x, r.y), r.w, r.h, stride}; }
};

// An RGBA image that owns its pixels, tightly packed (stride = 4 × width).
class Image {
 public:
  Image() = default;
  Image(int width, int height) { Resize(width, height); }

  // Changes the size; the buffer is reallocated only when the size changes,
  // and the pixels are then unspecified.
  void Resize(int width, int height) {
    if (width == width_ && height == height_) return;
    width_ = width;
    height_ = height;
    pix_.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
  }

  int width() const { return width_; }
  int height() const { return height_; }
  int stride() const { return width_ * 4; }
  uint8_t* data() { return pix_.data(); }
  const uint8_t* data() const { return pix_.data(); }
  size_t size_bytes() const { return pix_.size(); }

  ImageView View() { return {pix_.data(), width_, height_, stride()}; }
  // Read-only callers get a view too; it must not be written through.
  ImageView View() const { return {const_cast<uint8_t*>(pix_.data()), width_, height_, stride()}; }
  ImageView Sub(const Rect& r) { return View().Sub(r); }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<uint8_t> pix_;
};

// Copies `src` into `dst` with its top left corner at (x, y); the caller
// ensures it fits.
inline void CopyImage(const ImageView& dst, int x, int y, const ImageView& src) {
  const size_t row_bytes = static_cast<size_t>(src.width) * 4;
  for (int row = 0; row < src.height; ++row) {
    std::memcpy(dst.At(x, y + row), src.Row(row), row_bytes);
  }
}

}  // namespace qv
