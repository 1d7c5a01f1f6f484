/*
 * Opens channels to a WebSocket server, either echo connections or relay host and viewer pairs,
 * and sends binary messages stamped with a sequence number and send time. Each connection's
 * handlers report deliveries, acknowledgements and closes into a shared Meter under its mutex, and
 * the measuring thread blocks on the Meter's condition variable. OpenChannels sets the channels up
 * and then zeroes the counters. A measurement then sends on each Channel's sender, ahead of its
 * prefix, and finishes with CloseAll, which must set `closing` before closing so that those closes
 * are not taken as failures.
 */
#include "load_client.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "base/context.h"
#include "protocol/frame.h"
#include "protocol/relay_messages.h"

namespace qv::bench {

using Clock = std::chrono::steady_clock;

// What every connection of one measurement reports into.
struct Meter {
  // The measuring thread and the connection handlers touch the fields below only while holding
  // this lock.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<double> latencies_ms;
  std::size_t delivered = 0;
  std::size_t delivered_bytes = 0;
  std::size_t acknowledged = 0;
  int closed = 0;
  std::optional<std::string> failure;  // a connection that ended before we closed it
  // Set by CloseAll; closes that come after it are expected and are not recorded as failures.
  bool closing = false;

  // A measured message reached the far end; returns its sequence number.
  uint64_t Deliver(const std::string& message);
  // Runs `change` under the lock and wakes the waiters.
  template <typename Change>
  void Update(Change change) {
    {
      std::lock_guard lock(mu);
      change();
    }
    // Notifies after the lock is released, so a woken waiter can take it at once.
    cv.notify_all();
  }
  void Acknowledge() {
    Update([this] { ++acknowledged; });
  }
  void Fail(std::string why) {
    Update([&] {
      // Only the first failure is kept; later ones are dropped.
      if (!failure) failure = std::move(why);
    });
  }
  void Closed(const Error& e) {
    Update([&] {
      // Every close is counted, expected or not, because CloseAll waits on this count.
      ++closed;
      if (!closing && !failure) failure = e.message();
    });
  }
  std::string Failure() {
    std::lock_guard lock(mu);
    // With no failure recorded, the waiter gave up because its limit passed.
    return failure.value_or("timed out");
  }
  // Waits until `done` holds or a connection failed; false on failure or
  // when `limit` passed first.
  template <typename Done>
  bool WaitFor(std::chrono::milliseconds limit, Done done) {
    std::unique_lock lock(mu);
    // wait_for yields the predicate's value at timeout, so `done` reached in time gives true; `&&
    // !failure` turns it false whenever a failure woke it, even if `done` also holds.
    return cv.wait_for(lock, limit, [&] { return done() || failure.has_value(); }) && !failure;
  }
};

namespace {

// Sequence number and send time, ahead of the filler.
constexpr std::size_t kStampBytes = 16;
// Setting up every channel of a measurement, at most.
constexpr auto kSetupLimit = std::chrono::seconds(60);
// Given at registration and again at join, so each viewer can join its host.
constexpr const char* kPairPassword = "load-client";

// `prefix` (the relay wrapper), then the stamp, then filler up to `size`.
std::shared_ptr<const std::string> Stamped(uint64_t seq, std::size_t size, const std::string& prefix) {
  // Sizes under 16 are raised so the stamp fits: size 10 with an 8-byte prefix gives 8 + 16 = 24
  // bytes.
  std::string message(prefix.size() + std::max(size, kStampBytes), 'L');
  // A raw steady-clock tick count, which Deliver turns back into a time point; it is meaningful
  // because this same process reads it back.
  const int64_t now = Clock::now().time_since_epoch().count();
  std::memcpy(message.data(), prefix.data(), prefix.size());
  // Sequence number and ticks, 8 bytes each and in native byte order, fill kStampBytes.
  std::memcpy(message.data() + prefix.size(), &seq, sizeof seq);
  std::memcpy(message.data() + prefix.size() + sizeof seq, &now, sizeof now);
  // Shared and const, so one buffer can be handed to any number of sends.
  return std::make_shared<const std::string>(std::move(message));
}

using Connections = std::vector<std::shared_ptr<net::EventConnection>>;

// Where one channel's messages go in, and what goes ahead of each.
struct Channel {
  std::shared_ptr<net::EventConnection> sender;
  std::string prefix;
};

struct Opened {
  std::vector<Channel> channels;
  Connections connections;  // every connection once
};

// Channel `channel` of `target` from its source address; `path` follows the
// target's URL.
Result<std::shared_ptr<net::EventConnection>> Dial(const Target& target, int channel, std::string_view path,
                                                   net::EventConnection::Handlers handlers) {
  net::DialOptions dial = target.dial;
  // Channel i connects from sources[i % n]: with 3 sources, channel 4 uses sources[1]. A pair's
  // host and viewer pass the same i, so they share an address.
  if (!target.sources.empty()) dial.source_address = target.sources[channel % target.sources.size()];
  auto conn = net::DialEvents(Context::Background(), target.url + std::string(path), dial);
  if (!conn) return Fail(conn.error());
  (*conn)->Start(std::move(handlers));
  return *conn;
}

Result<Opened> OpenEchoes(const Target& target, int count, const std::shared_ptr<Meter>& meter) {
  Opened out;
  for (int i = 0; i < count; ++i) {
    auto conn = Dial(target, i, "",
                     {
                         .on_message =
                             [meter](net::Message m) {
                               // Only binary messages are measured; text is ignored.
                               if (m.kind != net::MessageKind::kBinary) return;
                               meter->Deliver(m.data);
                               // The echo's return is both the delivery and the acknowledgement.
                               meter->Acknowledge();
                             },
                         .on_close = [meter](const Error& e) { meter->Closed(e); },
                     });
    if (!conn) return Fail(Error::Wrapf(conn.error(), "connection {}", i));
    // Echo messages go out bare, with an empty prefix.
    out.channels.push_back({*conn, ""});
    out.connections.push_back(*conn);
  }
  return out;
}

// One pair's progress through registration and join, under the meter's lock.
struct Pair {
  std::string device_id;
  std::string lease;  // the session ID the host wraps frames with
};

Result<Opened> OpenRelayPairs(const Target& target, int count, const std::shared_ptr<Meter>& meter) {
  Opened out;
  std::vector<std::shared_ptr<Pair>> pairs;
  // Every host registers first, then every viewer joins its host, so the
  // service's registrations run while the next hosts dial.
  for (int i = 0; i < count; ++i) {
    auto pair = std::make_shared<Pair>();
    auto host = Dial(target, i, protocol::kAgentPath,
                     {
                         .on_message =
                             [meter, pair](net::Message m) {
                               if (m.kind != net::MessageKind::kText) return;
                               // Only this handler writes the pair, one message
                               // at a time, so it reads it unlocked.
                               if (pair->device_id.empty()) {
                                 auto reply = protocol::DecodeRegistrationReply(m.data);
                                 if (!reply) return meter->Fail(reply.error().message());
                                 // Written under the lock because WaitFor reads it from the
                                 // measuring thread.
                                 return meter->Update([&] { pair->device_id = reply->device_id; });
                               }
                               auto envelope = protocol::DecodeEnvelope(m.data);
                               if (!envelope) return;
                               // The viewer's frame-ack, forwarded by the service, counts as this
                               // pair's acknowledgement.
                               if (std::holds_alternative<protocol::FrameAck>(*envelope)) return meter->Acknowledge();
                               if (auto* join = std::get_if<protocol::ViewerJoin>(&*envelope)) {
                                 meter->Update([&] { pair->lease = join->session_id; });
                               }
                             },
                         .on_close = [meter](const Error& e) { meter->Closed(e); },
                     });
    if (!host) return Fail(Error::Wrapf(host.error(), "host {}", i));
    out.connections.push_back(*host);
    (*host)->SendText(protocol::Encode(protocol::Registration{.password = kPairPassword, .name = "load", .p2p = false}));
    // channels[i] is host i; the lease loop below relies on this order.
    out.channels.push_back({*host, ""});
    pairs.push_back(std::move(pair));
  }
  // Fails if any host lacks a device ID after kSetupLimit, or if a connection failed first.
  if (!meter->WaitFor(kSetupLimit, [&] {
        return std::all_of(pairs.begin(), pairs.end(), [](const auto& p) { return !p->device_id.empty(); });
      })) {
    return Fail("hosts not registered: " + meter->Failure());
  }

  for (int i = 0; i < count; ++i) {
    // The viewer's handler needs its own connection for the acknowledgement.
    auto self = std::make_shared<std::weak_ptr<net::EventConnection>>();
    auto viewer = Dial(target, i, protocol::kViewerPath,
                       {
                           .on_message =
                               [meter, self](net::Message m) {
                                 if (m.kind != net::MessageKind::kBinary) return;
                                 // The sequence number is cut to 32 bits for FrameAck.
                                 const auto seq = static_cast<uint32_t>(meter->Deliver(m.data));
                                 if (auto v = self->lock()) v->SendText(protocol::Encode(protocol::FrameAck{seq}));
                               },
                           .on_close = [meter](const Error& e) { meter->Closed(e); },
                       });
    if (!viewer) return Fail(Error::Wrapf(viewer.error(), "viewer {}", i));
    *self = *viewer;
    out.connections.push_back(*viewer);
    std::string device_id;
    {
      // Locked because the host's handler wrote device_id under the meter's lock.
      std::lock_guard lock(meter->mu);
      device_id = pairs[i]->device_id;
    }
    (*viewer)->SendText(protocol::Encode(protocol::Join{.device_id = device_id, .password = kPairPassword, .p2p = false}));
  }
  if (!meter->WaitFor(kSetupLimit, [&] {
        return std::all_of(pairs.begin(), pairs.end(), [](const auto& p) { return !p->lease.empty(); });
      })) {
    return Fail("viewers not joined: " + meter->Failure());
  }

  std::lock_guard lock(meter->mu);
  for (int i = 0; i < count; ++i) {
    Bytes wrapper;
    // Wrapping an empty payload leaves only what goes ahead of each frame; it becomes the
    // channel's prefix, so Stamped builds wrapped frames.
    if (auto r = protocol::WrapFrame(pairs[i]->lease, {}, wrapper); !r) return Fail(r.error());
    out.channels[i].prefix.assign(wrapper.begin(), wrapper.end());
  }
  return out;
}

Result<Opened> OpenChannels(const Target& target, int count, const std::shared_ptr<Meter>& meter) {
  // Any path other than kEcho is treated as relay pairs.
  auto opened = target.path == Path::kEcho ? OpenEchoes(target, count, meter) : OpenRelayPairs(target, count, meter);
  if (!opened) return opened;
  // Whatever setup counted is not part of the measurement.
  std::lock_guard lock(meter->mu);
  // `failure` is kept, so a connection that ended during setup still fails the measurement.
  meter->delivered = meter->delivered_bytes = meter->acknowledged = 0;
  meter->latencies_ms.clear();
  return opened;
}

// Closes every connection and waits (bounded) for their close handlers.
void CloseAll(Connections& connections, Meter& meter) {
  {
    std::lock_guard lock(meter.mu);
    // Must precede Close, or the close handlers would record the closes as failures.
    meter.closing = true;
  }
  for (auto& c : connections) c->Close();
  std::unique_lock lock(meter.mu);
  // Gives up after 10 seconds even if some connections have not reported their close.
  meter.cv.wait_for(lock, std::chrono::seconds(10),
                    [&] { return meter.closed >= static_cast<int>(connections.size()); });
}

double Percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Takes the lower index: p = 0.99 with 1000 sorted samples gives floor(0.99 × 999) = 989.
  const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[i];
}

}  // namespace

