/*
 * Tests the frame encoder. Each Encode compares the screen with what was last sent and returns
 * either an empty frame, a rectangle bounding the changed 32-pixel tiles, or a whole frame; a
 * frame is a header followed by a 4:2:0 JPEG. Frames are decoded with libjpeg-turbo and compared
 * with the source pixels, or matched byte for byte against a bare TurboJPEG compress to prove
 * which pixels and which quality were used. Other tests cover option clamping, scaling to
 * max_width, sequence numbers, timings from a stepping clock, and a failed encode changing
 * nothing. Feedback turns reported delays into lower or higher quality and width, and a width
 * change or a rise in quality makes the next frame whole.
 */
#include "stream/encoder.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "stream/frame.h"
#include "stream/scale_reference.h"
#include "support/screen.h"

namespace qv::stream {

namespace {

using namespace std::chrono_literals;

struct Decoded {
  Header header;
  Image pixels;
};

// Checks a frame's form and decodes its JPEG with libjpeg-turbo.
Decoded Decode(EncodedFrame frame) {
  Decoded d;
  // The header parsed back out of the message bytes must equal the header the encoder reports.
  auto h = ParseHeader(frame.message);
  EXPECT_TRUE(h);
  // Without a header there is nothing to decode, so an empty record comes back after the failed
  // expectation.
  if (!h) return d;
  EXPECT_EQ(*h, frame.header) << "the header handed back differs from the one written";
  d.header = *h;
  tjhandle tj = tjInitDecompress();
  int w = 0, ht = 0, sub = 0, space = 0;
  const auto* jpeg = frame.Jpeg().data();
  const unsigned long size = frame.Jpeg().size();
  EXPECT_EQ(tjDecompressHeader3(tj, jpeg, size, &w, &ht, &sub, &space), 0) << tjGetErrorStr2(tj);
  // 4:2:0 is the same subsampling that BareJpeg uses, so byte comparisons between the two are
  // meaningful.
  EXPECT_EQ(sub, TJSAMP_420);
  // The buffer is sized from the JPEG's own dimensions, which are then checked against the header.
  d.pixels.Resize(w, ht);
  EXPECT_EQ(tjDecompress2(tj, jpeg, size, d.pixels.data(), w, d.pixels.stride(), ht, TJPF_RGBA, 0), 0);
  tjDestroy(tj);
  EXPECT_EQ(w, h->width);
  EXPECT_EQ(ht, h->height);
  return d;
}

// What a bare TurboJPEG compress makes of `pixels` at `quality` with the
// encoder's subsampling. TurboJPEG is deterministic, so a frame's JPEG is
// these very bytes exactly when it was made from the same pixels at the same
// quality.
std::vector<uint8_t> BareJpeg(const ImageView& pixels, int quality) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj, pixels.pix, pixels.width, pixels.stride, pixels.height, TJPF_RGBA, &out, &size, TJSAMP_420,
                        quality, 0),
            0)
      << tjGetErrorStr2(tj);
  // The bytes are copied out before tjFree releases TurboJPEG's buffer.
  std::vector<uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

std::vector<uint8_t> JpegOf(const EncodedFrame& frame) { return {frame.Jpeg().begin(), frame.Jpeg().end()}; }

// JPEG at the default quality stays close on smooth content; colour edges
// lose some chroma to 4:2:0.
void ExpectClose(const ImageView& got, const ImageView& want, int max_diff = 40, double max_mean = 3.0) {
  ASSERT_EQ(got.width, want.width);
  ASSERT_EQ(got.height, want.height);
  int worst = 0;
  double sum = 0;
  for (int y = 0; y < got.height; ++y) {
    for (int x = 0; x < got.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        // Only the three colour channels are compared; alpha is left out.
        const int d = std::abs(got.At(x, y)[c] - want.At(x, y)[c]);
        worst = std::max(worst, d);
        sum += d;
      }
    }
  }
  EXPECT_LE(worst, max_diff);
  // The mean is taken over every colour sample, which is width × height × 3 of them.
  EXPECT_LE(sum / (3.0 * got.width * got.height), max_mean);
}

// A smooth image, so that decoded pixels can be compared closely.
Image Gradient(int w, int h) {
  Image img(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.View().At(x, y);
      // Red rises from left to right and green from top to bottom. The max(…, 1) avoids a division
      // by zero for images one pixel wide or tall, such as the 2560 × 1 case.
      p[0] = static_cast<uint8_t>(x * 255 / std::max(w - 1, 1));
      p[1] = static_cast<uint8_t>(y * 255 / std::max(h - 1, 1));
      p[2] = 128, p[3] = 255;
    }
  }
  return img;
}

