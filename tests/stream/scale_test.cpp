/*
 * Checks that Scaler reproduces ReferenceScale byte for byte on noise, at random sizes, and on
 * few-level images whose weighted sums fall on rounding boundaries. Other tests scale a whole
 * image, change some source pixels, and rescale only the destination area that ScaledArea gives.
 * The result must then equal a full reference rescale. ScaledHeight is checked against the
 * reference height and against fixed cases.
 */
#include "stream/scale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "stream/scale_reference.h"
#include "support/screen.h"

namespace qv::stream {
namespace {

// Noise exercises every weight; alpha varies so it must be overwritten.
Image Noise(int w, int h, uint32_t seed) {
  Image img(w, h);
  for (size_t i = 0; i < img.size_bytes(); ++i) {
    // This is a linear congruential step; only the top byte is kept because the low bits of such a
    // generator repeat with short periods.
    seed = seed * 1664525u + 1013904223u;
    img.data()[i] = static_cast<uint8_t>(seed >> 24);
  }
  return img;
}

// Every byte is compared, alpha included, so the scaler must write 255 there as the reference
// does.
bool SamePixels(const Image& a, const Image& b) {
  return a.width() == b.width() && a.height() == b.height() &&
         std::equal(a.data(), a.data() + a.size_bytes(), b.data());
}

struct Size {
  int src_w, src_h, dst_w;
};
// 65x1 to 3 floors its height to 0, which is raised to 1; 9x9 to 2 gives 2 rows; 333x5 to 331
// gives 1655/333 = 4 rows.
const Size kSizes[] = {
    {37, 23, 20}, {101, 77, 64}, {333, 5, 331}, {65, 1, 3}, {9, 9, 2}, {400, 301, 320}, {1001, 3, 1000},
};

TEST(Scaler, MatchesTheRuleExactly) {
  for (const auto& s : kSizes) {
    const Image src = Noise(s.src_w, s.src_h, static_cast<uint32_t>(s.src_w * 31 + s.src_h));
    const Image want = ReferenceScale(src.View(), s.dst_w);
    ASSERT_EQ(ScaledHeight(s.dst_w, s.src_w, s.src_h), want.height());
    Image got(s.dst_w, want.height());
    Scaler scaler;
    scaler.Scale(src.View(), got.View(), {0, 0, got.width(), got.height()});
    EXPECT_TRUE(SamePixels(got, want)) << s.src_w << "x" << s.src_h << " -> " << s.dst_w;
  }
}

// Contents that put many sums on or next to a rounding boundary: neighbours a
// step of one apart, and hard edges between the extremes.
Image Steps(int w, int h, uint32_t seed, const std::vector<uint8_t>& levels) {
  std::mt19937 rng(seed);
  Image img(w, h);
  for (size_t i = 0; i < img.size_bytes(); ++i) img.data()[i] = levels[rng() % levels.size()];
  return img;
}

TEST(Scaler, MatchesTheRuleOnBoundaries) {
  // Every weight is 0 or one half, so each sum of an odd pair of neighbours
  // lands exactly on a rounding boundary.
  const Image halves = Steps(301, 301, 1, {0, 1, 2, 127, 128, 254, 255});
  // Weights near 0, near 1 and just off one half.
  const Image near_halves = Steps(1603, 2, 2, {0, 1, 254, 255});
  // Neighbours are one apart, so every blend lies between 100 and 101 and rounding alone decides
  // each byte.
  const Image thin = Steps(1201, 1, 3, {100, 101});
  struct Case {
    const Image* src;
    int dst_w;
  };
  // 301 to 201 steps 300/200 = 1.5 source pixels per column and row, so odd ones land midway. 1603
  // to 1602 steps 1602/1601, so weights drift from near 0 to near 1. Outputs of one row
  // (802*2/1603 = 1) read only source row 0.
  for (const Case& c : {Case{&halves, 201}, Case{&near_halves, 802}, Case{&near_halves, 1602}, Case{&thin, 601},
                        Case{&thin, 1199}}) {
    const Image want = ReferenceScale(c.src->View(), c.dst_w);
    Image got(c.dst_w, want.height());
    Scaler().Scale(c.src->View(), got.View(), {0, 0, got.width(), got.height()});
    EXPECT_TRUE(SamePixels(got, want)) << c.src->width() << "x" << c.src->height() << " -> " << c.dst_w;
  }
}

TEST(Scaler, MatchesTheRuleAtRandomSizes) {
  std::mt19937 rng(20261216);
  const std::vector<uint8_t> levels[] = {{0, 1, 2, 3}, {0, 255}, {127, 128}, {0, 1, 127, 128, 254, 255}};
  for (int n = 0; n < 300; ++n) {
    const int src_w = 2 + static_cast<int>(rng() % 150), src_h = 1 + static_cast<int>(rng() % 90);
    // The destination width is kept within 1..src_w-1, so every case shrinks; src_w starts at 2 so
    // the modulus is never 0.
    const int dst_w = 1 + static_cast<int>(rng() % static_cast<uint32_t>(src_w - 1));
    const Image src = n % 5 == 0 ? Noise(src_w, src_h, rng()) : Steps(src_w, src_h, rng(), levels[n % 4]);
    const Image want = ReferenceScale(src.View(), dst_w);
    Image got(dst_w, want.height());
    Scaler().Scale(src.View(), got.View(), {0, 0, got.width(), got.height()});
    ASSERT_TRUE(SamePixels(got, want)) << src_w << "x" << src_h << " -> " << dst_w;
  }
}

TEST(Scaler, PartialUpdateEqualsFullRescale) {
  const Rect changes[] = {{0, 0, 1, 1}, {5, 3, 2, 2}, {0, 0, 37, 1}};
  for (const auto& s : kSizes) {
    for (const auto& change : changes) {
      // Changes that start outside a small source are skipped; for 65x1 only those on row 0
      // remain.
      if (change.x >= s.src_w || change.y >= s.src_h) continue;
      Image src = Noise(s.src_w, s.src_h, 7);
      Image scaled(s.dst_w, ScaledHeight(s.dst_w, s.src_w, s.src_h));
      Scaler scaler;
      scaler.Scale(src.View(), scaled.View(), {0, 0, scaled.width(), scaled.height()});

      // Change a block, also at the far corner, then recompute only the area
      // that the change can reach.
      Rect region =
          Rect{change.x, change.y, std::min(change.w, s.src_w - change.x), std::min(change.h, s.src_h - change.y)};
      // Both blocks are changed and rescaled in turn on the same scaler, so the second update
      // builds on the first.
      for (const Rect r : {region, Rect{s.src_w - 1, s.src_h - 1, 1, 1}}) {
        for (int y = r.y; y < r.y + r.h; ++y) {
          // XOR with a nonzero byte and adding 77 modulo 256 each always alter the byte, so every
          // pixel in the block really changes.
          for (int x = r.x; x < r.x + r.w; ++x) src.View().At(x, y)[0] ^= 0xA5, src.View().At(x, y)[2] += 77;
        }
        // The area must cover every destination pixel whose interpolation reads a changed pixel;
        // otherwise the comparison below fails.
        scaler.Scale(src.View(), scaled.View(), ScaledArea(r, s.src_w, s.src_h, scaled.width(), scaled.height()));
      }
      EXPECT_TRUE(SamePixels(scaled, ReferenceScale(src.View(), s.dst_w)))
          << s.src_w << "x" << s.src_h << " -> " << s.dst_w << " change at " << change.x << "," << change.y;
    }
  }
}

TEST(Scaler, DesktopPartialUpdate) {
  Image src = test::SyntheticScreen(640, 360, 3);
  Image scaled(500, ScaledHeight(500, 640, 360));
  Scaler scaler;
  scaler.Scale(src.View(), scaled.View(), {0, 0, scaled.width(), scaled.height()});
  const Image next = test::SyntheticScreen(640, 360, 4);
  const Rect r{200, 96, 64, 32};
  // A 64x32 block of the next screen is copied into the source at the same place.
  CopyImage(src.View(), r.x, r.y, next.View().Sub(r));
  scaler.Scale(src.View(), scaled.View(), ScaledArea(r, 640, 360, scaled.width(), scaled.height()));
  EXPECT_TRUE(SamePixels(scaled, ReferenceScale(src.View(), 500)));
}

TEST(Scaler, Sizes) {
  struct Case {
    int dst_w, src_w, src_h, h;
  };
  // 1600*1080/1920 = 900; 1600*1/2560 floors to 0 and is raised to 1; 320*2/3000 also gives 1.
  const Case cases[] = {{1600, 1920, 1080, 900}, {1600, 2560, 1, 1}, {1200, 1920, 1080, 675}, {320, 3000, 2, 1}};
  for (const auto& c : cases) EXPECT_EQ(ScaledHeight(c.dst_w, c.src_w, c.src_h), c.h);
}

}  // namespace
}  // namespace qv::stream
