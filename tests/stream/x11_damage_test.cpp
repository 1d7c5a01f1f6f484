// gtest comes before Xlib, whose macros (None, Bool) break its headers.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include <fmt/format.h>

#include <span>
#include <vector>

#include "capture/x11_capturer.h"
#include "stream/encoder.h"
#include "support/manual_clock.h"
#include "support/random_drawing.h"
#include "support/xvfb.h"

namespace qv::stream {
namespace {

using namespace std::chrono_literals;

// The frames made from damage-driven captures, comparing only what the
// capturer reported, must be the frames of whole captures compared whole,
// byte for byte.
TEST(DamageDrivenFrames, AreTheFramesOfWholeComparisons) {
  const int W = 640, H = 480;
  struct Case {
    const char* name;
    int max_width;
  };
  const Case cases[] = {{"unscaled", 16384}, {"scaled", 480}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = test::Xvfb::Start(W, H);
    ASSERT_TRUE(x) << x.error().message();
    auto tracked = capture::NewX11({.display = (*x)->display()});
    auto plain = capture::NewX11({.display = (*x)->display(), .damage = false});
    ASSERT_TRUE(tracked && plain);
    ASSERT_TRUE((*tracked)->damage());
    test::RandomDrawing drawing((*x)->display(), 11);
    ASSERT_TRUE(drawing.ok());
    drawing.Fill(0, 0, W, H, 0x336699);

    // A fixed clock and capture time keep the timing fields equal.
    test::ManualClock fixed;
    const Options opt{.max_width = c.max_width};
    Encoder a(opt, fixed), b(opt, fixed);
    int frames = 0, empty = 0;
    for (int step = 0; step < 200; ++step) {
      SCOPED_TRACE(fmt::format("step {}", step));
      drawing.Step();
      auto fa = step % 40 == 39 ? (*tracked)->CaptureWhole() : (*tracked)->Capture();
      auto fb = (*plain)->Capture();
      ASSERT_TRUE(fa && fb);
      std::optional<std::span<const Rect>> updated;
      if (fa->updated) updated = *fa->updated;
      auto ea = a.Encode(fa->image, false, 0ns, updated);
      ASSERT_TRUE(ea);
      const std::vector<uint8_t> bytes_a(ea->message.begin(), ea->message.end());
      auto eb = b.Encode(fb->image, false, 0ns);
      ASSERT_TRUE(eb);
      const std::vector<uint8_t> bytes_b(eb->message.begin(), eb->message.end());
      ASSERT_EQ(bytes_a, bytes_b);
      ++(bytes_a.empty() ? empty : frames);
    }
    EXPECT_GT(frames, 50);
    EXPECT_GT(empty, 20);
  }
}

}  // namespace
}  // namespace qv::stream
