// gtest comes before Xlib, whose macros (None, Bool) break its headers.
// clang-format off
#include <gtest/gtest.h>

#include <poll.h>

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/text.h"
#include "host/held_input.h"
#include "input/injector.h"
#include "support/child_process.h"
#include "support/x_event_recorder.h"
#include "support/xvfb.h"

namespace qv::input {
namespace {

using namespace std::chrono_literals;

using test::Seen;

// The recording window, and a marker to know when everything sent arrived.
class Recorder : public test::XEventRecorder {
 public:
  using XEventRecorder::XEventRecorder;

  // Everything that arrived before a marker key (Pause) that this types
  // through `injector`: since the injector's events reach the server in
  // order, once the marker is seen nothing sent before it is still missing.
  // Waits at most 5 s for it.
  std::vector<Seen> Take(Injector& injector) {
    // 0x13 without ext is the key whose events the marker below expects, a Pause keysym.
    auto code = injector.KeyCode(0x13, false);
    EXPECT_TRUE(code) << code.error().message();
    // An empty result makes the caller's size assertions fail instead of comparing events against
    // a missing marker.
    if (!code) return {};
    EXPECT_TRUE(injector.Key(0x13, *code, true, false));
    EXPECT_TRUE(injector.Key(0x13, *code, false, false));
    const Seen marker{KeyRelease, XK_Pause, 0};
    bool seen = WaitFor([&](const std::vector<Seen>& s) { return !s.empty() && s.back() == marker; }, 5s);
    EXPECT_TRUE(seen) << "the marker key never arrived";
    std::vector<Seen> got = XEventRecorder::Take();
    // The marker's press and release are the last two events; they are dropped only when the
    // marker arrived, so a timeout leaves everything visible in the failure.
    if (seen) got.resize(got.size() - 2);
    return got;
  }
};

// Each test gets a fresh Xvfb, an injector opened with kPatientClient, and a separate Xlib
// connection dpy_ for queries. Members are destroyed in reverse order, so the injector closes
// before xvfb_ ends the server. TearDown closes dpy_ before either of them.
class X11InjectorTest : public ::testing::Test {
 protected:
  static constexpr int kWidth = 1280, kHeight = 720;

  void SetUp() override {
    auto x = test::Xvfb::Start(kWidth, kHeight);
    ASSERT_TRUE(x) << x.error().message();
    xvfb_ = std::move(*x);
    auto inj = OpenInjector(xvfb_->display(), test::kPatientClient);
    ASSERT_TRUE(inj) << inj.error().message();
    injector_ = std::move(*inj);
    dpy_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(dpy_, nullptr);
  }
  void TearDown() override {
    // dpy_ stays null when SetUp stopped at an earlier assertion.
    if (dpy_) XCloseDisplay(dpy_);
  }

  void Apply(host::HeldInput& ctl, const char* json) {
    auto r = ctl.ApplyJSON(json);
    ASSERT_TRUE(r) << json << ": " << r.error().message();
  }

  // Flattens the keysym table for every key code from min to max, with per entries each, so two
  // calls can be compared whole.
  std::vector<KeySym> KeyboardMapping() {
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(dpy_, &min, &max);
    KeySym* map = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min), max - min + 1, &per);
    std::vector<KeySym> out(map, map + (max - min + 1) * per);
    XFree(map);
    return out;
  }

  std::unique_ptr<test::Xvfb> xvfb_;
  std::unique_ptr<Injector> injector_;
  Display* dpy_ = nullptr;
};

TEST_F(X11InjectorTest, MovesOntoRootCoordinates) {
  host::HeldInput ctl(*injector_);
  struct Case {
    const char* json;
    int x, y;
  };
  // Fractions scale onto 0..size-1: 0.5 gives (1279/2, 719/2) = (639, 359) in integer division,
  // and y=1.7 is clamped to the last row, 719.
  const Case cases[] = {
      {R"({"t":"m","x":0,"y":0})", 0, 0},
      {R"({"t":"m","x":0.5,"y":0.5})", (kWidth - 1) / 2, (kHeight - 1) / 2},
      {R"({"t":"m","x":1,"y":1})", kWidth - 1, kHeight - 1},
      {R"({"t":"m","x":0.25,"y":1.7})", (kWidth - 1) / 4, kHeight - 1},
  };
  for (const auto& c : cases) {
    Apply(ctl, c.json);
    int x = -1, y = -1;
    // The query comes over another connection; wait for the server to catch up.
    for (auto deadline = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < deadline;) {
      Window root, child;
      int wx, wy;
      unsigned mask;
      XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &x, &y, &wx, &wy, &mask);
      // On a match the loop stops early. Otherwise it keeps polling until the deadline, and x and
      // y hold the last position read.
      if (x == c.x && y == c.y) break;
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(x, c.x) << c.json;
    EXPECT_EQ(y, c.y) << c.json;
  }
}

