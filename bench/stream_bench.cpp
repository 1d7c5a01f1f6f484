// The encoder against references timed in the same run: a bare TurboJPEG
// compress of the same pixels, one memcmp of the frame, and the encoder's own
// full frames. Each goal is printed as a ratio after the runs.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "median_reporter.h"
#include "stream/encoder.h"
#include "stream/frame.h"
#include "stream/scale.h"
#include "support/screen.h"

namespace qv::stream {
namespace {

using namespace std::chrono_literals;

// kScaledW is passed as max_width in the Scaled benchmarks to make the encoder downscale 1920-wide
// frames. kW and kH also size the output buffer that BareJpeg reuses.
constexpr int kW = 1920, kH = 1080, kScaledW = 1600;
constexpr int kQuality = 65;

const Image& ScreenA() {
  // The image is built once, on first use, and shared by every benchmark. ScreenB uses a different
  // seed, so alternating the two changes the whole screen.
  static const Image img = test::SyntheticScreen(kW, kH, 1);
  return img;
}
const Image& ScreenB() {
  static const Image img = test::SyntheticScreen(kW, kH, 2);
  return img;
}

// A bare compress, with the same settings and the same reused output buffer
// the encoder gets.
class BareJpeg {
 public:
  // tjBufSize gives the worst-case 4:2:0 output size for kW × kH. The smaller scaled image
  // therefore fits too.
  BareJpeg() : tj_(tjInitCompress()), buf_(tjBufSize(kW, kH, TJSAMP_420)) {}
  ~BareJpeg() { tjDestroy(tj_); }
  unsigned long Compress(const ImageView& img) {
    unsigned char* out = buf_.data();
    unsigned long size = buf_.size();
    if (tjCompress2(tj_, img.pix, img.width, img.stride, img.height, TJPF_RGBA, &out, &size, TJSAMP_420, kQuality,
                    TJFLAG_NOREALLOC) != 0) {
      std::fprintf(stderr, "%s\n", tjGetErrorStr2(tj_));
      // Aborting keeps a failed compress from being timed as a fast one.
      std::abort();
    }
    return size;
  }

 private:
  tjhandle tj_;
  std::vector<unsigned char> buf_;
};

EncodedFrame Must(Result<EncodedFrame> r, benchmark::State& state) {
  if (!r) state.SkipWithError(r.error().message().c_str());
  // After an error it marks the run skipped and returns an empty frame, so the caller's checks
  // still run on a defined value.
  return r ? *r : EncodedFrame{};
}

void CheckWhole(EncodedFrame f, benchmark::State& state) {
  if (f.empty() || !f.header.Whole()) state.SkipWithError("expected a whole frame");
}

void BM_JpegFull(benchmark::State& state) {
  BareJpeg jpeg;
  for (auto _ : state) benchmark::DoNotOptimize(jpeg.Compress(ScreenA().View()));
}

// A full frame the encoder is told to send whole (first frame, refresh).
void BM_EncodeFullForced(benchmark::State& state) {
  Encoder e({.jpeg_quality = kQuality, .max_width = kW});
  for (auto _ : state) CheckWhole(Must(e.Encode(ScreenA().View(), true, 0ns), state), state);
}

// A full frame the encoder finds by itself: the whole screen changed.
void FullChanged(benchmark::State& state, int max_width) {
  Encoder e({.jpeg_quality = kQuality, .max_width = max_width});
  // Alternating A and B makes every frame differ from the previous one everywhere, so the encoder
  // must decide on a whole frame by itself.
  bool a = true;
  for (auto _ : state) {
    CheckWhole(Must(e.Encode((a ? ScreenA() : ScreenB()).View(), false, 0ns), state), state);
    a = !a;
  }
}
void BM_EncodeFullChanged(benchmark::State& state) { FullChanged(state, kW); }
void BM_ScaledFullChanged(benchmark::State& state) { FullChanged(state, kScaledW); }

void BM_Memcmp(benchmark::State& state) {
  // The copy is a separate buffer, so memcmp reads two full frames and finds them equal. This is
  // the reference cost for EncodeUnchanged.
  const Image copy = ScreenA();
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memcmp(ScreenA().data(), copy.data(), copy.size_bytes()));
  }
}

