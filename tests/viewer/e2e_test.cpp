// End to end: the real qvrelay on loopback, the real headless qvagent on a
// private Xvfb registered with it through a tap that records what the
// service could read, and this viewer session connecting through the
// service, decoding the screen and sending input; once in the clear, once
// end to end.

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "base/file.h"
#include "peertransport/webrtc_peer.h"
#include "support/child_process.h"
#include "support/tapping_proxy.h"
#include "support/temp_dir.h"
#include "support/xclip.h"
#include "support/xvfb.h"
#include "viewer/session.h"

// After gtest, whose names Xlib's macros (None, Bool) would clobber.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace qv::viewer {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

constexpr int kScreenW = 1280, kScreenH = 720;
constexpr Rect kWindow{300, 200, 240, 160};
constexpr auto kWait = 20s;

struct Rgb {
  int r, g, b;
};
constexpr Rgb kRed{220, 30, 30}, kGreen{30, 200, 30};

// One viewer session run on its own thread, with what it reported.
class Viewer {
 public:
  Viewer(Options opt) {
    opt.on_status = [this](SessionStatus s) { Update([&] { statuses_.push_back(s); }); };
    opt.on_frame = [this](const Frame& f) {
      Update([&] {
        canvas_ = *f.image;  // a copy: the next frame changes the original
        ++frames_;
      });
    };
    session_ = std::make_unique<Session>(Context::Background(), std::move(opt));
    run_ = std::async(std::launch::async, [this] { return session_->Run(); });
  }
  ~Viewer() {
    session_->Close();
    if (run_.wait_for(kWait) != std::future_status::ready) ADD_FAILURE() << "the viewer did not end";
  }

  Session& session() { return *session_; }

  // Waits until `pred` holds for the status list, the frame count and the
  // latest canvas.
  bool WaitFor(const std::function<bool(const std::vector<SessionStatus>&, int, const Image&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return pred(statuses_, frames_, canvas_); });
  }
  bool WaitForStatus(SessionStatus want) {
    return WaitFor([&](const auto& s, int, const Image&) { return !s.empty() && s.back() == want; });
  }
  std::vector<SessionStatus> Statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  int Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  void Update(const std::function<void()>& f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SessionStatus> statuses_;
  int frames_ = 0;
  Image canvas_;
  std::unique_ptr<Session> session_;
  std::future<Result<void>> run_;
};

bool Near(const Image& img, int x, int y, Rgb c) {
  if (x >= img.width() || y >= img.height()) return false;
  const uint8_t* p = img.View().At(x, y);
  return std::abs(p[0] - c.r) < 24 && std::abs(p[1] - c.g) < 24 && std::abs(p[2] - c.b) < 24;
}

struct Plain {
  static constexpr bool kE2e = false;
};
struct Encrypted {
  static constexpr bool kE2e = true;
};
struct ModeName {
  template <typename Mode>
  static std::string GetName(int) {
    return Mode::kE2e ? "Encrypted" : "Plain";
  }
};