void Paint(Image& img, Rect r, uint8_t v) {
  for (int y = r.y; y < r.y + r.h; ++y) {
    for (int x = r.x; x < r.x + r.w; ++x) {
      uint8_t* p = img.View().At(x, y);
      // Sets the colour channels to v and leaves alpha alone. Callers keep r inside the image.
      p[0] = p[1] = p[2] = v;
    }
  }
}

// 16384 is the largest max_width the options allow, so test images are never scaled.
Encoder Unscaled() { return Encoder({.max_width = 16384}); }

EncodedFrame MustEncode(Encoder& e, const Image& img, bool whole = false) {
  auto r = e.Encode(img.View(), whole, 0ns);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  // On failure an empty EncodedFrame comes back, after the expectation has recorded the error.
  return r ? *r : EncodedFrame{};
}

TEST(EncoderOptions, Normalize) {
  struct Case {
    Options in, out;
  };
  // The fields are fps, jpeg_quality, max_width and max_kbps. Zero or negative values take the
  // defaults 15, 65, 1600 and 3000. Larger values are capped at 60, 100, 16384 and 1,000,000.
  // max_width has a floor of 320, while the other three may go as low as 1.
  const Case cases[] = {
      {{0, 0, 0, 0}, {15, 65, 1600, 3000}},
      {{-1, -5, -100, -1}, {15, 65, 1600, 3000}},
      {{90, 101, 100, 2'000'000}, {60, 100, 320, 1'000'000}},
      {{1, 1, 319, 1}, {1, 1, 320, 1}},
      {{60, 100, 16385, 1'000'000}, {60, 100, 16384, 1'000'000}},
      {{30, 80, 1280, 1500}, {30, 80, 1280, 1500}},
  };
  for (const auto& c : cases) {
    const Options o = Encoder(c.in).options();
    EXPECT_EQ(o.fps, c.out.fps);
    EXPECT_EQ(o.jpeg_quality, c.out.jpeg_quality);
    EXPECT_EQ(o.max_width, c.out.max_width);
    EXPECT_EQ(o.max_kbps, c.out.max_kbps);
  }
  // quality() and width() start at the configured values, and seq() stays 0 until a frame is sent.
  Encoder e({.jpeg_quality = 70, .max_width = 1000});
  EXPECT_EQ(e.quality(), 70);
  EXPECT_EQ(e.width(), 1000);
  EXPECT_EQ(e.seq(), 0u);
}

TEST(Encoder, FirstFrameIsWholeAndUnchangedScreenGivesNone) {
  Encoder e = Unscaled();
  const Image img = Gradient(200, 120);
  auto f = Decode(MustEncode(e, img));
  // Sequence numbers start at 1 with the first frame sent.
  EXPECT_EQ(f.header.seq, 1u);
  EXPECT_TRUE(f.header.Whole());
  EXPECT_EQ(f.header.frame_width, 200);
  EXPECT_EQ(f.header.frame_height, 120);
  ExpectClose(f.pixels.View(), img.View());

  for (int i = 0; i < 2; ++i) {
    // An unchanged screen gives an empty frame and uses no sequence number, however often it
    // repeats.
    auto again = e.Encode(img.View(), false, 0ns);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
    EXPECT_EQ(e.seq(), 1u);
  }
}

