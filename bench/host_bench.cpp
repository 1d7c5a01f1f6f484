// The host's cost on X11 with change tracking (DAMAGE), each goal a ratio
// against a reference measured in the same run, on a private 1920 × 1080 Xvfb
// showing a synthetic desktop:
//  - a one-tile change against a full-frame change (capture, compare, encode;
//    wall time, which includes the server's copy);
//  - a second of still screen against one full-frame change, both as CPU time
//    of this process plus the X server (getrusage, /proc/<pid>/stat);
//  - the latency from a small change to its frame at 15 FPS, against the
//    tick-driven loop (change tracking off);
//  - after a burst that cut quality and width, what is in force 2 s into
//    stillness, and the PSNR of the last frame against a fresh whole frame.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "capture/x11_capturer.h"
#include "stream/encoder.h"
#include "stream/frame.h"
#include "stream/run.h"
#include "support/screen.h"
#include "support/xvfb.h"

namespace qv::stream {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kW = 1920, kH = 1080;
std::unique_ptr<test::Xvfb> g_xvfb;

// A client that puts synthetic desktops on the screen and changes it.
class Desk {
 public:
  Desk() : dpy_(XOpenDisplay(g_xvfb->display().c_str())) {
    root_ = DefaultRootWindow(dpy_);
    gc_ = XCreateGC(dpy_, root_, 0, nullptr);
    for (uint32_t seed : {1u, 2u}) {
      Image img = test::SyntheticScreen(kW, kH, seed);
      // RGBA to the server's B, G, R, X.
      for (size_t i = 0; i < img.size_bytes(); i += 4) std::swap(img.data()[i], img.data()[i + 2]);
      XImage* x = XCreateImage(dpy_, DefaultVisual(dpy_, 0), 24, ZPixmap, 0, reinterpret_cast<char*>(img.data()), kW,
                               kH, 32, img.stride());
      Pixmap p = XCreatePixmap(dpy_, root_, kW, kH, 24);
      XPutImage(dpy_, p, gc_, x, 0, 0, 0, 0, kW, kH);
      x->data = nullptr;
      XDestroyImage(x);
      pixmaps_.push_back(p);
    }
    Whole();
  }
  ~Desk() {
    for (Pixmap p : pixmaps_) XFreePixmap(dpy_, p);
    XFreeGC(dpy_, gc_);
    XCloseDisplay(dpy_);
  }
  // Shows the other desktop: every tile changes.
  void Whole() {
    XCopyArea(dpy_, pixmaps_[flip_++ % 2], root_, gc_, 0, 0, kW, kH, 0, 0);
    XSync(dpy_, False);
  }
  // Changes one 32 × 32 tile, in a colour not drawn before.
  void Tile(int x = 960, int y = 512) {
    XSetForeground(dpy_, gc_, 0x100000 + static_cast<unsigned long>(++colour_));
    XFillRectangle(dpy_, root_, gc_, x, y, 32, 32);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
  Window root_;
  GC gc_;
  std::vector<Pixmap> pixmaps_;
  int flip_ = 0;
  int colour_ = 0;
};

std::chrono::nanoseconds ProcessCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// The X server's time on a CPU, in nanoseconds from the scheduler: the clock
// ticks of /proc/PID/stat are 10 ms, as much as a still screen costs in
// seconds. Xvfb runs on one thread.
std::chrono::nanoseconds ServerCpu() {
  std::ifstream in("/proc/" + std::to_string(g_xvfb->pid()) + "/schedstat");
  long long on_cpu = 0;
  in >> on_cpu;
  return std::chrono::nanoseconds(on_cpu);
}

std::chrono::nanoseconds BothCpu() { return ProcessCpu() + ServerCpu(); }

// Capture, compare and encode after each change, the change itself untimed.
// Also counts the CPU time of both processes per change, for the still-screen
// ratio.
void ChangeCost(benchmark::State& state, bool whole) {
  Desk desk;
  auto c = capture::NewX11({.display = g_xvfb->display()});
  if (!c || !(*c)->damage()) return state.SkipWithError("no damage-tracking capturer");
  Encoder enc(Options{});
  auto step = [&]() -> bool {
    auto f = (*c)->Capture();
    if (!f) return false;
    std::optional<std::span<const Rect>> updated;
    if (f->updated) updated = *f->updated;
    auto e = enc.Encode(f->image, false, 0ns, updated);
    return e && !e->empty();
  };
  step();
  std::chrono::nanoseconds cpu{0};
  for (auto _ : state) {
    state.PauseTiming();
    whole ? desk.Whole() : desk.Tile();
    const auto cpu_before = BothCpu();
    state.ResumeTiming();
    if (!step()) return state.SkipWithError("no frame for a change");
    cpu += BothCpu() - cpu_before;
  }
  state.counters["cpu_ms"] = std::chrono::duration<double, std::milli>(cpu).count() / state.iterations();
}
void BM_FullFrameChange(benchmark::State& state) { ChangeCost(state, true); }
void BM_OneTileChange(benchmark::State& state) { ChangeCost(state, false); }

// A stream loop on the real clock with a viewer that acknowledges at once.
class LiveStream {
 public:
  explicit LiveStream(bool damage, std::function<std::chrono::nanoseconds(uint32_t)> ack_delay = {})
      : ack_delay_(std::move(ack_delay)) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    commands_.TryPush(Command{StreamStart{2, "balanced"}});
    loop_ = std::thread([this, damage, ctx = ctx] {
      Environment env;
      env.capturer = [damage]() -> Result<std::unique_ptr<capture::Capturer>> {
        auto c = capture::NewX11({.display = g_xvfb->display(), .damage = damage});
        if (!c) return Fail(c.error());
        return std::unique_ptr<capture::Capturer>(std::move(*c));
      };
      SendText json = [](std::string_view) -> Result<void> { return {}; };
      SendFrame frame = [this](std::span<const uint8_t> bytes) -> Result<void> { return OnFrame(bytes); };
      result_ = Run(ctx, commands_, Options{.fps = 15}, json, frame, env);
    });
  }
  ~LiveStream() {
    cancel_();
    loop_.join();
    if (acker_.joinable()) acker_.join();
  }

