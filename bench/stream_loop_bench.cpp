// The stream loop's own cost: a 1920 × 1080 screen that changes one tile per
// frame, streamed at 60 FPS to a viewer that acknowledges at once, for 10 s.
// Reported as the loop thread's CPU time over the wall time of the run (its
// share of one core, from getrusage), against a budget of 10 %.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "stream/frame.h"
#include "stream/run.h"
#include "support/fake_capturer.h"
#include "support/screen.h"

namespace qv::stream {
namespace {

using namespace std::chrono_literals;

std::chrono::microseconds ThreadCpu() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

void BM_LoopCpuShare(benchmark::State& state) {
  const auto duration = std::chrono::seconds(state.range(0));
  const Image screen = test::SyntheticScreen(1920, 1080, 1);
  for (auto _ : state) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    CommandQueue commands(kCommandQueueSize);
    commands.TryPush(Command{StreamStart{2, "balanced"}});
    int frames = 0;
    SendText send_text = [](std::string_view) -> Result<void> { return {}; };
    SendFrame send_frame = [&](std::span<const uint8_t> bytes) -> Result<void> {
      ++frames;
      if (auto h = ParseHeader(bytes)) commands.TryPush(Command{FrameAck{h->seq}});
      return {};
    };
    test::CaptureCounts counts;
    Environment env;
    env.capturer = [&]() -> Result<std::unique_ptr<capture::Capturer>> {
      auto c = std::make_unique<test::FakeCapturer>(counts, screen.width(), screen.height());
      c->change = [&screen](int n, Image& img) {
        if (n == 1) std::memcpy(img.data(), screen.data(), img.size_bytes());
        // One pixel in a different 32 × 32 tile each frame.
        int tile = n % (60 * 33);
        img.View().At(tile % 60 * 32 + 5, tile / 60 * 32 + 5)[0] ^= 0x5A;
      };
      return std::unique_ptr<capture::Capturer>(std::move(c));
    };

    std::chrono::microseconds cpu{};
    auto started = std::chrono::steady_clock::now();
    std::thread loop([&, ctx = ctx] {
      auto before = ThreadCpu();
      auto r = Run(ctx, commands, {.fps = 60}, send_text, send_frame, env);
      cpu = ThreadCpu() - before;
      if (!r) std::fprintf(stderr, "stream loop: %s\n", r.error().message().c_str());
    });
    std::this_thread::sleep_for(duration);
    cancel();
    loop.join();
    auto wall = std::chrono::steady_clock::now() - started;
    double share = std::chrono::duration<double>(cpu).count() / std::chrono::duration<double>(wall).count();
    state.counters["frames"] = frames;
    state.counters["fps"] = frames / std::chrono::duration<double>(wall).count();
    state.counters["cpu_share"] = share;
    std::printf("stream loop: %d frames in %.1f s, loop thread CPU %.1f%% of one core (budget 10%%)\n", frames,
                std::chrono::duration<double>(wall).count(), share * 100);
  }
}
BENCHMARK(BM_LoopCpuShare)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace qv::stream

BENCHMARK_MAIN();