TEST(Encoder, ChangedTilesGiveTheirBoundingBox) {
  struct Case {
    const char* name;
    std::vector<Rect> changes;
    Rect want;
  };
  // Changes snap out to 32-pixel tile borders. Pixel (40,70) lies in the tile at (32,64). The
  // tiles at (96,96) and (672,480) bound a box from 96 to 704 and from 96 to 512, which is 608 ×
  // 416. The last tile of 1920 × 1080 starts at (1888,1056) and is clipped to 32 × 24.
  const Case cases[] = {
      {"one pixel", {{40, 70, 1, 1}}, {32, 64, 32, 32}},
      {"tile corner", {{64, 64, 1, 1}}, {64, 64, 32, 32}},
      {"two distant tiles", {{100, 100, 1, 1}, {700, 500, 1, 1}}, {96, 96, 608, 416}},
      {"clipped edge tile", {{1919, 1079, 1, 1}}, {1888, 1056, 32, 24}},
      {"across a tile border", {{30, 30, 4, 4}}, {0, 0, 64, 64}},
  };
  for (const auto& c : cases) {
    // A fresh encoder for each case, so that each case's first, whole frame sets the baseline.
    Encoder e({.max_width = 1920});
    Image img = test::SyntheticScreen(1920, 1080);
    MustEncode(e, img);
    for (const Rect& r : c.changes) Paint(img, r, 7);
    auto f = Decode(MustEncode(e, img));
    EXPECT_EQ(f.header.rect(), c.want) << c.name;
    EXPECT_EQ(f.header.seq, 2u);
    EXPECT_EQ(f.header.frame_width, 1920);
    EXPECT_EQ(f.header.frame_height, 1080);
    // What was sent is remembered to the pixel: the same screen again sends nothing.
    auto again = e.Encode(img.View(), false, 0ns);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty()) << c.name;
  }
}

TEST(Encoder, SixtyPercentIsARectangleMoreIsWhole) {
  // 320 × 32 is one row of ten tiles.
  struct Case {
    int tiles;
    Rect want;
  };
  // Six of ten tiles changed sends their 192-pixel-wide rectangle. Seven, which is above 60 %,
  // sends the whole 320 × 32 frame.
  const Case cases[] = {{1, {0, 0, 32, 32}}, {6, {0, 0, 192, 32}}, {7, {0, 0, 320, 32}}, {10, {0, 0, 320, 32}}};
  for (const auto& c : cases) {
    Encoder e = Unscaled();
    Image img = Gradient(320, 32);
    MustEncode(e, img);
    // A one-pixel row at y 5, c.tiles × 32 wide, touches exactly that many tiles, since the
    // gradient is nowhere all zero there.
    Paint(img, {0, 5, c.tiles * 32, 1}, 0);
    auto f = Decode(MustEncode(e, img));
    EXPECT_EQ(f.header.rect(), c.want) << c.tiles << " tiles";
  }
}

TEST(Encoder, RectangleFramePixels) {
  Encoder e = Unscaled();
  Image img = Gradient(300, 200);
  MustEncode(e, img);
  Paint(img, {100, 40, 50, 50}, 30);
  auto f = Decode(MustEncode(e, img));
  // The 50 × 50 change at (100,40) spans the tiles from 96 to 160 across and from 32 to 96 down.
  ASSERT_EQ(f.header.rect(), (Rect{96, 32, 64, 64}));
  ExpectClose(f.pixels.View(), img.View().Sub(f.header.rect()));
}

TEST(Encoder, ScaledSizes) {
  struct Case {
    int max_width, w, h;
    int frame_w, frame_h;
  };
  // Wider screens scale to max_width and keep their aspect, so 1920 × 1080 at 1600 becomes 1600 ×
  // 900. Screens no wider than max_width are left alone. 1000 × 3 at 320 comes out one row tall.
  const Case cases[] = {
      {1600, 1920, 1080, 1600, 900}, {1920, 1920, 1080, 1920, 1080}, {4000, 1920, 1080, 1920, 1080},
      {1600, 2560, 1, 1600, 1},      {320, 1000, 3, 320, 0 + 1},
  };
  for (const auto& c : cases) {
    Encoder e({.max_width = c.max_width});
    const Image img = Gradient(c.w, c.h);
    auto f = Decode(MustEncode(e, img));
    EXPECT_EQ(f.header.frame_width, c.frame_w);
    EXPECT_EQ(f.header.frame_height, c.frame_h);
    EXPECT_TRUE(f.header.Whole());
    EXPECT_EQ(f.pixels.width(), c.frame_w);
    EXPECT_EQ(f.pixels.height(), c.frame_h);
    // A scaled frame is compared with ReferenceScale's output at the same width.
    if (c.frame_w != c.w) ExpectClose(f.pixels.View(), ReferenceScale(img.View(), c.frame_w).View());
  }
}

