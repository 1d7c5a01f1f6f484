// A bare WebSocket echo server, event-driven, measured with the load client
// against the same server's thread-per-connection (blocking) echo route:
// round-trip latency of many connections at a steady rate, throughput of one
// connection as fast as echoes allow, server CPU per megabyte and server
// memory per idle connection. The server runs in a child process so its CPU
// time and memory are its own. These figures are the reference for the
// relay service's load benchmark, which points the same client at it.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "load_client.h"
#include "median_reporter.h"
#include "net/http_server.h"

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

pid_t g_server = -1;
std::string g_base;  // "ws://127.0.0.1:port"

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The child: both echo routes, serving until it is terminated.
[[noreturn]] void Serve(int report_fd) {
  qv::net::HttpServer server;
  server.HandleWebSocketEvents("/events", [](qv::net::WebSocketUpgrade& up) {
    qv::net::AcceptOptions options;
    options.connection.read_message_max = 4 << 20;
    options.connection.send_queue_max = 16 << 20;
    auto conn = up.Accept(options);
    if (!conn) return;
    std::weak_ptr<qv::net::EventConnection> weak = *conn;
    (*conn)->Start({
        .on_message =
            [weak](qv::net::Message m) {
              auto c = weak.lock();
              if (!c) return;
              if (m.kind == qv::net::MessageKind::kText) {
                c->SendText(std::move(m.data));
              } else {
                c->SendBinary(std::make_shared<const std::string>(std::move(m.data)));
              }
            },
        .on_close = [keep = *conn](const qv::Error&) {},
    });
  });
  server.HandleWebSocket("/blocking", [](qv::net::WebSocketRequest& req) {
    qv::net::AcceptOptions options;
    options.connection.read_message_max = 4 << 20;
    auto conn = req.Accept(options);
    if (!conn) return;
    for (;;) {
      auto m = (*conn)->Read();
      if (!m || !(*conn)->Send(m->kind, Bytes(m->data))) return;
    }
  });
  if (auto r = server.Listen("127.0.0.1:0"); !r) {
    std::fprintf(stderr, "echo server: %s\n", r.error().message().c_str());
    _exit(1);
  }
  const uint16_t port = server.Port();
  if (write(report_fd, &port, sizeof port) != sizeof port) _exit(1);
  close(report_fd);
  (void)server.Serve(qv::Context::Background());
  _exit(0);
}

// Starts the child before this process has any threads, as fork requires.
bool StartServer() {
  int fds[2];
  if (pipe(fds) != 0) return false;
  g_server = fork();
  if (g_server < 0) return false;
  if (g_server == 0) {
    close(fds[0]);
    Serve(fds[1]);
  }
  close(fds[1]);
  pollfd p{.fd = fds[0], .events = POLLIN};
  uint16_t port = 0;
  const bool ok = poll(&p, 1, 10000) == 1 && read(fds[0], &port, sizeof port) == sizeof port;
  close(fds[0]);
  g_base = "ws://127.0.0.1:" + std::to_string(port);
  return ok;
}

void StopServer() {
  if (g_server <= 0) return;
  kill(g_server, SIGTERM);
  waitpid(g_server, nullptr, 0);
  g_server = -1;
}

// The server's CPU time (user plus system) in seconds.
double ServerCpuSeconds() {
  std::ifstream stat("/proc/" + std::to_string(g_server) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The server's resident memory in kilobytes.
double ServerRssKb() {
  std::ifstream status("/proc/" + std::to_string(g_server) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6));
  }
  return 0;
}

void Latency(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    qv::bench::LatencyOptions options;
    options.url = g_base + path;
    options.connections = kLatencyConnections;
    options.message_bytes = kLatencyBytes;
    options.messages_per_second = kLatencyRate;
    options.duration = kLatencyDuration;
    const double cpu_before = ServerCpuSeconds();
    auto report = qv::bench::MeasureLatency(options);
    const double cpu = ServerCpuSeconds() - cpu_before;
    if (!report) return state.SkipWithError(report.error().message().c_str());
    state.counters["p50_ms"] = report->p50_ms;
    state.counters["p99_ms"] = report->p99_ms;
    state.counters["max_ms"] = report->max_ms;
    state.counters["answered"] = static_cast<double>(report->answered) / static_cast<double>(report->sent);
    state.counters["server_cpu_pct"] = 100 * cpu / report->seconds;
  }
}

void Throughput(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    qv::bench::ThroughputOptions options;
    options.url = g_base + path;
    options.message_bytes = kThroughputBytes;
    options.window = kThroughputWindow;
    options.duration = kThroughputDuration;
    const double cpu_before = ServerCpuSeconds();
    auto report = qv::bench::MeasureThroughput(options);
    const double cpu = ServerCpuSeconds() - cpu_before;
    if (!report) return state.SkipWithError(report.error().message().c_str());
    if (report->bytes == 0) return state.SkipWithError("nothing came back");
    state.counters["MB_per_s"] = report->MegabytesPerSecond();
    state.counters["server_cpu_ms_per_MB"] = cpu * 1000 / (static_cast<double>(report->bytes) / 1e6);
  }
}

void IdleMemory(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    const double before = ServerRssKb();
    auto idle = qv::bench::IdleConnections::Open(g_base + path, kIdleConnections);
    if (!idle) return state.SkipWithError(idle.error().message().c_str());
    // Let the server settle what each accept left to do.
    std::this_thread::sleep_for(500ms);
    state.counters["server_kb_per_connection"] = (ServerRssKb() - before) / kIdleConnections;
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
  if (!StartServer()) {
    std::fprintf(stderr, "cannot start the echo server\n");
    StopServer();
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    StopServer();
    return 1;
  }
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
  StopServer();
  return 0;
}
