// The relay service (the qvrelay program, on loopback with a scratch
// database) under load, against the bare event-driven echo server measured in
// the same run with the same load client. Each relay channel is a host and
// viewer pair: the host sends wrapped frames, the viewer receives them bare
// and acknowledges each through the service. Each echo channel is one
// connection whose messages come back. Both servers run in child processes,
// so their CPU time and memory are their own:
//  - 1,000 channels at 2 frames of 20 KB a second each: frames delivered and
//    the latency from send to delivery (goal: relay p99 at most twice the
//    echo's), server CPU per megabyte carried;
//  - server memory per idle connection (goal: at most 64 KB), over 1,000
//    connections set up and left idle;
//  - one channel as fast as acknowledgements allow (goal: relay at least 0.7
//    of the echo's throughput).
// The relay handles twice the messages of the echo (each frame and its
// acknowledgement), so it needs twice the CPU time and suffers more when it
// waits for a core: the benchmark runs itself and both servers ahead of other
// work on the machine where it may.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "echo_server.h"
#include "load_counters.h"
#include "median_reporter.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using qv::bench::Path;

constexpr int kLatencyChannels = 1000;
constexpr std::size_t kLatencyBytes = 20 * 1024;
constexpr double kLatencyRate = 2;  // frames per second per channel
constexpr auto kLatencyDuration = 8s;
constexpr std::size_t kThroughputBytes = 1 << 20;
constexpr int kThroughputWindow = 4;
constexpr auto kThroughputDuration = 4s;
constexpr int kIdleConnections = 1000;
constexpr double kLatencyGoal = 2.0;        // relay p99 over echo p99, at most
constexpr double kThroughputGoal = 0.7;     // relay over echo, at least
constexpr double kIdleMemoryGoalKb = 64.0;  // per connection, at most
constexpr int kNice = -10;
// Both sides of every relay pair, twice over, with room for the rest.
constexpr std::size_t kFilesNeeded = 4 * kLatencyChannels + 256;

std::unique_ptr<qv::bench::ServerChild> g_echo;
std::unique_ptr<qv::bench::ServerChild> g_relay;

qv::bench::Target TargetOf(Path path) {
  if (path == Path::kEcho) return {.path = path, .url = "ws://" + g_echo->address() + "/events"};
  return {.path = path, .url = "ws://" + g_relay->address()};
}
qv::bench::ServerChild& ServerOf(Path path) { return path == Path::kEcho ? *g_echo : *g_relay; }

void Latency(benchmark::State& state, Path path) {
  qv::bench::CountLatency(state,
                          {.target = TargetOf(path),
                           .channels = kLatencyChannels,
                           .message_bytes = kLatencyBytes,
                           .messages_per_second = kLatencyRate,
                           .duration = kLatencyDuration},
                          ServerOf(path));
}

void Throughput(benchmark::State& state, Path path) {
  qv::bench::CountThroughput(state,
                             {.target = TargetOf(path),
                              .message_bytes = kThroughputBytes,
                              .window = kThroughputWindow,
                              .duration = kThroughputDuration},
                             ServerOf(path));
}

void IdleMemory(benchmark::State& state, Path path) {
  // A relay channel is two connections.
  const int channels = path == Path::kEcho ? kIdleConnections : kIdleConnections / 2;
  qv::bench::CountIdleMemory(state, TargetOf(path), channels, ServerOf(path));
}

void BM_EchoIdleMemory(benchmark::State& s) { IdleMemory(s, Path::kEcho); }
void BM_RelayIdleMemory(benchmark::State& s) { IdleMemory(s, Path::kRelayPair); }
void BM_EchoLatency(benchmark::State& s) { Latency(s, Path::kEcho); }
void BM_RelayLatency(benchmark::State& s) { Latency(s, Path::kRelayPair); }
void BM_EchoThroughput(benchmark::State& s) { Throughput(s, Path::kEcho); }
void BM_RelayThroughput(benchmark::State& s) { Throughput(s, Path::kRelayPair); }

void Once(benchmark::internal::Benchmark* b) { b->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime(); }
// Tail latency and throughput on two shared cores swing from run to run:
// their ratios are of medians of three.
void MedianOfThree(benchmark::internal::Benchmark* b) { b->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime(); }