// With scaling, each frame rescales only around the change and compares only
// there. Every frame must still carry exactly a full rescale's pixels, and
// the viewer's picture, each frame's pixels pasted in, must be the full
// rescale every time: nothing missed, nothing stale.
TEST(Encoder, ScaledUpdatesStayExact) {
  // Scaling 643 × 361 down to 500 wide is not a whole-number ratio. The changes hit both corners,
  // a tile edge at 31 and 32, a full column, a full row and the bottom-right block.
  Encoder e({.max_width = 500});
  Image img = test::SyntheticScreen(643, 361, 5);
  const Image other = test::SyntheticScreen(643, 361, 6);
  const Rect changes[] = {{0, 0, 1, 1},     {642, 360, 1, 1}, {300, 100, 40, 3},  {31, 31, 2, 2},
                          {100, 0, 1, 361}, {0, 200, 643, 1}, {500, 300, 143, 61}};
  uint32_t seq = 0;
  const EncodedFrame first = MustEncode(e, img);
  // shown stands for the viewer's picture; it starts as the full rescale that the first frame
  // carried.
  Image shown = ReferenceScale(img.View(), 500);
  // The first frame's JPEG equals a bare compress of the full rescale, so it holds exactly those
  // pixels.
  EXPECT_EQ(JpegOf(first), BareJpeg(shown.View(), e.quality()));
  EXPECT_EQ(Decode(first).header.seq, ++seq);
  for (const Rect& r : changes) {
    // Copies region r from a different synthetic screen into img.
    CopyImage(img.View(), r.x, r.y, other.View().Sub(r));
    const EncodedFrame frame = MustEncode(e, img);
    const Image want = ReferenceScale(img.View(), 500);
    // A change may leave the scaled picture unchanged; then the frame is empty and shown must
    // already match.
    if (!frame.empty()) {
      auto d = Decode(frame);
      EXPECT_EQ(d.header.seq, ++seq);
      EXPECT_EQ(d.header.frame_width, 500);
      EXPECT_FALSE(d.header.Whole());
      const Rect sent = d.header.rect();
      // Byte equality with a bare compress of the sent part of the full rescale proves the frame
      // carries exactly those pixels at the current quality.
      EXPECT_EQ(JpegOf(frame), BareJpeg(want.View().Sub(sent), e.quality())) << r.x << "," << r.y;
      // Pastes the sent rectangle into the viewer's picture, the way a viewer would.
      CopyImage(shown.View(), sent.x, sent.y, want.View().Sub(sent));
    }
    ASSERT_EQ(shown.size_bytes(), want.size_bytes());
    // A byte-for-byte match after each change means no changed output pixel was left unsent.
    EXPECT_EQ(std::memcmp(shown.data(), want.data(), want.size_bytes()), 0) << r.x << "," << r.y;
  }
  auto none = e.Encode(img.View(), false, 0ns);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Encoder, WholeFlagAndResetForceWholeFrames) {
  Encoder e = Unscaled();
  Image img = Gradient(256, 128);
  MustEncode(e, img);
  Paint(img, {0, 0, 4, 4}, 0);
  // The flag forces a whole frame, and that frame still takes a sequence number, 2.
  auto forced = Decode(MustEncode(e, img, true));
  EXPECT_TRUE(forced.header.Whole());
  EXPECT_EQ(forced.header.seq, 2u);
  auto again = Decode(MustEncode(e, img, true));
  EXPECT_TRUE(again.header.Whole()) << "the flag sends a frame even without a change";

  // Reset forgets what was sent, so the next frame is whole without the flag, and seq goes on to 4
  // rather than restarting.
  e.Reset();
  auto after_reset = Decode(MustEncode(e, img));
  EXPECT_TRUE(after_reset.header.Whole());
  EXPECT_EQ(after_reset.header.seq, 4u);
}

TEST(Encoder, SequenceCarriesOverToANewEncoder) {
  Encoder old = Unscaled();
  Image img = Gradient(64, 64);
  for (int i = 1; i <= 3; ++i) {
    Paint(img, {0, 0, 1, 1}, static_cast<uint8_t>(i));
    EXPECT_EQ(Decode(MustEncode(old, img)).header.seq, static_cast<uint32_t>(i));
  }
  Encoder next({.jpeg_quality = 50});
  // set_seq carries the count over, so the new encoder's first frame is number 4. It is whole
  // because this encoder has sent nothing yet.
  next.set_seq(old.seq());
  auto f = Decode(MustEncode(next, img));
  EXPECT_EQ(f.header.seq, 4u);
  EXPECT_TRUE(f.header.Whole());
}

