#pragma once

// A load client for WebSocket servers that send each binary message back
// (an echo, or a relay path that reflects it): event-driven connections on
// loopback that measure round-trip latency at a steady rate, throughput as
// fast as answers allow, and idle connections held open for memory figures.
// Every message starts with a sequence number and its send time, so the
// answer alone tells its latency.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/websocket.h"

namespace qv::bench {

struct LatencyOptions {
  std::string url;
  int connections = 100;
  std::size_t message_bytes = 1024;  // at least 16
  double messages_per_second = 10;   // per connection
  std::chrono::milliseconds duration{5000};
  // Answers still missing this long after the last send count as lost.
  std::chrono::milliseconds drain{2000};
  net::DialOptions dial;
  // Sent as text on each connection, once, before any timed message (a join
  // or registration for servers that need one). Empty: nothing.
  std::function<std::string(int connection)> greeting;
};

struct LatencyReport {
  std::size_t sent = 0;
  std::size_t answered = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
  double seconds = 0;
};

// Opens the connections, then sends on each at the given rate, with the
// connections' phases spread evenly over one period.
Result<LatencyReport> MeasureLatency(const LatencyOptions& options);

struct ThroughputOptions {
  std::string url;
  std::size_t message_bytes = 1 << 20;  // at least 16
  // Messages sent and not yet answered, at most.
  int window = 4;
  std::chrono::milliseconds duration{5000};
  net::DialOptions dial;
  std::function<std::string(int connection)> greeting;
};

struct ThroughputReport {
  std::size_t bytes = 0;  // answered payload, one direction
  double seconds = 0;
  double MegabytesPerSecond() const { return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0; }
};

// One connection sending as fast as answers come back.
Result<ThroughputReport> MeasureThroughput(const ThroughputOptions& options);

// Connections held open and idle until destroyed.
class IdleConnections {
 public:
  static Result<std::unique_ptr<IdleConnections>> Open(const std::string& url, int count,
                                                       const net::DialOptions& dial = {});
  ~IdleConnections();
  std::size_t size() const { return connections_.size(); }

 private:
  std::vector<std::shared_ptr<net::EventConnection>> connections_;
};

}  // namespace qv::bench
