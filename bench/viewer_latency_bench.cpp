// Input to pixel: a viewer presses a key, the host applies it to the X
// screen, an X window answers by changing colour, and the time runs until
// the viewer's decoded canvas shows the new colour. Measured in one run over
// the relay route (the relay host through the qvrelay program to the native
// viewer session) and over the direct route (WebRTC peers on loopback)
// against the LAN mode's browser path (the LAN server read
// through its WebSocket as the browser page reads it, decoded by the same
// frame decoder), all on one private Xvfb. The relay route runs once more
// end to end, every message sealed, against itself in the clear.
#include <benchmark/benchmark.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/one_shot.h"
#include "host/lan_server.h"
#include "host/relay_host.h"
#include "hosting.h"
#include "median_reporter.h"
#include "net/websocket.h"
#include "peertransport/webrtc_peer.h"
#include "protocol/relay_messages.h"
#include "server_child.h"
#include "stream/frame.h"
#include "support/lan_client.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "viewer/frame_decoder.h"
#include "viewer/session.h"

// Last: Xlib's macros (such as Status) would clash with the names above.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kW = 1920, kH = 1080;
constexpr qv::stream::Options kStream{.fps = 30, .jpeg_quality = 65, .max_width = kW};
constexpr int kSamples = 40;
constexpr auto kSampleLimit = 3s;
constexpr auto kRegisterLimit = 10s;
// The window that answers key presses, on whole 32-pixel tiles.
constexpr int kWinX = 1664, kWinY = 96, kWinSide = 128;
constexpr int kProbeX = kWinX + kWinSide / 2, kProbeY = kWinY + kWinSide / 2;
constexpr unsigned long kColours[2] = {0xd02020, 0x2040d0};
constexpr int kVkA = 65;

std::unique_ptr<qv::test::Xvfb> g_xvfb;

// An X window with the input focus that flips its colour on every key press.
class AnsweringWindow {
 public:
  explicit AnsweringWindow(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_ == nullptr) return;
    Window root = DefaultRootWindow(dpy_);
    XSetWindowBackground(dpy_, root, 0x3a6ea5);
    XClearWindow(dpy_, root);
    win_ = XCreateSimpleWindow(dpy_, root, kWinX, kWinY, kWinSide, kWinSide, 0, 0, kColours[0]);
    XSelectInput(dpy_, win_, KeyPressMask);
    XMapWindow(dpy_, win_);
    XSync(dpy_, False);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    thread_ = std::thread([this] { Loop(); });
  }
  ~AnsweringWindow() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

 private:
  void Loop() {
    pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
    int n = 0;
    while (!stop_) {
      if (XPending(dpy_) == 0) {
        poll(&fd, 1, 50);
        continue;
      }
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type != KeyPress) continue;
      XSetWindowBackground(dpy_, win_, kColours[++n % 2]);
      XClearWindow(dpy_, win_);
      XSync(dpy_, False);
    }
  }

  Display* dpy_;
  Window win_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// The probe pixel of decoded canvases, as each frame arrives.
class Watch {
 public:
  void Saw(const qv::Image& canvas) {
    if (canvas.width() != kW || canvas.height() != kH) return;
    const uint8_t* p = canvas.View().At(kProbeX, kProbeY);
    int colour = -1;
    for (int i = 0; i < 2; ++i) {
      const unsigned long c = kColours[i];
      if (std::abs(p[0] - int(c >> 16 & 0xff)) < 40 && std::abs(p[1] - int(c >> 8 & 0xff)) < 40 &&
          std::abs(p[2] - int(c & 0xff)) < 40) {
        colour = i;
      }
    }
    {
      std::lock_guard lock(mu_);
      colour_ = colour;
    }
    cv_.notify_all();
  }
  // Waits until the canvas shows `colour`; the time it was seen.
  std::optional<Clock::time_point> WaitFor(int colour) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kSampleLimit, [&] { return colour_ == colour; })) return std::nullopt;
    return Clock::now();
  }
  // Waits for a canvas that shows the window in either colour; -1 if none.
  int FirstColour() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kRegisterLimit, [&] { return colour_ >= 0; });
    return colour_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int colour_ = -1;
};

