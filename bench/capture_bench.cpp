// Capture and conversion of a 1920 × 1080 screen against a bare XShmGetImage
// of the same screen, both on a private Xvfb. Prints their ratio; exits
// non-zero when it exceeds the budget.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "capture/x11_capturer.h"
#include "support/xvfb.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr double kBudget = 2.0;

std::unique_ptr<qv::test::Xvfb> g_xvfb;

// Draws stripes of many colours so the screen is not one flat value.
void PaintScreen(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return;
  Window root = DefaultRootWindow(dpy);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  for (int x = 0; x < kWidth; x += 8) {
    XSetForeground(dpy, gc, static_cast<unsigned long>(x) * 0x010305 & 0xffffff);
    XFillRectangle(dpy, root, gc, x, 0, 8, kHeight);
  }
  XFreeGC(dpy, gc);
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

void BM_BareShmGetImage(benchmark::State& state) {
  Display* dpy = XOpenDisplay(g_xvfb->display().c_str());
  if (dpy == nullptr) return state.SkipWithError("cannot open the display");
  int screen = DefaultScreen(dpy);
  XShmSegmentInfo seg{};
  XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, screen), static_cast<unsigned>(DefaultDepth(dpy, screen)),
                                ZPixmap, nullptr, &seg, kWidth, kHeight);
  seg.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * kHeight, IPC_CREAT | 0600);
  seg.shmaddr = img->data = static_cast<char*>(shmat(seg.shmid, nullptr, 0));
  seg.readOnly = False;
  XShmAttach(dpy, &seg);
  XSync(dpy, False);
  shmctl(seg.shmid, IPC_RMID, nullptr);
  for (auto _ : state) {
    if (!XShmGetImage(dpy, DefaultRootWindow(dpy), img, 0, 0, AllPlanes)) {
      state.SkipWithError("XShmGetImage failed");
      break;
    }
    benchmark::DoNotOptimize(img->data);
  }
  XShmDetach(dpy, &seg);
  XSync(dpy, False);
  shmdt(seg.shmaddr);
  img->data = nullptr;
  XDestroyImage(img);
  XCloseDisplay(dpy);
}

void BM_Capture(benchmark::State& state) {
  auto c = qv::capture::NewX11({.display = g_xvfb->display()});
  if (!c) return state.SkipWithError(c.error().message().c_str());
  if (!(*c)->shared_memory()) return state.SkipWithError("MIT-SHM unavailable");
  for (auto _ : state) {
    auto f = (*c)->Capture();
    if (!f) {
      state.SkipWithError(f.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(f->image.pix);
    benchmark::ClobberMemory();
  }
  (void)(*c)->Close();
}

BENCHMARK(BM_BareShmGetImage)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(12);
BENCHMARK(BM_Capture)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(12);

// Keeps the usual console output and notes each benchmark's median time.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred) {
        medians[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
  // The two benchmarks run in shuffled slices, so load from elsewhere on the
  // machine falls on both alike; flags given on the command line win.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  auto x = qv::test::Xvfb::Start(kWidth, kHeight);
  if (!x) {
    std::fprintf(stderr, "%s\n", x.error().message().c_str());
    return 1;
  }
  g_xvfb = std::move(*x);
  PaintScreen(g_xvfb->display());

  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  g_xvfb.reset();

  auto bare = reporter.medians.find("BM_BareShmGetImage");
  auto capture = reporter.medians.find("BM_Capture");
  if (bare == reporter.medians.end() || capture == reporter.medians.end() || bare->second <= 0) {
    std::fprintf(stderr, "ratio unavailable: BM_Capture and BM_BareShmGetImage must both run\n");
    return 1;
  }
  double ratio = capture->second / bare->second;
  std::printf("capture+convert / bare XShmGetImage at %dx%d: %.2f (budget %.1f)\n", kWidth, kHeight, ratio, kBudget);
  return ratio <= kBudget ? 0 : 1;
}