TEST_F(X11InjectorTest, ButtonsAndWheelArrive) {
  Recorder rec(xvfb_->display());
  ASSERT_TRUE(rec.ok());
  host::HeldInput ctl(*injector_);
  Apply(ctl, R"({"t":"m","x":0.5,"y":0.5})");
  for (const char* b : {"left", "middle", "right"}) {
    Apply(ctl, fmt::format(R"({{"t":"d","b":"{}"}})", b).c_str());
    Apply(ctl, fmt::format(R"({{"t":"u","b":"{}"}})", b).c_str());
  }
  Apply(ctl, R"({"t":"w","d":120})");
  Apply(ctl, R"({"t":"w","d":-240})");
  Apply(ctl, R"({"t":"w","d":-120,"h":true})");
  // Wheel amounts count in 120ths of a notch. 120 gives one button 4 and -240 gives two button 5.
  // Horizontal -120 gives one button 6, and the three horizontal +40s add up to 120 for a single
  // button 7, which matches the want list below.
  for (int i = 0; i < 3; ++i) Apply(ctl, R"({"t":"w","d":40,"h":true})");
  auto seen = rec.Take(*injector_);

  std::vector<std::pair<int, unsigned long>> got;
  for (const auto& s : seen) got.emplace_back(s.type, s.detail);
  std::vector<std::pair<int, unsigned long>> want;
  // Each click is a press followed by a release of the same button.
  for (unsigned long b : {1ul, 2ul, 3ul, 4ul, 5ul, 5ul, 6ul, 7ul}) {
    want.emplace_back(ButtonPress, b);
    want.emplace_back(ButtonRelease, b);
  }
  EXPECT_EQ(got, want);
}

TEST_F(X11InjectorTest, HugeWheelAmountIsBounded) {
  Recorder rec(xvfb_->display());
  ASSERT_TRUE(rec.ok());
  host::HeldInput ctl(*injector_);
  Apply(ctl, R"({"t":"m","x":0.5,"y":0.5})");
  // 2147483640 / 120 = 17895697 notches, yet only 200 button-4 entries arrive, which is 100 press
  // and release pairs. The -120 after it yields exactly one pair of button 5.
  Apply(ctl, R"({"t":"w","d":2147483640})");  // a whole number of notches
  Apply(ctl, R"({"t":"w","d":-120})");
  auto seen = rec.Take(*injector_);
  ASSERT_EQ(seen.size(), 202u);
  for (size_t i = 0; i < 200; ++i) EXPECT_EQ(seen[i].detail, 4ul) << i;
  // Nothing of the excess was carried into the next event.
  EXPECT_EQ(seen[200].detail, 5ul);
  EXPECT_EQ(seen[201].detail, 5ul);
}

TEST_F(X11InjectorTest, KeysArriveWithTheirKeysyms) {
  Recorder rec(xvfb_->display());
  ASSERT_TRUE(rec.ok());
  host::HeldInput ctl(*injector_);
  // A press followed by a release of one virtual key, with the extended flag carried on both.
  auto tap = [&](int vk, bool ext) {
    Apply(ctl, fmt::format(R"({{"t":"k","vk":{},"down":true,"ext":{}}})", vk, ext).c_str());
    Apply(ctl, fmt::format(R"({{"t":"k","vk":{},"down":false,"ext":{}}})", vk, ext).c_str());
  };
  struct Case {
    int vk;
    bool ext;
    KeySym want;
  };
  // The ext flag separates the arrow and Delete keys from their keypad twins.
  const Case cases[] = {
      {'A', false, XK_a},        {0x0D, false, XK_Return},   {0x0D, true, XK_KP_Enter},
      {0x25, true, XK_Left},     {0x26, true, XK_Up},        {0x27, true, XK_Right},
      {0x28, true, XK_Down},     {0x25, false, XK_KP_Left},  {0x26, false, XK_KP_Up},
      {0x27, false, XK_KP_Right}, {0x28, false, XK_KP_Down}, {0x70, false, XK_F1},
      {0x2E, true, XK_Delete},   {0x2E, false, XK_KP_Delete}, {0xBA, false, XK_semicolon},
      {'7', false, XK_7},
  };
  for (const auto& c : cases) tap(c.vk, c.ext);
  auto seen = rec.Take(*injector_);
  // Exactly a press and a release per case, with nothing extra between them.
  ASSERT_EQ(seen.size(), 2 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The state is 0 because no modifier is held during these taps.
    EXPECT_EQ(seen[2 * i], (Seen{KeyPress, cases[i].want, 0})) << "vk " << cases[i].vk;
    EXPECT_EQ(seen[2 * i + 1], (Seen{KeyRelease, cases[i].want, 0})) << "vk " << cases[i].vk;
  }
}

