// The LAN server as a browser sees it, against the encoder alone, and the
// relay route (the headless relay host through the qvrelay program to a
// viewer) against the LAN server, all on the same private 1920 × 1080 Xvfb
// where a window moves every frame period. The servers are read through a
// real WebSocket on loopback that acknowledges every frame; the encoder runs
// on captures of the same display at the same rate. Each reports frames per
// second, bytes per frame, CPU time per frame, and the latency from a colour
// change of a marker window to the first frame that carries it. The ratios
// are printed after the runs.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/one_shot.h"
#include "capture/capturer.h"
#include "host/lan_server.h"
#include "host/relay_host.h"
#include "hosting.h"
#include "median_reporter.h"
#include "net/websocket.h"
#include "protocol/relay_messages.h"
#include "server_child.h"
#include "stream/encoder.h"
#include "stream/frame.h"
#include "support/lan_client.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

// Last: Xlib's macros (such as Status) would clash with the names above.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kW = 1920, kH = 1080, kFPS = 30, kQuality = 65;
// No bit-rate cap, so every side runs at the frame rate and the comparison
// shows the server's own cost rather than its pacing.
constexpr int kKbps = 1'000'000;
constexpr qv::stream::Options kStream{.fps = kFPS, .jpeg_quality = kQuality, .max_width = kW, .max_kbps = kKbps};
constexpr auto kWarmUp = 1s;
constexpr auto kMeasure = 12s;
// The marker flips at random intervals so that flips fall at every phase of
// the capture ticks; a fixed interval would alias with the frame rate.
constexpr auto kFlipMin = 100ms, kFlipSpread = 60ms;
// The marker sits on whole 32-pixel tiles away from the moving window's path.
constexpr int kMarkerX = 1792, kMarkerY = 64, kMarkerSide = 64;
constexpr int kProbeX = kMarkerX + kMarkerSide / 2, kProbeY = kMarkerY + kMarkerSide / 2;
constexpr unsigned long kMarkerColours[2] = {0xff0000, 0x0000ff};
constexpr double kServerGoal = 1.25;  // the LAN server's frame rate and latency over the encoder alone's, at most
constexpr double kCpuGoal = 1.2;      // the LAN process's CPU per frame over the encoder alone's, at most
constexpr double kRelayGoal = 1.2;    // the relay route's median latency over the LAN server's, at most
constexpr auto kRegisterLimit = 10s;

std::unique_ptr<qv::test::Xvfb> g_xvfb;

// The X side: a textured window moved every frame period and a small marker
// window whose colour flips at a fixed period. Runs on its own connection and
// thread while alive.
class Scene {
 public:
  struct Change {
    uint64_t n = 0;  // 0 until the first flip
    unsigned long colour = 0;
    Clock::time_point at;
  };

  explicit Scene(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_ == nullptr) return;
    Window root = DefaultRootWindow(dpy_);
    XSetWindowBackground(dpy_, root, 0x3a6ea5);
    XClearWindow(dpy_, root);
    moving_ = XCreateSimpleWindow(dpy_, root, 0, 400, 480, 320, 0, 0, 0);
    Pixmap texture = XCreatePixmap(dpy_, moving_, 480, 320, static_cast<unsigned>(DefaultDepth(dpy_, 0)));
    GC gc = XCreateGC(dpy_, texture, 0, nullptr);
    for (int y = 0; y < 320; y += 4) {
      XSetForeground(dpy_, gc, (static_cast<unsigned long>(y) * 0x030507) & 0xffffff);
      XFillRectangle(dpy_, texture, gc, 0, y, 480, 4);
      XSetForeground(dpy_, gc, 0xf0f0f0);
      XFillRectangle(dpy_, texture, gc, (y * 37) % 400, y, 60, 2);
    }
    XSetWindowBackgroundPixmap(dpy_, moving_, texture);
    XFreeGC(dpy_, gc);
    XFreePixmap(dpy_, texture);
    marker_ = XCreateSimpleWindow(dpy_, root, kMarkerX, kMarkerY, kMarkerSide, kMarkerSide, 0, 0, kMarkerColours[0]);
    XMapWindow(dpy_, moving_);
    XMapWindow(dpy_, marker_);
    XSync(dpy_, False);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Scene() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  Change last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void Loop() {
    const auto period = std::chrono::nanoseconds(1s) / kFPS;
    std::mt19937 random(7);
    std::uniform_int_distribution<int64_t> spread(0, std::chrono::nanoseconds(kFlipSpread).count());
    auto flip_interval = [&] { return kFlipMin + std::chrono::nanoseconds(spread(random)); };
    auto next_move = Clock::now(), next_flip = Clock::now() + flip_interval();
    int step = 0;
    while (!stop_) {
      std::this_thread::sleep_until(std::min(next_move, next_flip));
      auto now = Clock::now();
      if (now >= next_move) {
        ++step;
        int x = (step * 24) % (kW - 480), y = 400 + (step * 7) % 300;
        XMoveWindow(dpy_, moving_, x, y);
        XSync(dpy_, False);
        next_move += period;
      }
      if (now >= next_flip) {
        Change c;
        {
          std::lock_guard lock(mu_);
          c = {last_.n + 1, kMarkerColours[(last_.n + 1) % 2], Clock::now()};
          last_ = c;
        }
        XSetWindowBackground(dpy_, marker_, c.colour);
        XClearWindow(dpy_, marker_);
        XSync(dpy_, False);
        next_flip += flip_interval();
      }
    }
  }

