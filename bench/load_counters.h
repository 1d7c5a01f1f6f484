#pragma once

// The load client's measurements as benchmark counters, shared by the
// benchmarks that point it at servers in child processes. The server's CPU
// time is taken over the measurement alone, without the setup. Run for
// several iterations, a benchmark reports the median of each figure (the
// worst for frames lost and channels held).

#include <benchmark/benchmark.h>

#include "load_client.h"
#include "server_child.h"

namespace qv::bench {

// p50_ms, p99_ms, max_ms (send to delivery), lost (undelivered),
// unacknowledged, channels_held, server_cpu_pct and server_cpu_ms_per_MB
// (delivered payload).
void CountLatency(benchmark::State& state, const LatencyOptions& options, const ServerChild& server);
// MB_per_s (delivered payload) and server_cpu_ms_per_MB.
void CountThroughput(benchmark::State& state, const ThroughputOptions& options, const ServerChild& server);
// server_kb_per_connection: the server's resident memory grown by `channels`
// set up and left idle, per connection they hold.
void CountIdleMemory(benchmark::State& state, const Target& target, int channels, const ServerChild& server);

}  // namespace qv::bench
