#pragma once

// A load client for WebSocket servers that carry binary messages back to the
// client: an echo, or the relay service between a host and a viewer that this
// client plays both of. Event-driven connections on loopback measure the
// latency of many channels at a steady rate, throughput of one channel as
// fast as answers allow, and idle channels held open for memory figures.
// Every message starts with a sequence number and its send time, so the
// message alone tells its latency where it arrives.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/websocket.h"

namespace qv::bench {

// How measured messages travel.
enum class Path {
  // One connection per channel, whose server sends each binary message back.
  kEcho,
  // Two connections per channel, in the relay's pair model: a host registers
  // on /ws/agent asking for session frames and a viewer joins it on
  // /ws/viewer. The host sends each message wrapped with "QVR1" and the
  // session's lease; the viewer receives it bare and acknowledges it with a
  // "frame-ack" text, which the service forwards to the host.
  kRelayPair,
};

struct Target {
  Path path = Path::kEcho;
  // kEcho: the echoing route's URL. kRelayPair: the service, "ws://host:port".
  std::string url;
  net::DialOptions dial;
  // Local addresses the channels connect from, in turn (a relay pair's host
  // and viewer from the same one); empty: the system chooses. The service
  // limits what one address may do, and many channels stand for many
  // clients.
  std::vector<std::string> sources;
};

// `count` loopback addresses from 127.`second`.0.1 on, to connect from.
std::vector<std::string> LoopbackAddresses(int second, int count);

struct LatencyOptions {
  Target target;
  int channels = 100;
  std::size_t message_bytes = 1024;  // as delivered; at least 16
  double messages_per_second = 10;   // per channel
  std::chrono::milliseconds duration{5000};
  // Messages still undelivered or unacknowledged this long after the last
  // send count as lost.
  std::chrono::milliseconds drain{2000};
  // Called once every channel is set up, just before the first send, so
  // that figures taken there leave the setup out.
  std::function<void()> on_ready;
};

struct LatencyReport {
  std::size_t sent = 0;
  std::size_t delivered = 0;     // reached the far end: the echo, or the viewer
  std::size_t acknowledged = 0;  // answered back to the sender
  // From the send to the delivery.
  double p50_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
  double seconds = 0;
};

// Opens the channels, then sends on each at the given rate, with the
// channels' phases spread evenly over one period.
Result<LatencyReport> MeasureLatency(const LatencyOptions& options);

struct ThroughputOptions {
  Target target;
  std::size_t message_bytes = 1 << 20;  // as delivered; at least 16
  // Messages sent and not yet acknowledged, at most.
  int window = 4;
  std::chrono::milliseconds duration{5000};
  std::function<void()> on_ready;  // as for LatencyOptions
};

struct ThroughputReport {
  std::size_t bytes = 0;  // delivered payload, one direction
  double seconds = 0;
  double MegabytesPerSecond() const { return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0; }
};

// One channel sending as fast as acknowledgements come back.
Result<ThroughputReport> MeasureThroughput(const ThroughputOptions& options);

struct Meter;

// Channels set up (for a relay pair: registered and joined) and then held
// open and idle until destroyed.
class IdleChannels {
 public:
  static Result<std::unique_ptr<IdleChannels>> Open(const Target& target, int channels);
  ~IdleChannels();
  // Connections held: one per echo channel, two per relay pair.
  std::size_t connections() const { return connections_.size(); }

 private:
  std::shared_ptr<Meter> meter_;
  std::vector<std::shared_ptr<net::EventConnection>> connections_;
};

}  // namespace qv::bench