uint64_t Meter::Deliver(const std::string& message) {
  const auto now = Clock::now();
  uint64_t seq = 0;
  std::optional<double> latency;
  // A message shorter than the stamp still counts as delivered, but with sequence 0 and no
  // latency.
  if (message.size() >= kStampBytes) {
    int64_t ticks = 0;
    // The stamp is at offset 0 in both paths: the echo returns an unprefixed message, and the
    // viewer receives the frame bare.
    std::memcpy(&seq, message.data(), sizeof seq);
    std::memcpy(&ticks, message.data() + sizeof seq, sizeof ticks);
    latency = std::chrono::duration<double, std::milli>(now - Clock::time_point(Clock::duration(ticks))).count();
  }
  Update([&] {
    ++delivered;
    delivered_bytes += message.size();
    if (latency) latencies_ms.push_back(*latency);
  });
  return seq;
}

std::vector<std::string> LoopbackAddresses(int second, int count) {
  std::vector<std::string> out;
  // Numbering starts at 1: with second 1, i = 300 gives 127.1.1.44.
  for (int i = 1; i <= count; ++i) out.push_back(fmt::format("127.{}.{}.{}", second, i / 256, i % 256));
  return out;
}

Result<LatencyReport> MeasureLatency(const LatencyOptions& options) {
  // Also keeps the division in `step` away from zero.
  if (options.channels <= 0 || options.messages_per_second <= 0) return Fail("latency: nothing to measure");
  auto meter = std::make_shared<Meter>();
  auto opened = OpenChannels(options.target, options.channels, meter);
  if (!opened) return Fail(Error::Wrap("latency", opened.error()));
  auto& channels = opened->channels;
  if (options.on_ready) options.on_ready();

  // Sends go round the channels in turn, each channel once a period, so
  // their phases are spread evenly.
  const auto step = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / options.messages_per_second / options.channels));
  const auto start = Clock::now() + std::chrono::milliseconds(20);
  const auto end = start + options.duration;
  std::size_t sent = 0;
  // Each send time comes from `start`, so a late send does not push back later ones; sleep_until
  // returns at once when behind.
  for (uint64_t k = 0;; ++k) {
    const auto at = start + step * static_cast<int64_t>(k);
    if (at >= end) break;
    std::this_thread::sleep_until(at);
    const Channel& c = channels[k % channels.size()];
    // Only sends the connection accepted are counted, so the losses reported are measured against
    // these.
    if (c.sender->SendBinary(Stamped(k, options.message_bytes, c.prefix))) ++sent;
  }
  // The result is not checked; whatever was still missing when the wait ended shows up as the
  // report's shortfalls.
  meter->WaitFor(options.drain, [&] { return meter->delivered >= sent && meter->acknowledged >= sent; });
  CloseAll(opened->connections, *meter);

  std::lock_guard lock(meter->mu);
  // Any failure during the run becomes an error instead of a report.
  if (meter->failure) return Fail(Error::Format("latency: a connection ended: {}", *meter->failure));
  LatencyReport report;
  report.sent = sent;
  report.delivered = meter->delivered;
  report.acknowledged = meter->acknowledged;
  // The nominal duration, not the elapsed time.
  report.seconds = std::chrono::duration<double>(options.duration).count();
  std::sort(meter->latencies_ms.begin(), meter->latencies_ms.end());
  report.p50_ms = Percentile(meter->latencies_ms, 0.50);
  report.p99_ms = Percentile(meter->latencies_ms, 0.99);
  // The last sorted value is the maximum.
  report.max_ms = meter->latencies_ms.empty() ? 0 : meter->latencies_ms.back();
  return report;
}