  // Waits up to `limit` for a frame sent after `since`; its send time.
  std::optional<Clock::time_point> FrameAfter(Clock::time_point since, std::chrono::nanoseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return last_sent_ > since; });
    if (last_sent_ > since) return last_sent_;
    return std::nullopt;
  }
  std::vector<uint8_t> last_frame() {
    std::lock_guard lock(mu_);
    return last_;
  }
  int frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  Result<void> OnFrame(std::span<const uint8_t> bytes) {
    auto h = ParseHeader(bytes);
    {
      std::lock_guard lock(mu_);
      last_sent_ = Clock::now();
      last_.assign(bytes.begin(), bytes.end());
      ++frames_;
    }
    cv_.notify_all();
    if (!h) return {};
    const auto delay = ack_delay_ ? ack_delay_(h->seq) : 0ns;
    if (delay == 0ns) {
      commands_.TryPush(Command{FrameAck{h->seq}});
    } else {
      // In order, as a viewer does; one at a time is all flow control lets through here.
      if (acker_.joinable()) acker_.join();
      acker_ = std::thread([this, seq = h->seq, delay] {
        std::this_thread::sleep_for(delay);
        commands_.TryPush(Command{FrameAck{seq}});
      });
    }
    return {};
  }

  std::function<std::chrono::nanoseconds(uint32_t)> ack_delay_;
  CommandQueue commands_{kCommandQueueSize};
  Context::CancelFunc cancel_;
  std::thread loop_, acker_;
  Result<void> result_;
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point last_sent_{};
  std::vector<uint8_t> last_;
  int frames_ = 0;
};

// CPU time per second of a still screen, streamed with change tracking.
void BM_StillScreen(benchmark::State& state) {
  Desk desk;
  for (auto _ : state) {
    LiveStream stream(true);
    if (!stream.FrameAfter({}, 5s)) return state.SkipWithError("no first frame");
    std::this_thread::sleep_for(1500ms);
    const int frames = stream.frames();
    const auto own_before = ProcessCpu();
    const auto server_before = ServerCpu();
    const auto wall_before = Clock::now();
    std::this_thread::sleep_for(5s);
    const auto own = ProcessCpu() - own_before;
    const auto server = ServerCpu() - server_before;
    const auto cpu = own + server;
    const double seconds = std::chrono::duration<double>(Clock::now() - wall_before).count();
    if (stream.frames() != frames) return state.SkipWithError("the still screen sent frames");
    state.SetIterationTime(std::chrono::duration<double>(cpu).count() / seconds);
    state.counters["cpu_ms_per_s"] = std::chrono::duration<double, std::milli>(cpu).count() / seconds;
    state.counters["host_ms_per_s"] = std::chrono::duration<double, std::milli>(own).count() / seconds;
    state.counters["x_ms_per_s"] = std::chrono::duration<double, std::milli>(server).count() / seconds;
  }
}

