// The viewer's decoder against bare TurboJPEG decompression of the same
// 1080p desktop JPEG, in one run: the decoder's checks, canvas handling and
// rectangle painting should cost next to nothing beside the JPEG work.

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <vector>

#include "viewer/frame_decoder.h"
#include "median_reporter.h"
#include "stream/frame.h"
#include "support/screen.h"

namespace qv {
namespace {

constexpr int kW = 1920, kH = 1080;

// The host's settings: 4:2:0 at quality 65.
std::vector<uint8_t> EncodeJpeg(const Image& img, int x, int y, int w, int h) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const ImageView view = img.View().Sub({x, y, w, h});
  tjCompress2(tj, view.pix, w, view.stride, h, TJPF_RGBA, &out, &size, TJSAMP_420, 65, 0);
  std::vector<uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

std::vector<uint8_t> DeltaFrame(const Image& screen, int x, int y, int w, int h) {
  stream::Header header{.seq = 1, .frame_width = kW, .frame_height = kH, .x = x, .y = y, .width = w, .height = h};
  std::vector<uint8_t> frame(stream::kHeaderSize);
  stream::WriteHeader(std::span<uint8_t, stream::kHeaderSize>(frame.data(), stream::kHeaderSize), header);
  const auto jpeg = EncodeJpeg(screen, x, y, w, h);
  frame.insert(frame.end(), jpeg.begin(), jpeg.end());
  return frame;
}

const Image& Screen() {
  static const Image screen = test::SyntheticScreen(kW, kH);
  return screen;
}

void BM_TurboJpegWhole(benchmark::State& state) {
  const auto jpeg = EncodeJpeg(Screen(), 0, 0, kW, kH);
  tjhandle tj = tjInitDecompress();
  std::vector<uint8_t> pixels(static_cast<size_t>(kW) * kH * 4);
  for (auto _ : state) {
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), pixels.data(), kW, kW * 4, kH, TJPF_RGBA, 0) != 0) {
      state.SkipWithError(tjGetErrorStr2(tj));
      break;
    }
    benchmark::DoNotOptimize(pixels.data());
  }
  tjDestroy(tj);
  state.counters["ms_per_frame"] =
      benchmark::Counter(1e-3 * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Decodes `frame` on every iteration, after `first` when given (which makes
// the canvas a rectangle is painted into), reporting the time per frame.
void DecodeEach(benchmark::State& state, const std::vector<uint8_t>& frame, const std::vector<uint8_t>* first) {
  viewer::FrameDecoder decoder;
  if (first != nullptr && !decoder.Decode(*first)) return state.SkipWithError("no canvas");
  for (auto _ : state) {
    auto decoded = decoder.Decode(frame);
    if (!decoded) {
      state.SkipWithError(decoded.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(decoded->image);
  }
  state.counters["ms_per_frame"] =
      benchmark::Counter(1e-3 * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DecoderWhole(benchmark::State& state) { DecodeEach(state, DeltaFrame(Screen(), 0, 0, kW, kH), nullptr); }

// A window-sized change painted into an existing canvas.
void BM_DecoderRectangle(benchmark::State& state) {
  const auto whole = DeltaFrame(Screen(), 0, 0, kW, kH);
  DecodeEach(state, DeltaFrame(Screen(), 640, 320, 640, 400), &whole);
}

BENCHMARK(BM_TurboJpegWhole)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DecoderWhole)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DecoderRectangle)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  qv::bench::MedianReporter reporter;
  if (!qv::bench::RunBenchmarks(&argc, argv, reporter)) return 1;
  qv::bench::PrintRatio(reporter, "DecoderWhole", "TurboJpegWhole", "ms_per_frame", qv::bench::Goal::AtMost(1.1));
  benchmark::Shutdown();
  return 0;
}
