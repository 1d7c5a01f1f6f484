/*
 * Checks the viewer's frame decoder against sequences of frames built by the shared test-frame
 * helpers: whole pictures, rectangles over a stated canvas geometry, headerless JPEGs and damaged
 * input. Each Case is a list of Steps fed in order to one fresh decoder, so what is tested is the
 * state carried between steps: the canvas size, whether a whole frame has been seen, and a Reset.
 * After each step the test checks success or the expected error, then, optionally, the canvas size
 * and one pixel. A second test checks the reported dirty rectangle, sequence number and header
 * times.
 */
#include "viewer/frame_decoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "viewer/test_frames.h"

namespace qv::viewer {
namespace {

using namespace test_frames;

// Allows 12 per channel for JPEG loss, and also requires the fourth byte to be 255, so a painted
// pixel must be fully opaque; x and y must lie inside the image.
bool Near(const Image& img, int x, int y, Color c) {
  const uint8_t* p = img.View().At(x, y);
  return std::abs(p[0] - c.r) < 12 && std::abs(p[1] - c.g) < 12 && std::abs(p[2] - c.b) < 12 && p[3] == 255;
}

// One frame fed to the decoder and what should come of it.
struct Step {
  Bytes bytes;
  // nullopt means the step must succeed; kJpegError is matched by its message prefix, not by
  // identity.
  std::optional<Error> error;  // a sentinel, or kJpegError for the decoder's own
  // After the step: the canvas size and one pixel's colour.
  int canvas_w = 0, canvas_h = 0;
  int px = 0, py = 0;
  std::optional<Color> color;
  // When set, Reset is called before this step's bytes are decoded.
  bool reset_before = false;
};

// Only a marker for the Step table; Sequences never compares a decoder error to it with Is.
const Error kJpegError = Error::New("any jpeg error");

struct Case {
  std::string name;
  std::vector<Step> steps;
};

// blue_rect is a 16x16 patch at (16,8) on a 64x48 canvas, so the probe pixel (20,10) lies inside
// it: 16 ≤ 20 < 32 and 8 ≤ 10 < 24.
std::vector<Case> Cases() {
  const Bytes red64 = Whole(64, 48, kRed);
  const Bytes blue_rect = Delta(Geometry(64, 48, 16, 8, 16, 16), Jpeg(16, 16, kBlue));
  // In the geometry case, x = 48 with width 16 ends at exactly 64 and passes the check, failing
  // only for want of a canvas, while x = 49 overruns by one. After a 32x32 whole frame,
  // blue_rect's 64x48 geometry no longer matches the canvas, so the decoder waits again.
  return {
      {"RectangleBeforeAnyWholeFrameWaits",
       {{blue_rect, kWaitingForCompleteFrame, 0, 0},
        {red64, std::nullopt, 64, 48, 0, 0, kRed},
        {blue_rect, std::nullopt, 64, 48, 20, 10, kBlue}}},
      {"ResetDropsRectanglesUntilAWholeFrame",
       {{red64, std::nullopt, 64, 48, 20, 10, kRed},
        {blue_rect, kWaitingForCompleteFrame, 64, 48, 20, 10, kRed, /*reset_before=*/true},
        {blue_rect, kWaitingForCompleteFrame, 64, 48, 20, 10, kRed},
        {Whole(64, 48, kGreen), std::nullopt, 64, 48, 20, 10, kGreen},
        {blue_rect, std::nullopt, 64, 48, 20, 10, kBlue}}},
      {"NewSizeThenStaleRectangle",
       {{red64, std::nullopt, 64, 48, 0, 0, kRed},
        {Whole(32, 32, kGreen), std::nullopt, 32, 32, 31, 31, kGreen},
        {blue_rect, kWaitingForCompleteFrame, 32, 32, 31, 31, kGreen}}},
      {"LegacyFrameCoversTheCanvas",
       {{red64, std::nullopt, 64, 48}, {Jpeg(1920, 1080, kBlue), std::nullopt, 1920, 1080, 1919, 1079, kBlue}}},
      {"OversizedLegacyAndDelta",
       {{Jpeg(5000, 4000, kRed), kFrameDimensionsTooLarge},
        {Delta(Geometry(5000, 4000, 0, 0, 5000, 4000), Jpeg(8, 8, kRed)), kInvalidFrameGeometry}}},
      // Garbage after the header proves the geometry is refused first.
      {"GeometryCheckedBeforeTheJpeg",
       {{Delta(Geometry(40000, 10, 0, 0, 16, 10), Garbage()), kInvalidFrameGeometry},
        {Delta(Geometry(4096, 4096, 0, 0, 4096, 4096), Garbage()), kJpegError},  // exactly the pixel limit
        {Delta(Geometry(4097, 4096, 0, 0, 16, 16), Garbage()), kInvalidFrameGeometry},
        {Delta(Geometry(64, 48, 48, 0, 16, 16), Garbage()), kWaitingForCompleteFrame},  // right edge, no canvas
        {Delta(Geometry(64, 48, 49, 0, 16, 16), Garbage()), kInvalidFrameGeometry},
        {Delta(Geometry(64, 48, 0, 33, 16, 16), Garbage()), kInvalidFrameGeometry},
        {Delta(Geometry(64, 48, -1, 0, 16, 16), Garbage()), kInvalidFrameGeometry},
        {Delta(Geometry(64, 48, 0, 0, 0, 16), Garbage()), kInvalidFrameGeometry},
        {Delta(Geometry(64, 48, 0, 0, 65, 16), Garbage()), kInvalidFrameGeometry},
        {Delta(Geometry(0, 48, 0, 0, 1, 1), Garbage()), kInvalidFrameGeometry},
        {Delta(Geometry(-64, 48, 0, 0, 1, 1), Garbage()), kInvalidFrameGeometry}}},
      {"JpegSizeMustMatchTheHeader",
       {{Delta(Geometry(32, 32, 0, 0, 32, 32), Jpeg(31, 32, kRed)), kJpegSizeMismatch, 0, 0}}},
      {"DamagedJpegLeavesTheCanvas",
       {{red64, std::nullopt, 64, 48, 20, 10, kRed},
        {Delta(Geometry(64, 48, 0, 0, 64, 48), Truncated(Jpeg(64, 48, kBlue))), kJpegError, 64, 48, 20, 10, kRed},
        {Delta(Geometry(64, 48, 16, 8, 16, 16), Truncated(Jpeg(16, 16, kBlue))), kJpegError, 64, 48, 20, 10, kRed},
        {Truncated(Jpeg(64, 48, kGreen)), kJpegError, 64, 48, 20, 10, kRed},
        {Garbage(), kJpegError, 64, 48, 20, 10, kRed},
        // The failures did not clear the wait-free state: rectangles still paint.
        {blue_rect, std::nullopt, 64, 48, 20, 10, kBlue}}},
  };
}

// A new decoder per case, so no state leaks from one case into the next.
TEST(FrameDecoderTest, Sequences) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    FrameDecoder decoder;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& s = c.steps[i];
      if (s.reset_before) decoder.Reset();
      auto frame = decoder.Decode(s.bytes);
      if (!s.error) {
        ASSERT_TRUE(frame) << frame.error().message();
        // A successful frame points at the decoder's own canvas, not at a copy.
        EXPECT_EQ(frame->image, &decoder.canvas());
      } else if (s.error->Is(kJpegError)) {
        ASSERT_FALSE(frame);
        // rfind with position 0 is a starts-with test.
        EXPECT_EQ(frame.error().message().rfind("jpeg: ", 0), 0u) << frame.error().message();
      } else {
        ASSERT_FALSE(frame);
        EXPECT_TRUE(frame.error().Is(*s.error)) << frame.error().message();
      }
      if (s.canvas_w == 0 && !s.color) continue;
      EXPECT_EQ(decoder.canvas().width(), s.canvas_w);
      EXPECT_EQ(decoder.canvas().height(), s.canvas_h);
      if (s.color) {
        EXPECT_TRUE(Near(decoder.canvas(), s.px, s.py, *s.color));
      }
    }
  }
}