  Display* dpy_;
  Window moving_ = 0, marker_ = 0;
  std::mutex mu_;
  Change last_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

double CpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Counts delta frames inside the measuring window and times each marker flip
// to the first frame whose picture shows the new colour. CPU time is the
// process's, less the probe's own decoding or, for the server, less the whole
// client thread (the browser's share).
class Probe {
 public:
  // `service_cpu`, when given, reads the CPU seconds of a service in another
  // process that the frames pass through, reported per frame apart.
  explicit Probe(Scene& scene, std::function<double()> service_cpu = {})
      : scene_(scene), tj_(tjInitDecompress()), service_cpu_(std::move(service_cpu)) {}
  ~Probe() { tjDestroy(tj_); }

  void Start() {
    start_ = Clock::now();
    if (service_cpu_) service_cpu_start_ = service_cpu_();
    cpu_start_ = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    thread_cpu_start_ = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    seen_ = scene_.last().n;
  }
  bool Started() const { return start_ != Clock::time_point{}; }

  // Returns an error text for a frame that cannot be read.
  std::string Frame(std::span<const uint8_t> bytes, Clock::time_point at) {
    auto h = qv::stream::ParseHeader(bytes);
    if (!h) return "not a delta frame";
    if (h->frame_width != kW || h->frame_height != kH) return "the frame was scaled";
    if (!Started()) return {};
    ++frames_;
    bytes_ += bytes.size();
    Scene::Change c = scene_.last();
    if (c.n == seen_ || c.at >= at) return {};
    if (kProbeX < h->x || kProbeX >= h->x + h->width || kProbeY < h->y || kProbeY >= h->y + h->height) return {};
    auto jpeg = bytes.subspan(qv::stream::kHeaderSize);
    rgb_.resize(static_cast<size_t>(h->width) * static_cast<size_t>(h->height) * 3);
    const double before = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const int failed = tjDecompress2(tj_, jpeg.data(), jpeg.size(), rgb_.data(), h->width, 0, h->height, TJPF_RGB, 0);
    decode_cpu_ += CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - before;
    if (failed != 0) return tjGetErrorStr2(tj_);
    const uint8_t* p = &rgb_[(static_cast<size_t>(kProbeY - h->y) * static_cast<size_t>(h->width) +
                              static_cast<size_t>(kProbeX - h->x)) *
                             3];
    const int want[3] = {static_cast<int>(c.colour >> 16 & 0xff), static_cast<int>(c.colour >> 8 & 0xff),
                         static_cast<int>(c.colour & 0xff)};
    for (int i = 0; i < 3; ++i) {
      if (std::abs(p[i] - want[i]) > 48) return {};
    }
    latencies_.push_back(std::chrono::duration<double, std::milli>(at - c.at).count());
    seen_ = c.n;
    return {};
  }