// The floor under any check that asks the server for pixels: CPU time (this
// process plus the X server) of one round trip after a second of idleness,
// the wake-up included.
void BM_IdleRoundTrip(benchmark::State& state) {
  Display* dpy = XOpenDisplay(g_xvfb->display().c_str());
  if (dpy == nullptr) return state.SkipWithError("no display");
  for (auto _ : state) {
    constexpr int kWakes = 5;
    std::this_thread::sleep_for(1s);
    const auto before = BothCpu();
    for (int i = 0; i < kWakes; ++i) {
      std::this_thread::sleep_for(1s);
      XSync(dpy, False);
    }
    const auto cpu = BothCpu() - before;
    state.SetIterationTime(std::chrono::duration<double>(cpu).count() / kWakes);
    state.counters["cpu_ms"] = std::chrono::duration<double, std::milli>(cpu).count() / kWakes;
  }
  XCloseDisplay(dpy);
}

// Mean time from a one-tile change to the frame that carries it, over changes at random moments, at 15 FPS.
void ChangeLatency(benchmark::State& state, bool damage) {
  Desk desk;
  std::mt19937 rng(5);
  for (auto _ : state) {
    LiveStream stream(damage);
    if (!stream.FrameAfter({}, 5s)) return state.SkipWithError("no first frame");
    std::chrono::nanoseconds total{0};
    constexpr int kChanges = 40;
    for (int i = 0; i < kChanges; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 150));
      // Timed from the request: the frame can leave before the drawing
      // client hears back.
      const auto drawn = Clock::now();
      desk.Tile(32 * static_cast<int>(rng() % 59), 32 * static_cast<int>(rng() % 33));
      auto sent = stream.FrameAfter(drawn, 2s);
      if (!sent) return state.SkipWithError("no frame for a change");
      total += *sent - drawn;
    }
    state.SetIterationTime(std::chrono::duration<double>(total).count() / kChanges);
  }
}
void BM_LatencyTicks(benchmark::State& state) { ChangeLatency(state, false); }
void BM_LatencyOnChange(benchmark::State& state) { ChangeLatency(state, true); }

// Peak signal-to-noise ratio of a JPEG against the RGBA pixels it encodes.
double Psnr(std::span<const uint8_t> jpeg, const ImageView& ref) {
  tjhandle h = tjInitDecompress();
  int w = 0, hh = 0, sub = 0, cs = 0;
  tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &w, &hh, &sub, &cs);
  std::vector<uint8_t> px(static_cast<size_t>(w) * hh * 4);
  tjDecompress2(h, jpeg.data(), jpeg.size(), px.data(), w, w * 4, hh, TJPF_RGBA, 0);
  tjDestroy(h);
  if (w != ref.width || hh != ref.height) return 0;
  double se = 0;
  for (int y = 0; y < hh; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int k = 0; k < 3; ++k) {
        const double d = double(px[(static_cast<size_t>(y) * w + x) * 4 + k]) - ref.At(x, y)[k];
        se += d * d;
      }
    }
  }
  return 10 * std::log10(255.0 * 255.0 / (se / (3.0 * w * hh)));
}

// A burst of whole-screen changes, each frame far beyond what the 3000 kbps
// cap sends in 220 ms, cuts quality and width; then the screen is still. The
// viewer acknowledges at once throughout: the link itself is fast.
void BM_RecoveryAfterBurst(benchmark::State& state) {
  Desk desk;
  std::vector<std::string> logs;
  std::mutex log_mu;
  log::SetSink([&](std::string_view line) {
    std::lock_guard lock(log_mu);
    logs.emplace_back(line);
  });
  for (auto _ : state) {
    LiveStream stream(true);
    if (!stream.FrameAfter({}, 5s)) return state.SkipWithError("no first frame");
    int narrowest = 1600;
    const auto burst_end = Clock::now() + 12s;
    while (Clock::now() < burst_end) {
      desk.Whole();
      std::this_thread::sleep_for(50ms);
      auto f = stream.last_frame();
      if (auto h = ParseHeader(f)) narrowest = std::min(narrowest, static_cast<int>(h->frame_width));
    }
    std::this_thread::sleep_for(2s);
    auto last = stream.last_frame();
    auto h = ParseHeader(last);
    // A fresh encoder's whole frame of the same screen.
    auto c = capture::NewX11({.display = g_xvfb->display()});
    if (!h || !c) return state.SkipWithError("no frame or capturer");
    auto screen = (*c)->Capture();
    Encoder fresh(Options{});
    auto whole = fresh.Encode(screen->image, true, 0ns);
    if (!screen || !whole) return state.SkipWithError("fresh frame failed");
    // Both decode against the screen as scaled for the viewer.
    Image scaled(static_cast<int>(whole->header.frame_width), static_cast<int>(whole->header.frame_height));
    Scaler s;
    s.Scale(screen->image, scaled.View(), {0, 0, scaled.width(), scaled.height()});
    state.counters["narrowest_width"] = narrowest;
    state.counters["width_after_2s"] = h->frame_width;
    state.counters["last_frame_whole"] = h->Whole();
    state.counters["psnr_last"] = Psnr(std::span(last).subspan(kHeaderSize), scaled.View());
    state.counters["psnr_fresh"] = Psnr(whole->Jpeg(), scaled.View());
    std::lock_guard lock(log_mu);
    int recovered = 0;
    for (const auto& l : logs)
      recovered += l.find("screen still, back to quality=65 maxWidth=1600") != std::string::npos;
    state.counters["recoveries_logged"] = recovered;
  }
  log::SetOutput(stderr);
}

