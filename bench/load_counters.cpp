#include "load_counters.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace qv::bench {
namespace {

using namespace std::chrono_literals;

double CpuMsPerMb(double cpu_seconds, std::size_t bytes) {
  return bytes == 0 ? 0 : cpu_seconds * 1000 / (static_cast<double>(bytes) / 1e6);
}

double Shortfall(std::size_t sent, std::size_t got) { return static_cast<double>(sent - std::min(sent, got)); }

// Runs `measure`, and the server's CPU seconds from when every channel was
// set up to the end.
template <typename Options, typename Measure>
auto WithServerCpu(Options options, const ServerChild& server, Measure measure) {
  double before = 0;
  options.on_ready = [&] { before = server.CpuSeconds(); };
  auto report = measure(options);
  return std::make_pair(std::move(report), server.CpuSeconds() - before);
}

}  // namespace

void CountLatency(benchmark::State& state, const LatencyOptions& options, const ServerChild& server) {
  for (auto _ : state) {
    auto [report, cpu] = WithServerCpu(options, server, MeasureLatency);
    if (!report) return state.SkipWithError(report.error().message().c_str());
    state.counters["channels_held"] = options.channels;
    state.counters["lost"] = Shortfall(report->sent, report->delivered);
    state.counters["unacknowledged"] = Shortfall(report->sent, report->acknowledged);
    state.counters["p50_ms"] = report->p50_ms;
    state.counters["p99_ms"] = report->p99_ms;
    state.counters["max_ms"] = report->max_ms;
    state.counters["server_cpu_pct"] = 100 * cpu / report->seconds;
    state.counters["server_cpu_ms_per_MB"] = CpuMsPerMb(cpu, report->delivered * options.message_bytes);
  }
}

void CountThroughput(benchmark::State& state, const ThroughputOptions& options, const ServerChild& server) {
  for (auto _ : state) {
    auto [report, cpu] = WithServerCpu(options, server, MeasureThroughput);
    if (!report) return state.SkipWithError(report.error().message().c_str());
    if (report->bytes == 0) return state.SkipWithError("nothing was delivered");
    state.counters["MB_per_s"] = report->MegabytesPerSecond();
    state.counters["server_cpu_ms_per_MB"] = CpuMsPerMb(cpu, report->bytes);
  }
}

void CountIdleMemory(benchmark::State& state, const Target& target, int channels, const ServerChild& server) {
  for (auto _ : state) {
    const double before = server.RssKb();
    auto idle = IdleChannels::Open(target, channels);
    if (!idle) return state.SkipWithError(idle.error().message().c_str());
    // Let the server settle what each accept left to do.
    std::this_thread::sleep_for(500ms);
    state.counters["server_kb_per_connection"] =
        (server.RssKb() - before) / static_cast<double>((*idle)->connections());
    idle->reset();
    // Gives the server time to let go of them before the next run.
    std::this_thread::sleep_for(1s);
  }
}

}  // namespace qv::bench
