#include "load_counters.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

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

using Figures = std::map<std::string, double>;

// Sets each counter to the median of its figures over the iterations, so that
// one iteration that hit a stall does not decide it; what must hold in every
// iteration (nothing lost, every channel held) counts the worst instead.
void SetCounters(benchmark::State& state, const std::vector<Figures>& runs) {
  if (runs.empty()) return;
  for (const auto& [name, first] : runs.front()) {
    std::vector<double> values;
    for (const auto& run : runs) values.push_back(run.at(name));
    std::sort(values.begin(), values.end());
    if (name == "lost" || name == "unacknowledged") {
      state.counters[name] = values.back();
    } else if (name == "channels_held") {
      state.counters[name] = values.front();
    } else {
      state.counters[name] = values[values.size() / 2];
    }
  }
}

}  // namespace

void CountLatency(benchmark::State& state, const LatencyOptions& options, const ServerChild& server) {
  std::vector<Figures> runs;
  for (auto _ : state) {
    auto [report, cpu] = WithServerCpu(options, server, MeasureLatency);
    if (!report) return state.SkipWithError(report.error().message().c_str());
    runs.push_back({
        {"channels_held", options.channels},
        {"lost", Shortfall(report->sent, report->delivered)},
        {"unacknowledged", Shortfall(report->sent, report->acknowledged)},
        {"p50_ms", report->p50_ms},
        {"p99_ms", report->p99_ms},
        {"max_ms", report->max_ms},
        {"server_cpu_pct", 100 * cpu / report->seconds},
        {"server_cpu_ms_per_MB", CpuMsPerMb(cpu, report->delivered * options.message_bytes)},
    });
  }
  SetCounters(state, runs);
}

void CountThroughput(benchmark::State& state, const ThroughputOptions& options, const ServerChild& server) {
  std::vector<Figures> runs;
  for (auto _ : state) {
    auto [report, cpu] = WithServerCpu(options, server, MeasureThroughput);
    if (!report) return state.SkipWithError(report.error().message().c_str());
    if (report->bytes == 0) return state.SkipWithError("nothing was delivered");
    runs.push_back(
        {{"MB_per_s", report->MegabytesPerSecond()}, {"server_cpu_ms_per_MB", CpuMsPerMb(cpu, report->bytes)}});
  }
  SetCounters(state, runs);
}

void CountIdleMemory(benchmark::State& state, const Target& target, int channels, const ServerChild& server) {
  std::vector<Figures> runs;
  for (auto _ : state) {
    const double before = server.RssKb();
    auto idle = IdleChannels::Open(target, channels);
    if (!idle) return state.SkipWithError(idle.error().message().c_str());
    // Let the server settle what each accept left to do.
    std::this_thread::sleep_for(500ms);
    runs.push_back(
        {{"server_kb_per_connection", (server.RssKb() - before) / static_cast<double>((*idle)->connections())}});
    idle->reset();
    // Gives the server time to let go of them before the next run.
    std::this_thread::sleep_for(1s);
  }
  SetCounters(state, runs);
}

}  // namespace qv::bench