TEST_F(X11InjectorTest, ModifiersCombine) {
  Recorder rec(xvfb_->display());
  ASSERT_TRUE(rec.ok());
  host::HeldInput ctl(*injector_);
  // Shift+A, then right Ctrl+C released through Release.
  Apply(ctl, R"({"t":"k","vk":16,"down":true})");
  Apply(ctl, R"({"t":"k","vk":65,"down":true})");
  Apply(ctl, R"({"t":"k","vk":65,"down":false})");
  Apply(ctl, R"({"t":"k","vk":16,"down":false})");
  Apply(ctl, R"({"t":"k","vk":17,"down":true,"ext":true})");
  Apply(ctl, R"({"t":"k","vk":67,"down":true})");
  ASSERT_TRUE(ctl.Release());
  auto seen = rec.Take(*injector_);
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[0], (Seen{KeyPress, XK_Shift_L, 0}));
  // X reports the state from just before an event: Shift's own press shows 0, and A, pressed while
  // Shift is held, shows ShiftMask.
  EXPECT_EQ(seen[1], (Seen{KeyPress, XK_A, ShiftMask}));
  EXPECT_EQ(seen[2], (Seen{KeyRelease, XK_A, ShiftMask}));
  // seen[3] is the Shift release; only its type is checked.
  EXPECT_EQ(seen[3].type, KeyRelease);
  EXPECT_EQ(seen[4], (Seen{KeyPress, XK_Control_R, 0}));
  EXPECT_EQ(seen[5], (Seen{KeyPress, XK_c, ControlMask}));
  // Release lets go of the keys in code order: Ctrl (17) before C (67).
  EXPECT_EQ(seen[6], (Seen{KeyRelease, XK_Control_R, ControlMask}));
  // C's release shows no ControlMask because Ctrl was released one event earlier.
  EXPECT_EQ(seen[7], (Seen{KeyRelease, XK_c, 0}));
}

TEST_F(X11InjectorTest, TypesAnyCharacterAndRestoresTheMapping) {
  // Taken before any typing, so it is the mapping the spare key codes must return to.
  auto before = KeyboardMapping();
  Recorder rec(xvfb_->display());
  ASSERT_TRUE(rec.ok());
  host::HeldInput ctl(*injector_);
  // The JSON surrogate pair decodes to U+1F600. Characters without a key arrive as 0x1000000 plus
  // the code point, the newline arrives as Return, and Z arrives as XK_Z.
  Apply(ctl, R"({"t":"text","text":"中文\ud83d\ude00a\nZ"})");
  auto seen = rec.Take(*injector_);
  std::vector<std::pair<int, unsigned long>> got;
  for (const auto& s : seen) got.emplace_back(s.type, s.detail);
  std::vector<std::pair<int, unsigned long>> want;
  for (KeySym sym : std::initializer_list<KeySym>{0x1004E2D, 0x1006587, 0x101F600, XK_a, XK_Return, XK_Z}) {
    want.emplace_back(KeyPress, sym);
    want.emplace_back(KeyRelease, sym);
  }
  EXPECT_EQ(got, want);

  // The spare key codes get their empty mapping back once typing pauses.
  auto after = KeyboardMapping();
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       after != before && std::chrono::steady_clock::now() < deadline; after = KeyboardMapping()) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(after, before);
}

TEST_F(X11InjectorTest, TypesMoreDistinctCharactersThanThereAreSpareKeyCodes) {
  Recorder rec(xvfb_->display());
  ASSERT_TRUE(rec.ok());
  host::HeldInput ctl(*injector_);
  // 300 distinct characters against about 19 spare key codes: every code is
  // remapped many times. They go in runs of 10, each taken in full before the
  // next, because a client that falls more than the reuse delay behind reads
  // a code after it was remapped; the reuse pacing itself is checked with a
  // fake clock in the spare-keys table.
  constexpr char32_t kFirst = 0x4E00;
  // 30 runs of 10 give 300 distinct code points, U+4E00 to U+4F2B.
  constexpr int kRuns = 30, kRun = 10;
  for (int run = 0; run < kRuns; ++run) {
    std::string utf8;
    for (int k = 0; k < kRun; ++k) {
      // Adds the UTF-8 encoding of the code point to the run's string.
      AppendRune(utf8, kFirst + run * kRun + k);
    }
    ASSERT_TRUE(ctl.Text(utf8));
    auto seen = rec.Take(*injector_);
    ASSERT_EQ(seen.size(), 2u * kRun) << "run " << run;
    for (int k = 0; k < kRun; ++k) {
      // Only presses are checked; each must carry 0x1000000 plus its code point.
      EXPECT_EQ(seen[2 * k].detail, 0x1000000 | (kFirst + run * kRun + k)) << "run " << run << " character " << k;
    }
  }
}