// Presses and releases a key kSamples times at random intervals, each once
// the picture shows the previous answer, and reports the latencies.
std::string Sample(benchmark::State& state, Watch& watch, const std::function<void(bool down)>& key) {
  std::mt19937 random(11);
  std::uniform_int_distribution<int> gap_ms(30, 90);
  std::vector<double> latencies;
  int shown = watch.FirstColour();
  if (shown < 0) return "the viewer never showed the window";
  for (int i = 0; i < kSamples; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(random)));
    const auto pressed = Clock::now();
    key(true);
    key(false);
    auto seen = watch.WaitFor(1 - shown);
    if (!seen) return "no answer on the canvas within " + std::to_string(kSampleLimit.count()) + " s";
    latencies.push_back(std::chrono::duration<double, std::milli>(*seen - pressed).count());
    shown = 1 - shown;
  }
  std::sort(latencies.begin(), latencies.end());
  double sum = 0;
  for (double l : latencies) sum += l;
  state.counters["latency_ms"] = sum / static_cast<double>(latencies.size());
  state.counters["latency_p50_ms"] = latencies[latencies.size() / 2];
  state.counters["latency_p90_ms"] = latencies[latencies.size() * 9 / 10];
  return {};
}

qv::viewer::Request Key(bool down) { return qv::protocol::Event{qv::protocol::KeyEvent{kVkA, down, false}}; }

void BM_LanBrowserPath(benchmark::State& state) {
  for (auto _ : state) {
    AnsweringWindow window(g_xvfb->display());
    if (!window.ok()) return state.SkipWithError("cannot open the display");
    qv::host::LanServer server(qv::host::LanOptions{.addr = "127.0.0.1:0", .stream = kStream, .allow_input = true});
    if (auto r = server.Listen(); !r) return state.SkipWithError(r.error().message().c_str());
    auto [ctx, stop] = qv::Context::WithCancel(qv::Context::Background());
    std::thread serving([&, ctx = ctx] { (void)server.Serve(ctx); });
    const std::string addr = server.Address();
    qv::net::DialOptions dial;
    dial.handshake_timeout = 5s;
    dial.headers = {{"Origin", "http://" + addr}};
    auto conn = qv::test::ConnectLan("ws://" + addr + "/ws", server.AccessKey(), dial);
    std::string err;
    if (!conn) {
      err = conn.error().message();
    } else {
      qv::host::LanChannel* ws = conn->get();
      Watch watch;
      // The page's reading side: decode, acknowledge, show.
      std::thread reader([&watch, ws] {
        qv::viewer::FrameDecoder decoder;
        while (auto m = ws->Read()) {
          if (m->kind != qv::net::MessageKind::kBinary) continue;
          std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(m->data.data()), m->data.size());
          auto frame = decoder.Decode(bytes);
          if (!frame) continue;
          if (frame->seq != 0) (void)ws->SendText(qv::protocol::Encode(qv::protocol::FrameAck{.seq = frame->seq}));
          watch.Saw(*frame->image);
        }
      });
      if (auto r = ws->SendText(R"({"type":"stream-start","protocol":2,"mode":"balanced"})"); !r) {
        err = r.error().message();
      } else {
        err = Sample(state, watch, [&](bool down) {
          (void)ws->SendText(qv::protocol::Encode(std::get<qv::protocol::Event>(Key(down)), ""));
        });
      }
      ws->Close();
      reader.join();
    }
    stop();
    serving.join();
    if (!err.empty()) return state.SkipWithError(err.c_str());
  }
}