// Each reading is 7.9 ms after the one before, so the encoding takes that long.
class SteppingClock final : public Clock {
 public:
  // Each call returns the current time and then moves it on by 7.9 ms.
  time_point Now() override { return std::exchange(now_, now_ + 7'900us); }
  int64_t UnixSeconds() override { return 0; }
  bool WaitUntil(std::unique_lock<std::mutex>&, std::condition_variable&, time_point,
                 const std::function<bool()>& ready) override {
    // Returns readiness at once, with no waiting.
    return ready();
  }
  // Runs the callback straight away, whatever time it was given.
  void At(time_point, std::function<void()> fn) override { fn(); }

 private:
  time_point now_ = time_point{} + 1h;
};

TEST(Encoder, Timings) {
  SteppingClock clock;
  Encoder e({}, clock);
  const Image img = Gradient(64, 64);
  // 12.999 ms of capture and 7.9 ms of encoding are both reported rounded down to whole
  // milliseconds, 12 and 7.
  auto f = Decode(*e.Encode(img.View(), false, 12'999us));
  EXPECT_EQ(f.header.capture_ms, 12u);
  EXPECT_EQ(f.header.encode_ms, 7u);
}

TEST(Encoder, FailedEncodeChangesNothing) {
  Encoder e = Unscaled();
  Image small = Gradient(16, 100);
  MustEncode(e, small);
  // Taller than JPEG allows.
  const Image tall = Gradient(16, 70'000);
  auto r = e.Encode(tall.View(), false, 0ns);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("encode jpeg: "), std::string::npos) << r.error().message();
  // The failed encode used no sequence number.
  EXPECT_EQ(e.seq(), 1u);

  // The next frame is a rectangle against what was sent before the failure.
  Paint(small, {0, 40, 1, 1}, 0);
  auto f = Decode(MustEncode(e, small));
  EXPECT_EQ(f.header.seq, 2u);
  // The one-pixel change at y 40 lies in the tile row from 32 to 64, across the full 16-pixel
  // width.
  EXPECT_EQ(f.header.rect(), (Rect{0, 32, 16, 32}));
}

// Encoder state after each step of a Feedback sequence: quality, width, and
// whether the step makes the next frame whole.
struct Step {
  // How many times Feedback gets called with delay before the state is checked.
  int delays;
  std::chrono::milliseconds delay;
  int quality, width;
  bool whole;
};

// The small screen every Feedback test shows; it is narrower than any width
// the encoder adapts to, so only a refresh can make a frame whole.
Image StillScreen() { return Gradient(64, 64); }

// Encodes the unchanged screen: a whole frame comes only from a refresh.
bool NextFrameWhole(Encoder& e) {
  const Image img = StillScreen();
  auto f = e.Encode(img.View(), false, 0ns);
  EXPECT_TRUE(f) << f.error().message();
  // An empty frame means nothing changed and no refresh was pending, so it counts as not whole.
  return f && !f->empty() && f->header.Whole();
}

void Expect(Encoder& e, const std::vector<Step>& steps) {
  int i = 0;
  for (const auto& s : steps) {
    // Each check of the next frame also spends any pending refresh, so a refresh never carries
    // over into the next step.
    for (int k = 0; k < s.delays; ++k) e.Feedback(s.delay);
    EXPECT_EQ(e.quality(), s.quality) << "step " << i;
    EXPECT_EQ(e.width(), s.width) << "step " << i;
    EXPECT_EQ(NextFrameWhole(e), s.whole) << "step " << i;
    ++i;
  }
}

// Sends the screen once, so that a pending refresh is spent before the next
// step.
void Settle(Encoder& e) {
  const Image img = StillScreen();
  // Forcing a whole frame spends any refresh still pending.
  MustEncode(e, img, true);
}

TEST(EncoderFeedback, SlowRouteShedsQualityThenWidth) {
  Encoder e({});
  Settle(e);
  // Every three delays above 220 ms cut quality by 8, down to a floor of 30: 65, 57, 49, 41, 33,
  // then 30. Once quality is at 30, each three slow delays cut width from 1600 to 1200 and then to
  // 960, and each cut forces a whole frame. At 960, thirty one-second delays change nothing.
  Expect(e, {{2, 221ms, 65, 1600, false},
             {1, 221ms, 57, 1600, false},
             {3, 221ms, 49, 1600, false},
             {6, 221ms, 33, 1600, false},
             {3, 221ms, 30, 1600, false},
             {2, 221ms, 30, 1600, false},
             {1, 221ms, 30, 1200, true}});
  Settle(e);
  Expect(e, {{3, 221ms, 30, 960, true}});
  Settle(e);
  Expect(e, {{30, 1s, 30, 960, false}});
}

TEST(EncoderFeedback, LowConfiguredQualityGoesStraightToWidth) {
  Encoder e({.jpeg_quality = 25});
  Settle(e);
  // A configured 25 is already below the quality floor of 30, so slow delays go straight to
  // cutting width.
  Expect(e, {{3, 221ms, 25, 1200, true}, {3, 221ms, 25, 960, true}});
}

TEST(EncoderFeedback, FastRouteRegainsQualityThenWidth) {
  Encoder e({});
  // The 21 slow delays make seven cuts: five bring quality from 65 down to 30, and two bring width
  // from 1600 to 1200 and then 960.
  for (int i = 0; i < 21; ++i) e.Feedback(300ms);  // quality 30, width 960
  ASSERT_EQ(e.quality(), 30);
  ASSERT_EQ(e.width(), 960);
  Settle(e);
  // Twenty fast delays raise quality by 4, from 30 to 34, and the twentieth forces a whole frame.
  // 140 more delays reach 62, and 20 more reach 65, the configured value, which caps it.
  Expect(e, {{19, 50ms, 30, 960, false}, {1, 50ms, 34, 960, true}});
  Expect(e, {{20 * 7, 50ms, 62, 960, true}, {20, 50ms, 65, 960, true}});
  Settle(e);
  // With quality back at 65, each twenty fast delays widen the frame: 960 to 1200, then 1500, then
  // 1600.
  Expect(e, {{20, 50ms, 65, 1200, true}, {20, 50ms, 65, 1500, true}, {20, 50ms, 65, 1600, true}});
  Settle(e);
  // Forty negative delays change nothing when quality and width are already at their tops.
  Expect(e, {{40, -5ms, 65, 1600, false}});
}

TEST(EncoderFeedback, BoundaryDelaysResetBothCounters) {
  // A delay of exactly 120 or 220 ms restarts both runs. Two slow delays, a boundary delay and two
  // more slow delays make no cut; a fifth slow delay does.
  for (auto boundary : {120ms, 220ms}) {
    Encoder e({});
    // The first frame is whole because nothing was sent yet.
    Expect(e, {{2, 221ms, 65, 1600, true},
               {1, boundary, 65, 1600, false},
               {2, 221ms, 65, 1600, false},
               {1, 221ms, 57, 1600, false}});
    Encoder f({.jpeg_quality = 60});
    // Three slow delays drop the configured 60 to 52, which leaves room for quality to rise again.
    for (int i = 0; i < 3; ++i) f.Feedback(221ms);
    ASSERT_EQ(f.quality(), 52);
    Settle(f);
    Expect(f, {{19, 119ms, 52, 1600, false},
               {1, boundary, 52, 1600, false},
               {19, 50ms, 52, 1600, false},
               {1, 50ms, 56, 1600, true}});
  }
}

TEST(EncoderFeedback, BadDelayInterruptsAFastRun) {
  Encoder e({.jpeg_quality = 60});
  for (int i = 0; i < 3; ++i) e.Feedback(221ms);
  Settle(e);
  // One slow delay after 19 fast ones restarts the fast run, so 19 more fast delays still leave
  // quality at 52.
  Expect(e, {{19, 50ms, 52, 1600, false}, {1, 221ms, 52, 1600, false}, {19, 50ms, 52, 1600, false}});
}

TEST(EncoderFeedback, QualityCutTakesEffectOnTheNextRectangle) {
  Encoder e({});
  Image img = Gradient(256, 256);
  MustEncode(e, img);
  const int before = e.quality();
  // Three delays of 300 ms cut quality from 65 to 57 and leave width alone, so no refresh is
  // forced.
  for (int i = 0; i < 3; ++i) e.Feedback(300ms);
  ASSERT_LT(e.quality(), before);
  Paint(img, {10, 10, 2, 2}, 0);
  const EncodedFrame frame = MustEncode(e, img);
  auto f = Decode(frame);
  EXPECT_FALSE(f.header.Whole());
  const ImageView sent = img.View().Sub(f.header.rect());
  // If both qualities compressed to the same bytes, the check below would prove nothing.
  ASSERT_NE(BareJpeg(sent, e.quality()), BareJpeg(sent, before)) << "the two qualities give the same bytes";
  // The rectangle's bytes equal a compress at the new, lower quality.
  EXPECT_EQ(JpegOf(frame), BareJpeg(sent, e.quality()));
}

}  // namespace
}  // namespace qv::stream