template <typename Mode>
class ViewerEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto xvfb = test::Xvfb::Start(kScreenW, kScreenH);
    ASSERT_TRUE(xvfb) << xvfb.error().message();
    xvfb_ = xvfb->release();
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    dir_ = new test::TempDir();
    setenv("HOME", dir_->path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (*dir_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (*dir_ / "data").c_str(), 1);

    // The host's direct-route peers stay on loopback, as the viewer's do.
    setenv("QV_PEER_LOOPBACK", "1", 1);

    dpy_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(dpy_, nullptr);
    window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), kWindow.x, kWindow.y, kWindow.w, kWindow.h, 0, 0,
                                  Pixel(kRed));
    XSetWindowAttributes attrs;
    attrs.override_redirect = True;
    XChangeWindowAttributes(dpy_, window_, CWOverrideRedirect, &attrs);
    // The input the host applies shows up as events on this window.
    XSelectInput(dpy_, window_, PointerMotionMask | KeyPressMask | KeyReleaseMask);
    XMapWindow(dpy_, window_);
    XSync(dpy_, False);

    auto relay = ChildProcess::Start(QVRELAY_PATH, {"-addr", "127.0.0.1:0", "-db", *dir_ / "relay.db"});
    ASSERT_TRUE(relay) << relay.error().message();
    relay_ = relay->release();
    auto listening = relay_->WaitForLine("listening on", kWait);
    ASSERT_TRUE(listening) << listening.error().message();
    const std::string port = listening->substr(listening->rfind(':') + 1);
    server_ = "http://127.0.0.1:" + port;

    // The host reaches the service only through the tap.
    auto tap = test::TappingProxy::Start(static_cast<uint16_t>(std::stoi(port)));
    ASSERT_TRUE(tap) << tap.error().message();
    tap_ = tap->release();
    std::vector<std::string> args = {"-headless", "-server", "http://127.0.0.1:" + std::to_string(tap_->port()),
                                     "-config", *dir_ / "config.json"};
    if (!Mode::kE2e) args.push_back("-e2e=false");
    auto agent = ChildProcess::Start(QVAGENT_PATH, args);
    ASSERT_TRUE(agent) << agent.error().message();
    agent_ = agent->release();
    auto pass = agent_->WaitForLine("访问密码 = ", kWait);
    ASSERT_TRUE(pass) << pass.error().message();
    password_ = pass->substr(pass->rfind(' ') + 1);
    auto id = agent_->WaitForLine("设备 ID = ", kWait);
    ASSERT_TRUE(id) << id.error().message();
    device_id_ = id->substr(id->rfind(' ') + 1);
    ASSERT_TRUE(relay_->WaitForLine("host " + device_id_ + " registered", kWait));
  }
  static void TearDownTestSuite() {
    delete agent_;
    delete tap_;
    delete relay_;
    if (dpy_) XCloseDisplay(dpy_);
    delete xvfb_;
    delete dir_;
  }

  static unsigned long Pixel(Rgb c) { return (c.r << 16) | (c.g << 8) | c.b; }
  static void Fill(Rgb c) {
    XSetWindowBackground(dpy_, window_, Pixel(c));
    XClearWindow(dpy_, window_);
    XSync(dpy_, False);
  }

  Options ViewerOptions() {
    Options opt;
    opt.server_url = server_;
    opt.device_id = device_id_;
    opt.password = password_;
    opt.disable_p2p = true;
    opt.e2e = Mode::kE2e;
    return opt;
  }

  // Waits for an event on the test window that `accept` takes.
  static bool WaitForEvent(const std::function<bool(const XEvent&)>& accept) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
    for (;;) {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (accept(ev)) return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      poll(&fd, 1, static_cast<int>(left.count()));
    }
  }

  // Mean absolute difference per channel between the canvas and the screen.
  static double MeanError(const Image& canvas) {
    XImage* shot = XGetImage(dpy_, DefaultRootWindow(dpy_), 0, 0, kScreenW, kScreenH, AllPlanes, ZPixmap);
    if (!shot) return 255;
    double sum = 0;
    for (int y = 0; y < kScreenH; y += 2) {
      for (int x = 0; x < kScreenW; x += 2) {
        const unsigned long p = XGetPixel(shot, x, y);
        const uint8_t* c = canvas.View().At(x, y);
        sum += std::abs(int((p >> 16) & 0xff) - c[0]) + std::abs(int((p >> 8) & 0xff) - c[1]) +
               std::abs(int(p & 0xff) - c[2]);
      }
    }
    XDestroyImage(shot);
    return sum / (3.0 * (kScreenW / 2) * (kScreenH / 2));
  }

  static inline test::Xvfb* xvfb_ = nullptr;
  static inline test::TempDir* dir_ = nullptr;
  static inline Display* dpy_ = nullptr;
  static inline Window window_ = 0;
  static inline ChildProcess* relay_ = nullptr;
  static inline ChildProcess* agent_ = nullptr;
  static inline test::TappingProxy* tap_ = nullptr;
  static inline std::string server_, device_id_, password_;
};