Result<ThroughputReport> MeasureThroughput(const ThroughputOptions& options) {
  // A window of 0 or less would never let a message out.
  if (options.window <= 0) return Fail("throughput: window must be positive");
  auto meter = std::make_shared<Meter>();
  auto opened = OpenChannels(options.target, 1, meter);
  if (!opened) return Fail(Error::Wrap("throughput", opened.error()));
  const Channel& channel = opened->channels.front();
  // One buffer, shared by every send: the client copies nothing per message.
  const auto payload = Stamped(0, options.message_bytes, channel.prefix);
  const auto window = static_cast<std::size_t>(options.window);
  if (options.on_ready) options.on_ready();

  const auto start = Clock::now();
  const auto end = start + options.duration;
  std::size_t sent = 0;
  {
    std::unique_lock lock(meter->mu);
    while (Clock::now() < end && !meter->failure) {
      // Sends until `window` messages are outstanding: with 4, up to four unacknowledged.
      while (sent - meter->acknowledged < window) {
        // Unlocked during the send, so handlers can update the meter meanwhile.
        lock.unlock();
        const bool queued = channel.sender->SendBinary(payload);
        lock.lock();
        // A refused send ends the burst, and the loop then waits.
        if (!queued) break;
        ++sent;
      }
      // Wakes on an acknowledgement that opens the window, on a failure, or at `end`.
      meter->cv.wait_until(lock, end, [&] { return sent - meter->acknowledged < window || meter->failure; });
    }
  }
  const auto stop = Clock::now();
  CloseAll(opened->connections, *meter);

  std::lock_guard lock(meter->mu);
  if (meter->failure) return Fail(Error::Format("throughput: the connection ended: {}", *meter->failure));
  ThroughputReport report;
  report.bytes = meter->delivered_bytes;
  report.seconds = std::chrono::duration<double>(stop - start).count();
  return report;
}

Result<std::unique_ptr<IdleChannels>> IdleChannels::Open(const Target& target, int channels) {
  auto idle = std::unique_ptr<IdleChannels>(new IdleChannels);
  idle->meter_ = std::make_shared<Meter>();
  auto opened = OpenChannels(target, channels, idle->meter_);
  if (!opened) return Fail(Error::Wrap("idle channels", opened.error()));
  // The meter is kept alive for the destructor and shared with the handlers.
  idle->connections_ = std::move(opened->connections);
  return idle;
}

IdleChannels::~IdleChannels() {
  // If Open failed after creating the meter, connections_ is empty and CloseAll returns at once.
  if (meter_) CloseAll(connections_, *meter_);
}

}  // namespace qv::bench