// The test expects Whole's header to give seq 7, capture 11 ms and encode 13 ms, and the seventh
// Geometry argument to become the rectangle's seq.
TEST(FrameDecoderTest, ReportsTheRectangleAndTheHeaderTimes) {
  FrameDecoder decoder;
  auto whole = decoder.Decode(Whole(64, 48, kRed));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->dirty, (Rect{0, 0, 64, 48}));
  EXPECT_EQ(whole->seq, 7u);
  EXPECT_EQ(whole->capture_ms, 11);
  EXPECT_EQ(whole->encode_ms, 13);

  // The rectangle covers x 48..63 and y 32..47; (47,47) and (63,31) lie one pixel to its left and
  // one above it.
  auto rect = decoder.Decode(Delta(Geometry(64, 48, 48, 32, 16, 16, 9), Jpeg(16, 16, kBlue)));
  ASSERT_TRUE(rect);
  EXPECT_EQ(rect->dirty, (Rect{48, 32, 16, 16}));
  EXPECT_EQ(rect->seq, 9u);
  // Painted exactly over its rectangle, nothing outside it.
  EXPECT_TRUE(Near(decoder.canvas(), 48, 32, kBlue));
  EXPECT_TRUE(Near(decoder.canvas(), 63, 47, kBlue));
  EXPECT_TRUE(Near(decoder.canvas(), 47, 47, kRed));
  EXPECT_TRUE(Near(decoder.canvas(), 63, 31, kRed));

  // A headerless JPEG has no sequence or times, so all are zero and the dirty rectangle is the
  // whole picture.
  auto legacy = decoder.Decode(Jpeg(64, 48, kGreen));
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->seq, 0u);
  EXPECT_EQ(legacy->capture_ms, 0);
  EXPECT_EQ(legacy->encode_ms, 0);
  EXPECT_EQ(legacy->dirty, (Rect{0, 0, 64, 48}));
}

}  // namespace
}  // namespace qv::viewer