  // On the thread that called Start; `client_thread` when that thread was
  // the server's client.
  void Report(benchmark::State& state, bool client_thread) {
    const double secs = std::chrono::duration<double>(Clock::now() - start_).count();
    const double own = client_thread ? CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - thread_cpu_start_ : decode_cpu_;
    const double cpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_start_ - own;
    if (frames_ == 0 || latencies_.empty()) return state.SkipWithError("no frames or no latency samples");
    std::sort(latencies_.begin(), latencies_.end());
    double sum = 0;
    for (double l : latencies_) sum += l;
    state.counters["fps"] = static_cast<double>(frames_) / secs;
    state.counters["bytes_per_frame"] = static_cast<double>(bytes_) / static_cast<double>(frames_);
    state.counters["cpu_ms_per_frame"] = cpu * 1000 / static_cast<double>(frames_);
    state.counters["latency_ms"] = sum / static_cast<double>(latencies_.size());
    state.counters["latency_p50_ms"] = latencies_[latencies_.size() / 2];
    state.counters["latency_max_ms"] = latencies_.back();
    state.counters["samples"] = static_cast<double>(latencies_.size());
    if (service_cpu_) {
      state.counters["service_cpu_ms_per_frame"] =
          (service_cpu_() - service_cpu_start_) * 1000 / static_cast<double>(frames_);
    }
  }

 private:
  Scene& scene_;
  tjhandle tj_;
  std::vector<uint8_t> rgb_;
  std::function<double()> service_cpu_;
  Clock::time_point start_{};
  double cpu_start_ = 0, thread_cpu_start_ = 0, decode_cpu_ = 0, service_cpu_start_ = 0;
  uint64_t seen_ = 0;
  int64_t frames_ = 0;
  size_t bytes_ = 0;
  std::vector<double> latencies_;
};

// Measures for kMeasure after kWarmUp, calling `step` until it returns false
// or the time is up; `step` feeds `probe`.
template <typename Step>
std::string Measure(Probe& probe, Step step) {
  const auto warm = Clock::now() + kWarmUp, end = warm + kMeasure;
  for (;;) {
    auto now = Clock::now();
    if (now >= end) return {};
    if (!probe.Started() && now >= warm) probe.Start();
    if (auto err = step(); !err.empty()) return err;
  }
}

void BM_EncoderAlone(benchmark::State& state) {
  for (auto _ : state) {
    Scene scene(g_xvfb->display());
    if (!scene.ok()) return state.SkipWithError("cannot open the display");
    Probe probe(scene);
    auto capturer = qv::capture::New();
    if (!capturer) return state.SkipWithError(capturer.error().message().c_str());
    qv::stream::Encoder encoder(kStream);
    const auto period = std::chrono::nanoseconds(1s) / kFPS;
    auto tick = Clock::now();
    std::string err = Measure(probe, [&]() -> std::string {
      tick += period;
      std::this_thread::sleep_until(tick);
      auto before = Clock::now();
      auto frame = (*capturer)->Capture();
      if (!frame) return frame.error().message();
      auto encoded = encoder.Encode(frame->image, false, Clock::now() - before);
      if (!encoded) return encoded.error().message();
      if (encoded->empty()) return {};
      return probe.Frame(encoded->message, Clock::now());
    });
    (void)(*capturer)->Close();
    if (!err.empty()) return state.SkipWithError(err.c_str());
    probe.Report(state, false);
  }
}

// Reads the frames a viewer connection receives after sending `hello`,
// acknowledging each as a viewer does, and feeds them to `probe`. `Conn` is a
// connection to the service, or a LAN page's sealed channel.
template <typename Conn>
std::string WatchStream(Conn& conn, const std::string& hello, Probe& probe) {
  if (auto r = conn.SendText(hello); !r) return r.error().message();
  return Measure(probe, [&]() -> std::string {
    auto m = conn.Read();
    if (!m) return m.error().message();
    if (m->kind != qv::net::MessageKind::kBinary) return {};
    const auto at = Clock::now();
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(m->data.data()), m->data.size());
    auto h = qv::stream::ParseHeader(bytes);
    if (!h) return {};  // a legacy frame sent before "stream-start" was handled
    if (auto r = conn.SendText(qv::protocol::Encode(qv::protocol::FrameAck{.seq = h->seq})); !r) {
      return r.error().message();
    }
    return probe.Frame(bytes, at);
  });
}

qv::net::DialOptions ViewerDial() {
  qv::net::DialOptions dial;
  dial.handshake_timeout = 5s;
  dial.connection.idle_timeout = 5s;  // a stalled stream fails the read instead of hanging
  return dial;
}