using Modes = ::testing::Types<Plain, Encrypted>;
TYPED_TEST_SUITE(ViewerEndToEnd, Modes, ModeName);

TYPED_TEST(ViewerEndToEnd, DecodedFramesMatchTheScreenAndInputReachesIt) {
  Viewer viewer(this->ViewerOptions());
  ASSERT_TRUE(viewer.WaitForStatus(SessionStatus::kRelay)) << ::testing::PrintToString(viewer.Statuses());
  const int cx = kWindow.x + kWindow.w / 2, cy = kWindow.y + kWindow.h / 2;
  ASSERT_TRUE(viewer.WaitFor([&](const auto&, int, const Image& c) {
    return c.width() == kScreenW && c.height() == kScreenH && Near(c, cx, cy, kRed);
  }));

  // A repaint arrives, and the picture as a whole matches the screen.
  this->Fill(kGreen);
  ASSERT_TRUE(viewer.WaitFor([&](const auto&, int, const Image& c) { return Near(c, cx, cy, kGreen); }));
  ASSERT_TRUE(viewer.WaitFor([&](const auto&, int, const Image& c) { return this->MeanError(c) < 4.0; }));

  // The pointer moves where the viewer says, in fractions of the screen, and
  // a key goes down and up in the window under it.
  viewer.session().Send(protocol::Event{protocol::MoveEvent{(cx + 0.5) / (kScreenW - 1), (cy + 0.5) / (kScreenH - 1)}});
  EXPECT_TRUE(this->WaitForEvent([&](const XEvent& ev) {
    return ev.type == MotionNotify && std::abs(ev.xmotion.x_root - cx) <= 2 && std::abs(ev.xmotion.y_root - cy) <= 2;
  }));
  const KeyCode q = XKeysymToKeycode(this->dpy_, XK_q);
  viewer.session().Send(protocol::Event{protocol::KeyEvent{81, true, false}});
  EXPECT_TRUE(this->WaitForEvent([&](const XEvent& ev) { return ev.type == KeyPress && ev.xkey.keycode == q; }));
  viewer.session().Send(protocol::Event{protocol::KeyEvent{81, false, false}});
  EXPECT_TRUE(this->WaitForEvent([&](const XEvent& ev) { return ev.type == KeyRelease && ev.xkey.keycode == q; }));
  this->Fill(kRed);
}

TYPED_TEST(ViewerEndToEnd, DirectRouteThenFallbackToTheRelay) {
  Options opt = this->ViewerOptions();
  opt.disable_p2p = false;
  std::mutex mu;
  std::shared_ptr<peertransport::Peer> peer;
  opt.peers = [&](bool creates, peertransport::Options o) -> Result<std::shared_ptr<peertransport::Peer>> {
    auto made = peertransport::LoopbackPeers()(creates, std::move(o));
    if (made) {
      std::lock_guard lock(mu);
      peer = *made;
    }
    return made;
  };
  Viewer viewer(std::move(opt));
  ASSERT_TRUE(viewer.WaitForStatus(SessionStatus::kDirect)) << ::testing::PrintToString(viewer.Statuses());
  const int cx = kWindow.x + kWindow.w / 2, cy = kWindow.y + kWindow.h / 2;
  this->Fill(kGreen);
  ASSERT_TRUE(viewer.WaitFor([&](const auto&, int, const Image& c) { return Near(c, cx, cy, kGreen); }));
  ASSERT_TRUE(viewer.WaitFor([&](const auto&, int, const Image& c) { return this->MeanError(c) < 4.0; }));

  // The direct route breaks: the session carries on over the relay.
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(peer);
    peer->Close();
  }
  ASSERT_TRUE(viewer.WaitForStatus(SessionStatus::kRelay)) << ::testing::PrintToString(viewer.Statuses());
  this->Fill(kRed);
  EXPECT_TRUE(viewer.WaitFor([&](const auto&, int, const Image& c) { return Near(c, cx, cy, kRed); }));
}

