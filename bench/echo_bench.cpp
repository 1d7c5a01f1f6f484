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

#include "echo_server.h"
#include "load_counters.h"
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

qv::bench::Target EchoAt(const std::string& path) { return {.url = "ws://" + g_server->address() + path}; }

void Latency(benchmark::State& state, const std::string& path) {
  qv::bench::CountLatency(state,
                          {.target = EchoAt(path),
                           .channels = kLatencyConnections,
                           .message_bytes = kLatencyBytes,
                           .messages_per_second = kLatencyRate,
                           .duration = kLatencyDuration},
                          *g_server);
}

void Throughput(benchmark::State& state, const std::string& path) {
  qv::bench::CountThroughput(state,
                             {.target = EchoAt(path),
                              .message_bytes = kThroughputBytes,
                              .window = kThroughputWindow,
                              .duration = kThroughputDuration},
                             *g_server);
}

void IdleMemory(benchmark::State& state, const std::string& path) {
  qv::bench::CountIdleMemory(state, EchoAt(path), kIdleConnections, *g_server);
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

void PrintRatio(const qv::bench::MedianReporter& r, const std::string& what, const char* counter) {
  qv::bench::PrintRatio(r, "Events" + what, "Blocking" + what, counter);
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