void BM_LanServer(benchmark::State& state) {
  for (auto _ : state) {
    Scene scene(g_xvfb->display());
    if (!scene.ok()) return state.SkipWithError("cannot open the display");
    Probe probe(scene);
    qv::host::LanServer server(qv::host::LanOptions{.addr = "127.0.0.1:0", .stream = kStream});
    if (auto r = server.Listen(); !r) return state.SkipWithError(r.error().message().c_str());
    auto [ctx, stop] = qv::Context::WithCancel(qv::Context::Background());
    std::thread serving([&, ctx = ctx] { (void)server.Serve(ctx); });
    const std::string addr = server.Address();
    qv::net::DialOptions dial = ViewerDial();
    dial.headers = {{"Origin", "http://" + addr}};
    auto conn = qv::test::ConnectLan("ws://" + addr + "/ws", server.AccessKey(), dial);
    std::string err;
    if (!conn) {
      err = conn.error().message();
    } else {
      err = WatchStream(**conn, R"({"type":"stream-start","protocol":2,"mode":"balanced"})", probe);
      (*conn)->Close();
    }
    stop();
    serving.join();
    if (!err.empty()) return state.SkipWithError(err.c_str());
    probe.Report(state, true);
  }
}

// The headless relay host streams this display through the service, which
// runs as its own program; the viewer joins on /ws/viewer and takes the relay
// route (no direct connection is offered). The CPU counters are the host's
// (this process less the viewer) and, apart, the service's.
void BM_RelayRoute(benchmark::State& state) {
  for (auto _ : state) {
    Scene scene(g_xvfb->display());
    if (!scene.ok()) return state.SkipWithError("cannot open the display");
    qv::test::TempDir scratch;
    auto relay = qv::bench::SpawnRelay(QV_RELAY_EXE, scratch.path());
    if (!relay) return state.SkipWithError(relay.error().message().c_str());
    Probe probe(scene, [&relay] { return (*relay)->CpuSeconds(); });

    auto host = qv::bench::RelayHost::Start({
        .server_url = "http://" + (*relay)->address(),
        .password = "24681357",
        .name = "bench",
        .stream = kStream,
        .disable_p2p = true,
    });
    if (!host) return state.SkipWithError(host.error().message().c_str());
    auto [ctx, stop] = qv::Context::WithCancel(qv::Context::Background());
    const qv::protocol::Join join{.device_id = (*host)->device_id(), .password = (*host)->password(), .p2p = false};
    std::string err;
    auto conn = qv::net::Dial(ctx, "ws://" + (*relay)->address() + "/ws/viewer", ViewerDial());
    if (!conn) {
      err = conn.error().message();
    } else {
      err = WatchStream(**conn, qv::protocol::Encode(join), probe);
      (*conn)->Close();
    }
    if (err.empty()) probe.Report(state, true);
    stop();
    if (!err.empty()) return state.SkipWithError(err.c_str());
  }
}

BENCHMARK(BM_EncoderAlone)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_LanServer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RelayRoute)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The server and the capturer both read the screen named by DISPLAY.
  g_xvfb = qv::bench::StartDisplay(kW, kH);
  qv::bench::MedianReporter c;
  if (!qv::bench::RunBenchmarks(&argc, argv, c)) return 1;
  using qv::bench::Goal;
  using qv::bench::PrintRatio;
  std::printf("\nLAN server over encoder alone, %dx%d at %d FPS with a moving window\n", kW, kH, kFPS);
  PrintRatio(c, "LanServer", "EncoderAlone", "fps", Goal::AtLeast(1 / kServerGoal));
  PrintRatio(c, "LanServer", "EncoderAlone", "latency_ms", Goal::AtMost(kServerGoal));
  PrintRatio(c, "LanServer", "EncoderAlone", "latency_p50_ms");
  PrintRatio(c, "LanServer", "EncoderAlone", "cpu_ms_per_frame", Goal::AtMost(kCpuGoal));
  PrintRatio(c, "LanServer", "EncoderAlone", "bytes_per_frame");
  std::printf("\nrelay route over LAN server, same workload\n");
  PrintRatio(c, "RelayRoute", "LanServer", "latency_p50_ms", Goal::AtMost(kRelayGoal));
  PrintRatio(c, "RelayRoute", "LanServer", "latency_ms");
  PrintRatio(c, "RelayRoute", "LanServer", "latency_max_ms");
  PrintRatio(c, "RelayRoute", "LanServer", "fps");
  PrintRatio(c, "RelayRoute", "LanServer", "bytes_per_frame");
  PrintRatio(c, "RelayRoute", "LanServer", "cpu_ms_per_frame");
  benchmark::Shutdown();
  g_xvfb.reset();
  return 0;
}