// Keeps per benchmark function the real (or manual) time per iteration and
// the counters: the median of repetitions, else the single run.
class Figures : public benchmark::ConsoleReporter {
 public:
  struct Figure {
    double time = 0;
    std::map<std::string, double> counters;
    bool median = false;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const bool aggregate = r.run_type == Run::RT_Aggregate;
      if (aggregate && r.aggregate_name != "median") continue;
      Figure& f = results[r.run_name.function_name];
      if (f.median && !aggregate) continue;
      f.time = r.GetAdjustedRealTime();
      f.counters.clear();
      for (const auto& [name, c] : r.counters) f.counters[name] = c.value;
      f.median = aggregate;
    }
  }
  // The time, or a counter; NaN when the benchmark did not run.
  double Get(const std::string& fn, const char* counter = nullptr) const {
    auto it = results.find(fn);
    if (it == results.end()) return NAN;
    if (counter == nullptr) return it->second.time;
    auto c = it->second.counters.find(counter);
    return c == it->second.counters.end() ? NAN : c->second;
  }
  std::map<std::string, Figure> results;
};

BENCHMARK(BM_FullFrameChange)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40)->Repetitions(3);
BENCHMARK(BM_OneTileChange)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(400)->Repetitions(3);
BENCHMARK(BM_StillScreen)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_IdleRoundTrip)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_LatencyTicks)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_LatencyOnChange)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_RecoveryAfterBurst)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace qv::stream

int main(int argc, char** argv) {
  using namespace qv::stream;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto x = qv::test::Xvfb::Start(kW, kH);
  if (!x) {
    std::fprintf(stderr, "%s\n", x.error().message().c_str());
    return 1;
  }
  g_xvfb = std::move(*x);
  Figures r;
  benchmark::RunSpecifiedBenchmarks(&r);
  auto line = [](const char* what, double v, const char* goal, bool ok) {
    std::printf("%-66s %10.4f  goal %-8s %s\n", what, v, goal, ok ? "met" : "MISSED");
  };
  std::printf("\nratios\n");
  const double full = r.Get("BM_FullFrameChange"), tile = r.Get("BM_OneTileChange");
  line("full-frame change / one-tile change (capture+compare+encode)", full / tile, ">=50", full / tile >= 50);
  const double still = r.Get("BM_StillScreen", "cpu_ms_per_s"), full_cpu = r.Get("BM_FullFrameChange", "cpu_ms");
  line("still screen CPU per second / full-frame change CPU (host+X)", still / full_cpu, "<=0.02",
       still / full_cpu <= 0.02);
  // No goal: how far below a bare round trip the goal lies.
  const double floor = r.Get("BM_IdleRoundTrip", "cpu_ms");
  std::printf("%-66s %10.4f\n", "idle round trip once a second / full-frame change CPU (floor)", floor / full_cpu);
  const double ticks = r.Get("BM_LatencyTicks"), on_change = r.Get("BM_LatencyOnChange");
  line("change-to-frame latency at 15 FPS: on change / ticks", on_change / ticks, "<=0.5", on_change / ticks <= 0.5);
  const double width = r.Get("BM_RecoveryAfterBurst", "width_after_2s");
  const double cut = r.Get("BM_RecoveryAfterBurst", "narrowest_width");
  const double logged = r.Get("BM_RecoveryAfterBurst", "recoveries_logged");
  line("burst cut the width to", cut, "<1600", cut < 1600);
  line("width 2 s into stillness (quality 65 logged with it)", width, "=1600", width == 1600 && logged >= 1);
  const double psnr_last = r.Get("BM_RecoveryAfterBurst", "psnr_last");
  const double psnr_fresh = r.Get("BM_RecoveryAfterBurst", "psnr_fresh");
  line("PSNR of the last frame - PSNR of a fresh whole frame (dB)", psnr_last - psnr_fresh, "=0",
       std::abs(psnr_last - psnr_fresh) < 0.01);
  g_xvfb.reset();
  benchmark::Shutdown();
  return 0;
}
