// gtest comes before Xlib, whose macros (None, Bool) break its headers.
// clang-format off
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
// clang-format on

#include "capture/x11_capturer.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/random_drawing.h"
#include "support/xvfb.h"

namespace qv::capture {
namespace {

// A solid rectangle in screen coordinates. In a list, later boxes are stacked above earlier ones.
struct Box {
  int x, y, w, h;
  uint32_t rgb;  // 0xRRGGBB
};

// A second client on the test's X server that paints a known screen: a root
// background and unmanaged windows of solid colours, kept while it lives.
class Painter {
 public:
  // Opens its own connection; ok() reports whether that worked, and Paint and Resize need it to
  // have.
  explicit Painter(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~Painter() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  bool ok() const { return dpy_ != nullptr; }

  void Paint(uint32_t background, const std::vector<Box>& boxes) {
    Window root = DefaultRootWindow(dpy_);
    // The 0xRRGGBB values are used directly as pixel values, so the expected colours hold only on
    // a visual whose pixels are laid out that way.
    XSetWindowBackground(dpy_, root, background);
    XClearWindow(dpy_, root);
    for (const Box& b : boxes) {
      XSetWindowAttributes attrs{};
      attrs.background_pixel = b.rgb;
      // override_redirect keeps each window at exactly its box's geometry, with no window manager
      // involved.
      attrs.override_redirect = True;
      Window w = XCreateWindow(dpy_, root, b.x, b.y, static_cast<unsigned>(b.w),
                               static_cast<unsigned>(b.h), 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWBackPixel | CWOverrideRedirect, &attrs);
      XMapRaised(dpy_, w);
    }
    // XSync makes the drawing reach the server before any capture starts.
    XSync(dpy_, False);
  }

  // Resizes the root the way a display settings tool does: the output is
  // switched off first, since the screen may not shrink below a lit output.
  bool Resize(int w, int h) {
    Window root = DefaultRootWindow(dpy_);
    XRRScreenResources* res = XRRGetScreenResources(dpy_, root);
    if (res == nullptr) return false;
    for (int i = 0; i < res->ncrtc; ++i) {
      // Disables every CRTC, with no mode and no outputs.
      XRRSetCrtcConfig(dpy_, res, res->crtcs[i], CurrentTime, 0, 0, 0, RR_Rotate_0, nullptr, 0);
    }
    XRRFreeScreenResources(res);
    // The millimetre size passed is w/4 by h/4; only the pixel size matters to these tests.
    XRRSetScreenSize(dpy_, root, w, h, w / 4, h / 4);
    XSync(dpy_, False);
    XWindowAttributes attrs{};
    XGetWindowAttributes(dpy_, root, &attrs);
    // Reads the root's size back to confirm the server accepted the change.
    return attrs.width == w && attrs.height == h;
  }

 private:
  Display* dpy_;
};

// Checks the frame's size and compares every pixel with the painted screen:
// the topmost box holding it, else the background, always with alpha 255.
void ExpectScreen(const Frame& f, int w, int h, uint32_t background, const std::vector<Box>& boxes) {
  ASSERT_EQ(std::make_pair(f.width, f.height), std::make_pair(w, h));
  ASSERT_EQ(std::make_pair(f.image.width, f.image.height), std::make_pair(w, h));
  // Rows may be padded past w*4 bytes, so pixels are read through At rather than as one packed
  // array.
  ASSERT_GE(f.image.stride, w * 4);
  int wrong_colour = 0, translucent = 0;
  std::string first;
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      uint32_t want = background;
      for (const Box& b : boxes) {
        // The last matching box wins, which matches their stacking order in Paint.
        if (x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h) want = b.rgb;
      }
      const uint8_t* p = f.image.At(x, y);
      // Frame pixels are R, G, B, A bytes. The background 0xa1b2c3 must read as a1 b2 c3 ff.
      uint32_t got = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
      if (p[3] != 255) ++translucent;
      // All mismatches are counted but only the first is described, so a wrong frame gives one
      // readable message instead of one per pixel.
      if (got != want && wrong_colour++ == 0) {
        first = fmt::format("first at ({}, {}): got {:06x}, want {:06x}", x, y, got, want);
      }
    }
  }
  EXPECT_EQ(wrong_colour, 0) << first;
  EXPECT_EQ(translucent, 0) << "pixels with alpha below 255";
}

// Returns null after a non-fatal failure when the server cannot start, so callers ASSERT on the
// pointer.
std::unique_ptr<test::Xvfb> StartXvfb(int w, int h) {
  auto x = test::Xvfb::Start(w, h);
  EXPECT_TRUE(x) << x.error().message();
  return x ? std::move(*x) : nullptr;
}

// A private X server showing `boxes` on `background`.
struct Screen {
  std::unique_ptr<test::Xvfb> xvfb;
  std::unique_ptr<Painter> painter;
  const std::string& display() const { return xvfb->display(); }
};

// Returns nullopt if the server or the painter's connection fails. The painter stays in the
// returned Screen so its windows remain shown.
std::optional<Screen> Show(int w, int h, uint32_t background, const std::vector<Box>& boxes) {
  Screen s{StartXvfb(w, h), nullptr};
  if (!s.xvfb) return std::nullopt;
  s.painter = std::make_unique<Painter>(s.display());
  EXPECT_TRUE(s.painter->ok());
  if (!s.painter->ok()) return std::nullopt;
  s.painter->Paint(background, boxes);
  return s;
}

// Also checks the read path chosen: shared memory is expected whenever XGetImage is not forced.
std::unique_ptr<X11Capturer> Open(const std::string& display, bool force_get_image) {
  auto c = NewX11({.display = display, .force_get_image = force_get_image});
  EXPECT_TRUE(c) << c.error().message();
  if (!c) return nullptr;
  EXPECT_EQ((*c)->shared_memory(), !force_get_image);
  return std::move(*c);
}

// Every channel byte differs, so a swapped channel cannot pass.
constexpr uint32_t kBackground = 0xa1b2c3;

struct Path {
  const char* name;
  bool force_get_image;
};
// Each test that loops over kPaths runs once on each read path.
constexpr Path kPaths[] = {{"shared memory", false}, {"XGetImage", true}};

TEST(X11Capturer, ReadsKnownColoursExactlyAtEveryEdge) {
  // An odd width leaves a tail after any vector width.
  const int W = 643, H = 479;
  const std::vector<Box> boxes = {
      {0, 0, 37, 23, 0x123456},          // top left corner of the screen
      {W - 41, H - 29, 41, 29, 0xfedcba},  // bottom right corner
      {100, 50, 201, 121, 0x000000},     // black: alpha must still be 255
      {150, 90, 1, 1, 0xffffff},         // one pixel on top of it
      {W - 1, 0, 1, H, 0x0a0b0c},        // last column
  };
  auto screen = Show(W, H, kBackground, boxes);
  ASSERT_TRUE(screen);

  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    auto c = Open(screen->display(), path.force_get_image);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Bounds(), std::make_pair(W, H));
    // Two rounds, so a capture after the first is checked as well.
    for (int round = 0; round < 2; ++round) {
      auto f = c->Capture();
      ASSERT_TRUE(f) << f.error().message();
      ExpectScreen(*f, W, H, kBackground, boxes);
    }
  }
}