// The relay host in this process, the service as its own program, and the
// native viewer session decoding every frame, over the relay route or, with
// `direct`, over WebRTC peers on loopback once the session has switched.
void ThroughService(benchmark::State& state, bool direct, bool e2e = false) {
  for (auto _ : state) {
    AnsweringWindow window(g_xvfb->display());
    if (!window.ok()) return state.SkipWithError("cannot open the display");
    qv::test::TempDir scratch;
    auto relay = qv::bench::SpawnRelay(QV_RELAY_EXE, scratch.path());
    if (!relay) return state.SkipWithError(relay.error().message().c_str());
    const std::string server = "http://" + (*relay)->address();

    qv::host::RelayEnvironment env;
    if (direct) env.peers = qv::peertransport::LoopbackPeers();
    auto host = qv::bench::RelayHost::Start(
        {
            .server_url = server,
            .password = "24681357",
            .e2e = e2e,
            .name = "bench",
            .stream = kStream,
            .allow_input = true,
            .disable_p2p = !direct,
        },
        env);
    if (!host) return state.SkipWithError(host.error().message().c_str());

    auto [ctx, stop] = qv::Context::WithCancel(qv::Context::Background());
    Watch watch;
    qv::viewer::Options viewer;
    viewer.server_url = server;
    viewer.device_id = (*host)->device_id();
    viewer.password = (*host)->password();
    viewer.disable_p2p = !direct;
    viewer.e2e = e2e;
    if (direct) viewer.peers = qv::peertransport::LoopbackPeers();
    qv::OneShot switched;
    viewer.on_status = [&switched](qv::viewer::SessionStatus s) {
      if (s == qv::viewer::SessionStatus::kDirect) switched.Fire();
    };
    viewer.on_frame = [&watch](const qv::viewer::Frame& f) { watch.Saw(*f.image); };
    qv::viewer::Session client(ctx, viewer);
    std::thread running([&client] { (void)client.Run(); });
    std::string err;
    if (direct && !switched.WaitFor(kRegisterLimit)) {
      err = "the session did not switch to the direct route";
    } else {
      err = Sample(state, watch, [&](bool down) { client.Send(Key(down)); });
    }
    client.Close();
    running.join();
    stop();
    if (!err.empty()) return state.SkipWithError(err.c_str());
  }
}

BENCHMARK(BM_LanBrowserPath)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
void BM_RelayRoute(benchmark::State& state) { ThroughService(state, false); }
void BM_DirectRoute(benchmark::State& state) { ThroughService(state, true); }
// The relay route with every message sealed end to end.
void BM_RelayRouteSealed(benchmark::State& state) { ThroughService(state, false, true); }

BENCHMARK(BM_RelayRoute)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_DirectRoute)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RelayRouteSealed)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The hosts capture and inject on the display DISPLAY names.
  g_xvfb = qv::bench::StartDisplay(kW, kH);
  qv::bench::MedianReporter c;
  if (!qv::bench::RunBenchmarks(&argc, argv, c)) return 1;
  std::printf("\ninput to pixel, %dx%d, a key press answered by an X window\n", kW, kH);
  qv::bench::PrintRatio(c, "RelayRoute", "LanBrowserPath", "latency_p50_ms");
  qv::bench::PrintRatio(c, "RelayRoute", "LanBrowserPath", "latency_ms");
  qv::bench::PrintRatio(c, "RelayRoute", "LanBrowserPath", "latency_p90_ms");
  qv::bench::PrintRatio(c, "DirectRoute", "LanBrowserPath", "latency_p50_ms");
  qv::bench::PrintRatio(c, "DirectRoute", "LanBrowserPath", "latency_ms");
  qv::bench::PrintRatio(c, "DirectRoute", "LanBrowserPath", "latency_p90_ms");
  std::printf("\nend to end: the relay route sealed against the same route in the clear\n");
  qv::bench::PrintRatio(c, "RelayRouteSealed", "RelayRoute", "latency_p50_ms", qv::bench::Goal::AtMost(1.05));
  qv::bench::PrintRatio(c, "RelayRouteSealed", "RelayRoute", "latency_ms", qv::bench::Goal::AtMost(1.05));
  benchmark::Shutdown();
  g_xvfb.reset();
  return 0;
}