// Memory first: the others leave freed memory in the servers' heaps, which
// new connections would reuse without growing their resident size.
BENCHMARK(BM_EchoIdleMemory)->Apply(Once);
BENCHMARK(BM_RelayIdleMemory)->Apply(Once);
BENCHMARK(BM_EchoLatency)->Apply(MedianOfThree);
BENCHMARK(BM_RelayLatency)->Apply(MedianOfThree);
BENCHMARK(BM_EchoThroughput)->Apply(MedianOfThree);
BENCHMARK(BM_RelayThroughput)->Apply(MedianOfThree);

const double* Counter(const qv::bench::MedianReporter& r, const std::string& function, const char* counter) {
  const auto* f = r.Find(function);
  if (f == nullptr || !f->counters.contains(counter)) return nullptr;
  return &f->counters.at(counter);
}

void PrintRatio(const qv::bench::MedianReporter& r, const std::string& what, const char* counter,
                qv::bench::Goal goal = {}) {
  qv::bench::PrintRatio(r, "Relay" + what, "Echo" + what, counter, goal);
}

}  // namespace

int main(int argc, char** argv) {
  // As in the echo benchmark: the load client and the echo server keep freed
  // memory for the next messages. The relay runs as shipped.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  if (!qv::bench::RaiseOpenFileLimit(kFilesNeeded)) {
    std::fprintf(stderr, "cannot open %zu files at once; raise the hard limit (ulimit -Hn)\n", kFilesNeeded);
    return 1;
  }
  const bool ahead = qv::bench::RaisePriority(kNice);
  auto echo = qv::bench::StartEchoServer();
  if (!echo) {
    std::fprintf(stderr, "echo server: %s\n", echo.error().message().c_str());
    return 1;
  }
  g_echo = std::move(*echo);
  qv::test::TempDir scratch;
  // Every channel dials from one address, so the per-address limits that
  // guard a public service are lifted; relay_soak measures with them on.
  auto relay = qv::bench::SpawnRelay(
      QV_RELAY_EXE, scratch.path(),
      {"-max-conns-per-addr", std::to_string(kFilesNeeded), "-new-ids-per-hour", std::to_string(100 * kFilesNeeded)});
  if (!relay) {
    std::fprintf(stderr, "qvrelay: %s\n", relay.error().message().c_str());
    return 1;
  }
  g_relay = std::move(*relay);

  qv::bench::MedianReporter reporter;
  if (!qv::bench::RunBenchmarks(&argc, argv, reporter)) return 1;
  std::printf("\nrelay service (host to viewer) over bare echo (round trip), same load client, %s\n",
              ahead ? "ahead of other work (nice -10)" : "sharing the cores with other work as it comes");
  PrintRatio(reporter, "Latency", "p50_ms");
  PrintRatio(reporter, "Latency", "p99_ms", qv::bench::Goal::AtMost(kLatencyGoal));
  PrintRatio(reporter, "Latency", "server_cpu_ms_per_MB");
  PrintRatio(reporter, "Throughput", "MB_per_s", qv::bench::Goal::AtLeast(kThroughputGoal));
  PrintRatio(reporter, "Throughput", "server_cpu_ms_per_MB");
  PrintRatio(reporter, "IdleMemory", "server_kb_per_connection");
  if (const double* kb = Counter(reporter, "BM_RelayIdleMemory", "server_kb_per_connection")) {
    std::printf("relay memory per idle connection %.1f KB  goal <=%.0f KB %s\n", *kb, kIdleMemoryGoalKb,
                *kb <= kIdleMemoryGoalKb ? "met" : "MISSED");
  }
  const double* held = Counter(reporter, "BM_RelayLatency", "channels_held");
  const double* lost = Counter(reporter, "BM_RelayLatency", "lost");
  if (held != nullptr && lost != nullptr) {
    std::printf("relay pairs held %.0f of %d, frames lost %.0f  goal all held, none lost %s\n", *held, kLatencyChannels,
                *lost, *held == kLatencyChannels && *lost == 0 ? "met" : "MISSED");
  }
  benchmark::Shutdown();
  g_relay.reset();
  g_echo.reset();
  return 0;
}