TEST(X11Capturer, GetImageFallbackMatchesSharedMemory) {
  std::vector<Box> boxes;
  for (int i = 0; i < 40; ++i) {
    // 40 overlapping boxes, 5..44 wide and 3..22 high, with colours derived from i. For example, i
    // = 0 gives a black 5x3 box at (0, 0).
    boxes.push_back({(i * 37) % 300, (i * 23) % 180, 5 + i, 3 + i / 2,
                     static_cast<uint32_t>(i) * 0x0f1e2du & 0xffffff});
  }
  auto screen = Show(320, 200, 0x336699, boxes);
  ASSERT_TRUE(screen);

  auto shm = Open(screen->display(), false);
  auto plain = Open(screen->display(), true);
  ASSERT_TRUE(shm && plain);
  auto a = shm->Capture();
  auto b = plain->Capture();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(std::make_pair(a->width, a->height), std::make_pair(b->width, b->height));
  int rows_differing = 0;
  for (int y = 0; y < a->height; ++y) {
    // Only width*4 bytes per row are compared, so any padding after a row is ignored.
    if (std::memcmp(a->image.Row(y), b->image.Row(y), static_cast<size_t>(a->width) * 4) != 0) {
      ++rows_differing;
    }
  }
  EXPECT_EQ(rows_differing, 0);
  // The content is also checked, since two equally wrong frames would pass the comparison alone.
  ExpectScreen(*a, 320, 200, 0x336699, boxes);
}