TYPED_TEST(ViewerEndToEnd, SecondViewerWaitsThenTakesOver) {
  Viewer first(this->ViewerOptions());
  ASSERT_TRUE(first.WaitFor([](const auto&, int frames, const Image&) { return frames > 0; }));

  Viewer second(this->ViewerOptions());
  ASSERT_TRUE(second.WaitForStatus(SessionStatus::kBusy)) << ::testing::PrintToString(second.Statuses());
  EXPECT_EQ(second.Frames(), 0);

  second.session().Send(protocol::InterruptOthers{});
  ASSERT_TRUE(second.WaitFor([](const auto&, int frames, const Image&) { return frames > 0; }));
  EXPECT_TRUE(first.WaitForStatus(SessionStatus::kBusy)) << ::testing::PrintToString(first.Statuses());
}

// What a tap between the host and the service reads during a session: in
// the clear, the picture, the input and the password; end to end, none of
// them.
TYPED_TEST(ViewerEndToEnd, WhatTheServiceCanRead) {
  Viewer viewer(this->ViewerOptions());
  ASSERT_TRUE(viewer.WaitFor([](const auto&, int frames, const Image&) { return frames > 0; }));
  // Keys go to the window under the pointer.
  const int cx = kWindow.x + kWindow.w / 2, cy = kWindow.y + kWindow.h / 2;
  viewer.session().Send(protocol::Event{protocol::MoveEvent{(cx + 0.5) / (kScreenW - 1), (cy + 0.5) / (kScreenH - 1)}});
  ASSERT_TRUE(this->WaitForEvent([&](const XEvent& ev) { return ev.type == MotionNotify; }));
  const KeyCode q = XKeysymToKeycode(this->dpy_, XK_q);
  const protocol::Event press{protocol::KeyEvent{81, true, false}};
  viewer.session().Send(press);
  ASSERT_TRUE(this->WaitForEvent([&](const XEvent& ev) { return ev.type == KeyPress && ev.xkey.keycode == q; }));
  viewer.session().Send(protocol::Event{protocol::KeyEvent{81, false, false}});
  ASSERT_TRUE(this->WaitForEvent([&](const XEvent& ev) { return ev.type == KeyRelease && ev.xkey.keycode == q; }));

  const std::string from_host = this->tap_->FromClient(), to_host = this->tap_->ToClient();
  // The start of every JPEG picture the host sends: SOI, then the JFIF segment.
  const std::string jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10);
  const bool readable = !TypeParam::kE2e;
  EXPECT_EQ(from_host.find(jpeg) != std::string::npos, readable) << "a picture";
  EXPECT_EQ(from_host.find(this->password_) != std::string::npos, readable) << "the password";
  EXPECT_EQ(to_host.find(protocol::Encode(press, "")) != std::string::npos, readable) << "the key press";
  EXPECT_EQ(to_host.find(this->password_), std::string::npos) << "the password, on its way to the host";
}

using EncryptedViewer = ViewerEndToEnd<Encrypted>;

// End to end, text copied on either side reaches the other side's
// clipboard, where xclip stands for the host's other programs.
TEST_F(EncryptedViewer, CopiedTextReachesTheOtherSidesClipboard) {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> from_host;
  Options opt = ViewerOptions();
  opt.on_clipboard = [&](std::string text) {
    std::lock_guard lock(mu);
    from_host.push_back(std::move(text));
    changed.notify_all();
  };
  Viewer viewer(opt);
  ASSERT_TRUE(viewer.WaitFor([](const auto&, int frames, const Image&) { return frames > 0; }));

  const std::string to_host = "从这台电脑复制的命令\nls -la";
  viewer.session().Send(ClipboardText{to_host});
  ASSERT_TRUE(agent_->WaitForLine("clipboard: the other side's text is on this computer's clipboard", kWait));
  EXPECT_EQ(test::XclipPaste(xvfb_->display(), kWait).value_or(""), to_host) << "the host's clipboard";

  const std::string path = *dir_ / "copied-on-host";
  std::ofstream(path) << "主机上的错误信息";
  auto copier = test::XclipCopy(xvfb_->display(), path);
  ASSERT_TRUE(copier) << copier.error().message();
  std::unique_lock lock(mu);
  EXPECT_TRUE(changed.wait_for(
      lock, kWait,
      [&] { return std::find(from_host.begin(), from_host.end(), "主机上的错误信息") != from_host.end(); }))
      << "the viewer got " << from_host.size() << " texts";
}