void BM_EncodeUnchanged(benchmark::State& state) {
  Encoder e({.jpeg_quality = kQuality, .max_width = kW});
  const Image copy = ScreenA();
  // This first encode, outside the timed loop, gives the encoder a previous frame. Identical
  // pixels from copy should then produce an empty frame.
  Must(e.Encode(ScreenA().View(), false, 0ns), state);
  for (auto _ : state) {
    if (!Must(e.Encode(copy.View(), false, 0ns), state).empty()) state.SkipWithError("expected no frame");
  }
}

// Each frame changes one pixel, so one tile, in the middle of the screen.
void OneTile(benchmark::State& state, int max_width) {
  Encoder e({.jpeg_quality = kQuality, .max_width = max_width});
  Image img = ScreenA();
  Must(e.Encode(img.View(), false, 0ns), state);
  // The pointer stays valid because img is never resized. Note that the pixel lies at (965, 545)
  // on the 1920 × 1080 screen.
  uint8_t* p = img.View().At(kW / 2 + 5, kH / 2 + 5);
  for (auto _ : state) {
    // Flipping byte 1 with 0xff alternates its value, so every frame differs from the last one in
    // just this tile.
    p[1] ^= 0xff;
    auto f = Must(e.Encode(img.View(), false, 0ns), state);
    if (f.empty() || f.header.Whole()) state.SkipWithError("expected a rectangle frame");
  }
}
void BM_EncodeOneTile(benchmark::State& state) { OneTile(state, kW); }
void BM_ScaledOneTile(benchmark::State& state) { OneTile(state, kScaledW); }

Image ScaledA() {
  // ScaledHeight gives the height that goes with a 1600-wide scale of kW × kH, the same shape the
  // encoder produces.
  Image out(kScaledW, ScaledHeight(kScaledW, kW, kH));
  Scaler().Scale(ScreenA().View(), out.View(), {0, 0, out.width(), out.height()});
  return out;
}

void BM_Rescale(benchmark::State& state) {
  Image out(kScaledW, ScaledHeight(kScaledW, kW, kH));
  Scaler scaler;
  for (auto _ : state) {
    scaler.Scale(ScreenA().View(), out.View(), {0, 0, out.width(), out.height()});
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_JpegScaled(benchmark::State& state) {
  const Image scaled = ScaledA();
  BareJpeg jpeg;
  for (auto _ : state) benchmark::DoNotOptimize(jpeg.Compress(scaled.View()));
}

BENCHMARK(BM_JpegFull)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeFullForced)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeFullChanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcmp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeOneTile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JpegScaled)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rescale)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScaledFullChanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScaledOneTile)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::stream

int main(int argc, char** argv) {
  using qv::bench::Goal;
  using qv::bench::PrintCpuRatio;
  benchmark::Initialize(&argc, argv);
  // Leftover command-line arguments that the library did not recognise make the program exit with
  // status 1 before any run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qv::bench::MedianReporter c;
  benchmark::RunSpecifiedBenchmarks(&c);
  std::printf("\nratios\n");
  // The first name is the numerator. AtMost(1.15) allows the encoder at most 15 % more CPU than a
  // bare compress of the same pixels.
  PrintCpuRatio(c, "full frame vs bare TurboJPEG (forced whole)", "EncodeFullForced", "JpegFull", Goal::AtMost(1.15));
  PrintCpuRatio(c, "full frame vs bare TurboJPEG (screen changed)", "EncodeFullChanged", "JpegFull", Goal::AtMost(1.15));
  PrintCpuRatio(c, "unchanged frame vs one memcmp", "EncodeUnchanged", "Memcmp", Goal::AtMost(1.5));
  // AtLeast(50) asks that a full frame cost at least fifty times as much as a one-tile change.
  PrintCpuRatio(c, "full frame vs one-tile change (speed-up)", "EncodeFullChanged", "EncodeOneTile", Goal::AtLeast(50));
  PrintCpuRatio(c, "rescale 1920->1600 vs JPEG of scaled frame", "Rescale", "JpegScaled", Goal::AtMost(1.0));
  PrintCpuRatio(c, "scaled full frame vs scaled one-tile (speed-up)", "ScaledFullChanged", "ScaledOneTile", Goal::AtLeast(20));
  benchmark::Shutdown();
  return 0;
}