TEST(X11Capturer, CapturesAWideScreenWhole) {
  const int W = 3840, H = 1080;
  // Corner boxes plus one straddling x = 1920, the middle of the 3840-wide screen.
  const std::vector<Box> boxes = {{0, 0, 8, 8, 0x010203}, {W - 8, H - 8, 8, 8, 0x040506},
                                  {1915, 500, 10, 10, 0x070809}};
  auto screen = Show(W, H, kBackground, boxes);
  ASSERT_TRUE(screen);
  auto c = Open(screen->display(), false);
  ASSERT_TRUE(c);
  auto f = c->Capture();
  ASSERT_TRUE(f) << f.error().message();
  ExpectScreen(*f, W, H, kBackground, boxes);
}

TEST(X11Capturer, FollowsTheScreenSizeBetweenCaptures) {
  const std::vector<Box> boxes = {{790, 590, 100, 100, 0x123456}};
  auto screen = Show(1024, 768, kBackground, boxes);
  ASSERT_TRUE(screen);

  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    auto c = Open(screen->display(), path.force_get_image);
    ASSERT_TRUE(c);
    struct Step {
      int w, h;
    };
    // Shrinking and growing back; the server cannot grow past its start size.
    for (Step s : {Step{1024, 768}, Step{800, 600}, Step{640, 480}, Step{1024, 768}}) {
      SCOPED_TRACE(fmt::format("{}x{}", s.w, s.h));
      // Resizes on the painter's connection, so the capturer learns of the change only through the
      // server.
      ASSERT_TRUE(screen->painter->Resize(s.w, s.h));
      auto f = c->Capture();
      ASSERT_TRUE(f) << f.error().message();
      // Bounds is read after the capture and must already show the new size.
      EXPECT_EQ(c->Bounds(), std::make_pair(s.w, s.h));
      ExpectScreen(*f, s.w, s.h, kBackground, boxes);
    }
    // Resizing must not move the capturer off the shared-memory path.
    EXPECT_EQ(c->shared_memory(), !path.force_get_image);
  }
}