// End to end, the host checks the password and limits guessing itself; a
// viewer it trusts proves its pairing secret instead and is not held back.
TEST_F(EncryptedViewer, TheHostPausesPasswordGuessesButNotItsTrustedViewers) {
  // One viewer session: what ended it, "a frame" once one arrived, or
  // "remembered" once the host granted the pairing asked for with `pair`.
  // The previous attempt's end may still be on its way to the service,
  // which then finds it in control and tells the new viewer it is busy (a
  // waiting viewer is never promoted by itself); that attempt is made again
  // once the service reports the previous one gone (this viewer alone
  // connected).
  std::optional<Pairing> granted;
  auto attempt = [&](Options opt, bool pair = false) -> std::string {
    for (int tries = 0; tries < 50; ++tries) {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kWait);
      // Every callback runs on the session's thread.
      bool busy = false, alone_after_busy = false;
      std::string outcome;
      Session* self = nullptr;
      opt.on_status = [&](SessionStatus status) {
        busy = busy || status == SessionStatus::kBusy;
        if (pair && status == SessionStatus::kRelay) self->Send(protocol::PairRequest{"测试电脑"});
      };
      opt.on_state = [&, cancel = cancel](bool, int connections) {
        if (!busy || connections > 1) return;
        alone_after_busy = true;
        cancel();
      };
      opt.on_frame = [&, cancel = cancel](const Frame&) {
        if (pair || !outcome.empty()) return;
        outcome = "a frame";
        cancel();
      };
      opt.on_paired = [&, cancel = cancel](const protocol::PairResult& result) {
        outcome = result.ok ? "remembered" : result.message;
        if (result.ok) granted = Pairing{result.pairing_id, result.secret};
        cancel();
      };
      Session session(ctx, opt);
      self = &session;
      auto ended = session.Run();
      if (alone_after_busy) continue;
      if (!outcome.empty()) return outcome;
      if (ctx.Done()) return "no answer in time";
      return ended ? "no error" : ended.error().message();
    }
    return "busy every time";
  };
  auto with_password = [&](const std::string& password) {
    Options opt = ViewerOptions();
    opt.password = password;
    return opt;
  };

  ASSERT_EQ(attempt(ViewerOptions(), /*pair=*/true), "remembered");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt(with_password("00000000")), "访问密码错误") << i;
  EXPECT_EQ(attempt(ViewerOptions()), "密码错误次数过多，请在 60 秒后重试");
  EXPECT_TRUE(agent_->WaitForLine("多次密码错误，已暂停接受连接 1 分钟", kWait));

  Options paired = with_password("");
  paired.pairing = granted;
  EXPECT_EQ(attempt(paired), "a frame");
  // The host keeps the secret sealed, like its other secrets.
  const std::string config = ReadFileLimited(*dir_ / "config.json", 1 << 20).value_or("");
  EXPECT_NE(config.find("测试电脑"), std::string::npos);
  EXPECT_EQ(config.find(Base64Encode(granted->secret)), std::string::npos);

  Options forgotten = paired;
  forgotten.pairing->id = "no-such-pairing";
  EXPECT_EQ(attempt(forgotten), kErrUnknownPairing.message());
}

}  // namespace
}  // namespace qv::viewer
