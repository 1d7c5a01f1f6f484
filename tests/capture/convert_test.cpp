#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "capture/x11_capturer.h"

namespace qv::capture {
namespace {

TEST(BgrxToRgba, SwapsRedAndBlueAndSetsAlphaWithinTheViewOnly) {
  struct Case {
    int width, height, pad;  // pad: pixels past the view's width in each row
  };
  // Widths around common vector lengths, with and without padded rows.
  const Case cases[] = {{1, 1, 0}, {7, 3, 0}, {33, 5, 3}, {64, 2, 1}, {129, 4, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " pad " << c.pad);
    // The view is a window into a larger image, whose other pixels must stay as they were.
    Image canvas(c.width + c.pad, c.height + 1);
    std::fill(canvas.data(), canvas.data() + canvas.size_bytes(), uint8_t{0x5a});
    ImageView view = canvas.Sub({0, 1, c.width, c.height});
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        uint8_t* p = view.At(x, y);
        p[0] = static_cast<uint8_t>(x);        // blue
        p[1] = static_cast<uint8_t>(y);        // green
        p[2] = static_cast<uint8_t>(x + 100);  // red
        p[3] = static_cast<uint8_t>(x * 3);    // unused by X, any value
      }
    }
    BgrxToRgba(view);

    for (int y = 0; y < canvas.height(); ++y) {
      for (int x = 0; x < canvas.width(); ++x) {
        const uint8_t* p = canvas.View().At(x, y);
        std::vector<uint8_t> want = {0x5a, 0x5a, 0x5a, 0x5a};
        if (y >= 1 && x < c.width) {
          want = {static_cast<uint8_t>(x + 100), static_cast<uint8_t>(y - 1),
                  static_cast<uint8_t>(x), 255};
        }
        ASSERT_EQ(std::vector<uint8_t>(p, p + 4), want) << "at (" << x << ", " << y << ")";
      }
    }
  }
}

}  // namespace
}  // namespace qv::capture