TEST(X11Capturer, ReportsAMissingDisplay) {
  struct Case {
    const char* name;
    std::optional<std::string> env;  // DISPLAY; nullopt: unset
    std::string option;
    std::string want;
  };
  const Case cases[] = {
      {"explicit name", std::nullopt, ":59999", "capture: cannot open display \":59999\""},
      {"from DISPLAY", ":59998", "", "capture: cannot open display \":59998\""},
      {"DISPLAY unset", std::nullopt, "", "capture: cannot open display: DISPLAY is not set"},
  };
  // The cases change DISPLAY for the whole process, so its value is saved here and restored after
  // the loop.
  const char* saved = std::getenv("DISPLAY");
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env) {
      setenv("DISPLAY", c.env->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
    auto made = NewX11({.display = c.option});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), c.want);
    // Only when no display is named does WithThread's default capturer meet the same DISPLAY
    // setting and so the same error.
    if (c.option.empty()) {
      bool ran = false;
      auto result = WithThread([&](Capturer&) -> Result<void> {
        ran = true;
        return {};
      });
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.want);
      EXPECT_FALSE(ran);
    }
  }
  if (restore) {
    setenv("DISPLAY", restore->c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

TEST(X11Capturer, WithThreadCapturesTheDisplayFromTheEnvironment) {
  auto x = StartXvfb(200, 100);
  ASSERT_TRUE(x);
  const char* saved = std::getenv("DISPLAY");
  // DISPLAY is restored right after WithThread, before any assertion can end the test early.
  std::string restore = saved ? saved : "";
  setenv("DISPLAY", x->display().c_str(), 1);
  std::pair<int, int> seen;
  auto result = WithThread([&](Capturer& c) -> Result<void> {
    auto f = c.Capture();
    if (!f) return Fail(f.error());
    seen = {f->width, f->height};
    return {};
  });
  if (saved) {
    setenv("DISPLAY", restore.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(seen, std::make_pair(200, 100));
}

TEST(X11Capturer, CloseIsIdempotentAndEndsCapturing) {
  auto x = StartXvfb(64, 48);
  ASSERT_TRUE(x);
  auto c = Open(x->display(), false);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Capture());
  // A second Close is still a success. A capture afterwards fails with a fixed message.
  EXPECT_TRUE(c->Close());
  EXPECT_TRUE(c->Close());
  auto f = c->Capture();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "capture: capturer is closed");
}

bool Inside(int x, int y, const std::vector<Rect>& rects) {
  return std::any_of(rects.begin(), rects.end(),
                     [&](const Rect& r) { return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h; });
}

// Reading only the damaged rows must give the screen a whole read gives,
// byte for byte, and the rectangles reported must hold every change.
TEST(X11Capturer, DamageReadsTheSameScreenAsAWholeRead) {
  const int W = 640, H = 480;
  auto screen = Show(W, H, kBackground, {{10, 10, 50, 50, 0x123456}});
  ASSERT_TRUE(screen);
  // tracked uses DAMAGE by default, while plain turns it off; plain must never report updated
  // rectangles and serves as the whole-read reference.
  auto tracked = NewX11({.display = screen->display()});
  auto plain = NewX11({.display = screen->display(), .damage = false});
  ASSERT_TRUE(tracked && plain);
  ASSERT_TRUE((*tracked)->damage()) << "the server offers DAMAGE";
  ASSERT_TRUE((*tracked)->TracksChanges());
  EXPECT_FALSE((*plain)->damage());
  EXPECT_FALSE((*plain)->TracksChanges());

  // Seed 7 repeats the same random drawing on every run.
  test::RandomDrawing drawing(screen->display(), 7);
  ASSERT_TRUE(drawing.ok());
  Image last(W, H);
  int partial = 0, still = 0;
  for (int step = 0; step < 150; ++step) {
    SCOPED_TRACE(fmt::format("step {}", step));
    // Step 0 captures the untouched screen, for which no updated list is expected.
    if (step > 0) drawing.Step();
    // Every 50th capture also checks a slice whatever the damage says.
    const bool check = step % 50 == 49;
    // A full-width slice H/8 rows tall whose top moves with step % 7. Step 49 starts at y = 120,
    // step 99 at 121 and step 149 at 122.
    const Rect slice{0, H / 4 + step % 7, W, H / 8};
    // CaptureChecking must report a rectangle covering the whole slice, as checked below.
    auto a = check ? (*tracked)->CaptureChecking(slice) : (*tracked)->Capture();
    auto b = (*plain)->Capture();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(b->updated);
    ASSERT_EQ(std::make_pair(a->width, a->height), std::make_pair(W, H));
    for (int y = 0; y < H; ++y) {
      ASSERT_EQ(std::memcmp(a->image.Row(y), b->image.Row(y), static_cast<size_t>(W) * 4), 0) << "row " << y;
    }
    if (step == 0) {
      EXPECT_FALSE(a->updated);
    } else {
      ASSERT_TRUE(a->updated);
      if (check) {
        EXPECT_TRUE(std::any_of(a->updated->begin(), a->updated->end(), [&](const Rect& r) {
          return r.x <= slice.x && r.y <= slice.y && r.x + r.w >= slice.x + slice.w && r.y + r.h >= slice.y + slice.h;
        })) << "the checked slice is not reported";
      }
      for (const Rect& r : *a->updated) {
        ASSERT_TRUE(r.x >= 0 && r.y >= 0 && r.w > 0 && r.h > 0 && r.x + r.w <= W && r.y + r.h <= H);
      }
      // Every pixel that differs from the previous frame must lie in some reported rectangle;
      // identical rows are skipped whole.
      for (int y = 0; y < H; ++y) {
        if (std::memcmp(a->image.Row(y), last.View().Row(y), static_cast<size_t>(W) * 4) == 0) continue;
        for (int x = 0; x < W; ++x) {
          if (std::memcmp(a->image.At(x, y), last.View().At(x, y), 4) == 0) continue;
          ASSERT_TRUE(Inside(x, y, *a->updated)) << "changed pixel (" << x << ", " << y << ") not reported";
        }
      }
      // An empty list means nothing was reported changed. Both kinds must occur more than 10 times
      // over the 149 steps after the first.
      partial += a->updated->empty() ? 0 : 1;
      still += a->updated->empty() ? 1 : 0;
    }
    // last keeps a copy of this frame for the next step's comparison.
    CopyImage(last.View(), 0, 0, a->image);
  }
  // Both kinds of step happened.
  EXPECT_GT(partial, 10);
  EXPECT_GT(still, 10);
}

TEST(X11Capturer, ReportsChangesWithoutBeingAsked) {
  auto screen = Show(320, 200, kBackground, {});
  ASSERT_TRUE(screen);
  auto c = Open(screen->display(), false);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->damage());
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  // The callback counts under mu and notifies, so the wait below sees each call.
  c->OnChange([&] {
    std::lock_guard lock(mu);
    ++calls;
    cv.notify_all();
  });
  // The first capture sets the baseline. The second, with nothing drawn, must return an empty list
  // and leave Changed false.
  ASSERT_TRUE(c->Capture());
  auto still = c->Capture();
  ASSERT_TRUE(still);
  ASSERT_TRUE(still->updated);
  EXPECT_TRUE(still->updated->empty());
  EXPECT_FALSE(c->Changed());

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    // Each round paints a different background (0x000100, 0x000200, then 0x000300), so the screen
    // really changes and one more callback is awaited.
    screen->painter->Paint(0x000100 * static_cast<uint32_t>(round + 1), {{5, 5, 10, 10, 0xff0000}});
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return calls == round + 1; }));
    }
    EXPECT_TRUE(c->Changed());
    auto f = c->Capture();
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->updated);
    EXPECT_FALSE(f->updated->empty());
    // The capture takes up the pending change, so Changed returns to false.
    EXPECT_FALSE(c->Changed());
  }
  // The callback is cleared before the locals it captures go out of scope.
  c->OnChange(nullptr);
  EXPECT_TRUE(c->Close());
}

#ifndef NDEBUG
TEST(X11CapturerDeathTest, BelongsToTheThreadThatMadeIt) {
  auto x = StartXvfb(64, 48);
  ASSERT_TRUE(x);
  auto c = Open(x->display(), false);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Capture());
  // In debug builds, using a capturer from a thread other than the one that made it aborts with
  // this message.
  EXPECT_DEATH(std::thread([&] { (void)c->Capture(); }).join(), "called off its owning thread");
}
#endif

TEST(X11Capturer, ReportsALostServerAndTheProcessGoesOn) {
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    auto x = StartXvfb(64, 48);
    ASSERT_TRUE(x);
    const std::string name = x->display();
    auto c = Open(name, path.force_get_image);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Capture());
    x.reset();  // ends the server
    const std::string want = fmt::format("capture: connection to X server \"{}\" lost", name);
    // Every capture after the loss fails with the same message while the test process keeps
    // running, and Close still succeeds.
    for (int round = 0; round < 2; ++round) {
      auto f = c->Capture();
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().message(), want);
    }
    EXPECT_TRUE(c->Close());
  }
}

}  // namespace
}  // namespace qv::capture