// A German host has no Alt_R: its right Alt is AltGr. The viewer's AltGr
// (right Alt) with Q must still type "@" there.
TEST(X11Injector, RightAltIsAltGrOnAGermanHost) {
  auto x = test::Xvfb::Start(320, 200);
  ASSERT_TRUE(x) << x.error().message();
  auto layout = test::ChildProcess::Start("/usr/bin/setxkbmap", {"-display", (*x)->display(), "de"});
  ASSERT_TRUE(layout) << layout.error().message();
  // value_or(-1) turns a timeout or an unreadable exit status into a failed assertion; setxkbmap
  // must exit with 0.
  ASSERT_EQ((*layout)->Wait(10s).value_or(-1), 0);
  auto inj = OpenInjector((*x)->display());
  ASSERT_TRUE(inj) << inj.error().message();
  Recorder rec((*x)->display());
  ASSERT_TRUE(rec.ok());
  host::HeldInput ctl(**inj);
  for (const char* json : {R"({"t":"k","vk":165,"down":true,"ext":true})", R"({"t":"k","vk":81,"down":true})",
                           R"({"t":"k","vk":81,"down":false})", R"({"t":"k","vk":165,"down":false,"ext":true})"}) {
    auto r = ctl.ApplyJSON(json);
    ASSERT_TRUE(r) << json << ": " << r.error().message();
  }
  auto seen = rec.Take(**inj);
  ASSERT_EQ(seen.size(), 4u);
  // Right Alt must arrive as the German layout's ISO_Level3_Shift, and the Q pressed with it must
  // then read as "@".
  EXPECT_EQ(seen[0].detail, XK_ISO_Level3_Shift);
  EXPECT_EQ(seen[1].detail, XK_at) << seen[1];
}

TEST(X11Injector, ReportsMissingDisplaysAndKeys) {
  auto missing = OpenInjector(":65000");
  ASSERT_FALSE(missing);
  // The message quotes the display name as given.
  EXPECT_EQ(missing.error().message(), R"(input: cannot open display ":65000")");

  auto x = test::Xvfb::Start(320, 200);
  ASSERT_TRUE(x) << x.error().message();
  auto inj = OpenInjector((*x)->display());
  ASSERT_TRUE(inj) << inj.error().message();
  host::HeldInput ctl(**inj);
  // vk 255 has no keysym; the keymap test expects 0 for it too.
  auto r = ctl.ApplyJSON(R"({"t":"k","vk":255,"down":true})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "input: virtual key 255 has no keysym");
  // A rejected key leaves nothing recorded as held.
  EXPECT_TRUE(ctl.keys().empty());
}

TEST(X11Injector, ReportsALostServerAndTheProcessGoesOn) {
  auto x = test::Xvfb::Start(320, 200);
  ASSERT_TRUE(x) << x.error().message();
  const std::string name = (*x)->display();
  auto inj = OpenInjector(name);
  ASSERT_TRUE(inj) << inj.error().message();
  Injector& injector = **inj;
  // The key code is fetched while the server is alive, so the key case below can use it
  // afterwards.
  auto code = injector.KeyCode('A', false);
  ASSERT_TRUE(code);
  // Typed text leaves spare key codes mapped, for the restorer to find a dead server.
  ASSERT_TRUE(injector.Unicode(u'中', true));
  x->reset();  // ends the server

  const std::string want = fmt::format("input: connection to X server \"{}\" lost", name);
  struct Case {
    const char* name;
    std::function<Result<void>()> call;
  };
  // Every kind of call must fail with the same lost-connection message. Wheel returns a value, so
  // it is adapted to Result<void>.
  const Case cases[] = {
      {"move", [&] { return injector.Move(100, 100); }},
      {"button", [&] { return injector.MouseButton(Button::kLeft, true); }},
      {"wheel",
       [&]() -> Result<void> {
         auto r = injector.Wheel(120, false);
         return r ? Result<void>() : Fail(r.error());
       }},
      {"key", [&] { return injector.Key('A', *code, true, false); }},
      {"text", [&] { return injector.Unicode(u'文', true); }},
  };
  for (const Case& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), want) << c.name;
  }
  // The injector is destroyed with its server already gone, so the test also runs that teardown.
  inj->reset();
}

}  // namespace
}  // namespace qv::input
