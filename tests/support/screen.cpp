/*
 * Paints a repeatable desktop: a per-pixel gradient, then three to five windows, each a light page
 * with a coloured title bar and rows of dark strokes. All randomness comes from a small linear
 * congruential generator seeded by the caller. Every rectangle goes through a Fill that clips to
 * the image.
 */
#include "support/screen.h"

#include <algorithm>

namespace qv::test {
namespace {

struct Random {
  uint32_t state;
  uint32_t Next() {
    state = state * 1664525u + 1013904223u;
    // Returns the upper 24 bits of the new state.
    return state >> 8;
  }
  // Gives 0 for n <= 0, so taking halves or thirds of tiny sizes never divides by zero.
  int Below(int n) { return n > 0 ? static_cast<int>(Next() % static_cast<uint32_t>(n)) : 0; }
};

void Fill(const ImageView& img, Rect r, uint8_t red, uint8_t green, uint8_t blue) {
  const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
  // Clipping lets windows and strokes run past the image's edges.
  const int x1 = std::min(r.x + r.w, img.width), y1 = std::min(r.y + r.h, img.height);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      uint8_t* p = img.At(x, y);
      p[0] = red, p[1] = green, p[2] = blue, p[3] = 255;
    }
  }
}

}  // namespace

Image SyntheticScreen(int width, int height, uint32_t seed) {
  Image screen(width, height);
  const ImageView v = screen.View();
  Random rnd{seed};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = v.At(x, y);
      // The red channel ramps from 20 at the left edge: for width 1000, x = 500 gives 20 + 60 *
      // 500 / 1000 = 50.
      p[0] = static_cast<uint8_t>(20 + 60 * x / std::max(width, 1));
      p[1] = static_cast<uint8_t>(60 + 90 * y / std::max(height, 1));
      p[2] = static_cast<uint8_t>(140 + 80 * (x + y) / std::max(width + height, 1));
      p[3] = 255;
    }
  }
  const int windows = 3 + rnd.Below(3);
  for (int i = 0; i < windows; ++i) {
    Rect win{rnd.Below(width / 2), rnd.Below(height / 2), width / 3 + rnd.Below(width / 3),
             height / 3 + rnd.Below(height / 3)};
    Fill(v, win, 245, 245, 245);
    Fill(v, {win.x, win.y, win.w, 28}, 40, 70 + rnd.Below(60), 120 + rnd.Below(80));
    // Text: rows of short glyph-like strokes on the window's white page.
    for (int line = win.y + 40; line + 12 < win.y + win.h; line += 18) {
      // Words of 2 to 10 glyph cells, each 8 pixels wide, are separated by 6-pixel gaps and stop
      // 10 pixels before the window's right edge.
      for (int x = win.x + 10; x + 8 < win.x + win.w - 10;) {
        const int word = 2 + rnd.Below(9);
        for (int c = 0; c < word && x + 8 < win.x + win.w - 10; ++c, x += 8) {
          const uint8_t ink = static_cast<uint8_t>(rnd.Below(70));
          Fill(v, {x + 1, line + rnd.Below(3), 1 + rnd.Below(2), 9 + rnd.Below(3)}, ink, ink, ink);
          Fill(v, {x + 1, line + 4 + rnd.Below(5), 5, 1 + rnd.Below(2)}, ink, ink, ink);
          if (rnd.Below(3) == 0) Fill(v, {x + 4 + rnd.Below(2), line, 1, 12}, ink, ink, ink);
        }
        x += 6;
      }
    }
  }
  return screen;
}

}  // namespace qv::test
