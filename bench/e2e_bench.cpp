// What the end-to-end records cost per frame, against what the frame costs
// anyway in the same run: the host seals each encoded frame (reference: the
// encoder's whole 1920 × 1080 frame), the viewer opens it (reference: the
// viewer's decode of that frame). Each goal is printed as a ratio after the
// runs.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "median_reporter.h"
#include "protocol/e2e_records.h"
#include "stream/encoder.h"
#include "support/screen.h"
#include "viewer/frame_decoder.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using protocol::e2e::PayloadKind;
using protocol::e2e::RecordKey;
using protocol::e2e::RecordOpener;
using protocol::e2e::RecordSealer;

constexpr int kW = 1920, kH = 1080;

const Image& Screen() {
  static const Image img = test::SyntheticScreen(kW, kH, 1);
  return img;
}

// A whole frame at the native width, as the host sends after a full change.
const Bytes& EncodedFrame() {
  static const Bytes frame = [] {
    stream::Encoder e({.max_width = kW});
    auto f = e.Encode(Screen().View(), true, 0ns);
    if (!f || f->empty()) std::abort();
    return Bytes(f->message.begin(), f->message.end());
  }();
  return frame;
}

RecordKey Key() {
  std::array<uint8_t, protocol::e2e::kRecordKeySize> bytes;
  bytes.fill(0x5a);
  return RecordKey(bytes);
}

void BM_EncodeFrame(benchmark::State& state) {
  stream::Encoder e({.max_width = kW});
  for (auto _ : state) {
    auto f = e.Encode(Screen().View(), true, 0ns);
    if (!f || f->empty()) state.SkipWithError("no frame");
    benchmark::DoNotOptimize(f->message.data());
  }
  state.counters["frame_bytes"] = static_cast<double>(EncodedFrame().size());
}

void BM_SealFrame(benchmark::State& state) {
  RecordSealer sealer(Key());
  const Bytes& frame = EncodedFrame();
  for (auto _ : state) benchmark::DoNotOptimize(sealer.Seal(PayloadKind::kBinary, frame));
}

void BM_DecodeFrame(benchmark::State& state) {
  viewer::FrameDecoder decoder;
  for (auto _ : state) {
    auto f = decoder.Decode(EncodedFrame());
    if (!f) state.SkipWithError(f.error().message().c_str());
  }
}

void BM_OpenFrame(benchmark::State& state) {
  // Records sealed ahead, outside the timing, as the relay delivers them.
  constexpr int kBatch = 64;
  RecordSealer sealer(Key());
  RecordOpener opener(Key());
  std::vector<Bytes> records;
  for (auto _ : state) {
    state.PauseTiming();
    if (records.empty()) {
      for (int i = 0; i < kBatch; ++i) records.push_back(sealer.Seal(PayloadKind::kBinary, EncodedFrame()));
      std::reverse(records.begin(), records.end());
    }
    Bytes record = std::move(records.back());
    records.pop_back();
    state.ResumeTiming();
    auto opened = opener.Open(record);
    if (!opened) state.SkipWithError(opened.error().message().c_str());
  }
}

BENCHMARK(BM_EncodeFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SealFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  using qv::bench::Goal;
  qv::bench::MedianReporter reporter;
  if (!qv::bench::RunBenchmarks(&argc, argv, reporter)) return 1;
  std::printf("\nratios (CPU time per frame)\n");
  qv::bench::PrintCpuRatio(reporter, "host: sealing vs encoding a frame", "SealFrame", "EncodeFrame",
                           Goal::AtMost(0.05));
  qv::bench::PrintCpuRatio(reporter, "viewer: opening vs decoding a frame", "OpenFrame", "DecodeFrame",
                           Goal::AtMost(0.05));
  benchmark::Shutdown();
  return 0;
}
