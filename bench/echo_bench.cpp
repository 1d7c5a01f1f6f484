// A bare WebSocket echo server, event-driven, measured with the load client
// against the same server's thread-per-connection (blocking) echo route:
// round-trip latency of many connections at a steady rate, throughput of one
// connection as fast as echoes allow, server CPU per megabyte and server
// memory per idle connection. The server runs in a child process so its CPU
// time and memory are its own. These figures are the reference for the
// relay service's load benchmark, which points the same client at it.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "echo_server.h"
#include "load_client.h"
#include "median_reporter.h"

namespace {

using namespace std::chrono_literals;

constexpr int kLatencyConnections = 200;
constexpr std::size_t kLatencyBytes = 1024;
constexpr double kLatencyRate = 20;  // messages per second per connection
constexpr auto kLatencyDuration = 5s;
constexpr std::size_t kThroughputBytes = 1 << 20;
constexpr int kThroughputWindow = 4;
constexpr auto kThroughputDuration = 4s;
constexpr int kIdleConnections = 1000;

std::unique_ptr<qv::bench::ServerChild> g_server;

std::string Url(const std::string& path) { return "ws://" + g_server->address() + path; }

void Latency(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    qv::bench::LatencyOptions options;
    options.target.url = Url(path);
    options.channels = kLatencyConnections;
    options.message_bytes = kLatencyBytes;
    options.messages_per_second = kLatencyRate;
    options.duration = kLatencyDuration;
    const double cpu_before = g_server->CpuSeconds();
    auto report = qv::bench::MeasureLatency(options);
    const double cpu = g_server->CpuSeconds() - cpu_before;
    if (!report) return state.SkipWithError(report.error().message().c_str());
    state.counters["p50_ms"] = report->p50_ms;
    state.counters["p99_ms"] = report->p99_ms;
    state.counters["max_ms"] = report->max_ms;
    state.counters["answered"] = static_cast<double>(report->delivered) / static_cast<double>(report->sent);
    state.counters["server_cpu_pct"] = 100 * cpu / report->seconds;
  }
}

void Throughput(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    qv::bench::ThroughputOptions options;
    options.target.url = Url(path);
    options.message_bytes = kThroughputBytes;
    options.window = kThroughputWindow;
    options.duration = kThroughputDuration;
    const double cpu_before = g_server->CpuSeconds();
    auto report = qv::bench::MeasureThroughput(options);
    const double cpu = g_server->CpuSeconds() - cpu_before;
    if (!report) return state.SkipWithError(report.error().message().c_str());
    if (report->bytes == 0) return state.SkipWithError("nothing came back");
    state.counters["MB_per_s"] = report->MegabytesPerSecond();
    state.counters["server_cpu_ms_per_MB"] = cpu * 1000 / (static_cast<double>(report->bytes) / 1e6);
  }
}

void IdleMemory(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    const double before = g_server->RssKb();
    auto idle = qv::bench::IdleChannels::Open({.url = Url(path)}, kIdleConnections);
    if (!idle) return state.SkipWithError(idle.error().message().c_str());
    // Let the server settle what each accept left to do.
    std::this_thread::sleep_for(500ms);
    state.counters["server_kb_per_connection"] =
        (g_server->RssKb() - before) / static_cast<double>((*idle)->connections());
    idle->reset();
    // Gives the server time to let go of them before the next run.
    std::this_thread::sleep_for(1s);
  }
}

void BM_EventsLatency(benchmark::State& s) { Latency(s, "/events"); }
void BM_BlockingLatency(benchmark::State& s) { Latency(s, "/blocking"); }
void BM_EventsThroughput(benchmark::State& s) { Throughput(s, "/events"); }
void BM_BlockingThroughput(benchmark::State& s) { Throughput(s, "/blocking"); }
void BM_EventsIdleMemory(benchmark::State& s) { IdleMemory(s, "/events"); }
void BM_BlockingIdleMemory(benchmark::State& s) { IdleMemory(s, "/blocking"); }

// Memory first: the others leave freed memory in the server's heap, which
// new connections would reuse without growing its resident size.
BENCHMARK(BM_EventsIdleMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_BlockingIdleMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_EventsLatency)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_BlockingLatency)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_EventsThroughput)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_BlockingThroughput)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void PrintRatio(const qv::bench::MedianReporter& r, const char* what, const char* counter) {
  const auto* e = r.Find(std::string("BM_Events") + what);
  const auto* b = r.Find(std::string("BM_Blocking") + what);
  if (e == nullptr || b == nullptr || !e->counters.contains(counter) || !b->counters.contains(counter)) return;
  const double ev = e->counters.at(counter), bv = b->counters.at(counter);
  std::printf("%-26s events %10.3f  blocking %10.3f  events/blocking %6.3f\n", counter, ev, bv,
              bv != 0 ? ev / bv : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  // Megabyte messages come and go many times a second. By default glibc
  // gives each one fresh pages (an mmap, or heap it trimmed after the last
  // free), and the page faults and zero-filling cost several times the
  // copying; a busy server keeps freed memory for reuse instead. Both the
  // server child and the client inherit this, for both routes alike.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  auto server = qv::bench::StartEchoServer();
  if (!server) {
    std::fprintf(stderr, "echo server: %s\n", server.error().message().c_str());
    return 1;
  }
  g_server = std::move(*server);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qv::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nevent-driven echo over thread-per-connection echo, same server process\n");
  PrintRatio(reporter, "Latency", "p50_ms");
  PrintRatio(reporter, "Latency", "p99_ms");
  PrintRatio(reporter, "Latency", "server_cpu_pct");
  PrintRatio(reporter, "Throughput", "MB_per_s");
  PrintRatio(reporter, "Throughput", "server_cpu_ms_per_MB");
  PrintRatio(reporter, "IdleMemory", "server_kb_per_connection");
  benchmark::Shutdown();
  g_server.reset();
  return 0;
}
