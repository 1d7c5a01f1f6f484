#include "load_client.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace qv::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Sequence number and send time, ahead of the filler.
constexpr std::size_t kStampBytes = 16;

std::shared_ptr<const std::string> Stamped(uint64_t seq, std::size_t size) {
  std::string message(std::max(size, kStampBytes), 'L');
  const int64_t now = Clock::now().time_since_epoch().count();
  std::memcpy(message.data(), &seq, sizeof seq);
  std::memcpy(message.data() + sizeof seq, &now, sizeof now);
  return std::make_shared<const std::string>(std::move(message));
}

std::optional<Clock::time_point> SentAt(const std::string& message) {
  if (message.size() < kStampBytes) return std::nullopt;
  int64_t ticks = 0;
  std::memcpy(&ticks, message.data() + sizeof(uint64_t), sizeof ticks);
  return Clock::time_point(Clock::duration(ticks));
}

// What every connection of one measurement reports into.
struct Meter {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<double> latencies_ms;
  std::size_t answered = 0;
  std::size_t answered_bytes = 0;
  int closed = 0;
  std::optional<std::string> failure;  // a connection that ended before we closed it
  bool closing = false;

  void Answer(const net::Message& m) {
    if (m.kind != net::MessageKind::kBinary) return;
    const auto sent = SentAt(m.data);
    const auto now = Clock::now();
    {
      std::lock_guard lock(mu);
      ++answered;
      answered_bytes += m.data.size();
      if (sent) latencies_ms.push_back(std::chrono::duration<double, std::milli>(now - *sent).count());
    }
    cv.notify_all();
  }

  void Closed(const Error& e) {
    {
      std::lock_guard lock(mu);
      ++closed;
      if (!closing && !failure) failure = e.message();
    }
    cv.notify_all();
  }
};

using Connections = std::vector<std::shared_ptr<net::EventConnection>>;

Result<Connections> OpenAll(const std::string& url, int count, const net::DialOptions& dial,
                            const std::function<std::string(int)>& greeting, const std::shared_ptr<Meter>& meter) {
  Connections out;
  for (int i = 0; i < count; ++i) {
    auto conn = net::DialEvents(Context::Background(), url, dial);
    if (!conn) return Fail(Error::Wrapf(conn.error(), "connection {}", i));
    (*conn)->Start({
        .on_message = [meter](net::Message m) { meter->Answer(m); },
        .on_close = [meter](const Error& e) { meter->Closed(e); },
    });
    if (greeting) (*conn)->SendText(greeting(i));
    out.push_back(std::move(*conn));
  }
  return out;
}

// Closes every connection and waits (bounded) for their close handlers.
void CloseAll(Connections& connections, Meter& meter) {
  {
    std::lock_guard lock(meter.mu);
    meter.closing = true;
  }
  for (auto& c : connections) c->Close();
  std::unique_lock lock(meter.mu);
  meter.cv.wait_for(lock, std::chrono::seconds(10),
                    [&] { return meter.closed >= static_cast<int>(connections.size()); });
}

double Percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[i];
}

}  // namespace

Result<LatencyReport> MeasureLatency(const LatencyOptions& options) {
  if (options.connections <= 0 || options.messages_per_second <= 0) return Fail("latency: nothing to measure");
  auto meter = std::make_shared<Meter>();
  auto connections = OpenAll(options.url, options.connections, options.dial, options.greeting, meter);
  if (!connections) return Fail(Error::Wrap("latency", connections.error()));

  // Sends go round the connections in turn, each connection once a period,
  // so their phases are spread evenly.
  const auto step = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / options.messages_per_second / options.connections));
  const auto start = Clock::now() + std::chrono::milliseconds(20);
  const auto end = start + options.duration;
  std::size_t sent = 0;
  for (uint64_t k = 0;; ++k) {
    const auto at = start + step * static_cast<int64_t>(k);
    if (at >= end) break;
    std::this_thread::sleep_until(at);
    if ((*connections)[k % connections->size()]->SendBinary(Stamped(k, options.message_bytes))) ++sent;
  }
  {
    std::unique_lock lock(meter->mu);
    meter->cv.wait_for(lock, options.drain, [&] { return meter->answered >= sent || meter->failure; });
  }
  CloseAll(*connections, *meter);

  std::lock_guard lock(meter->mu);
  if (meter->failure) return Fail(Error::Format("latency: a connection ended: {}", *meter->failure));
  LatencyReport report;
  report.sent = sent;
  report.answered = meter->answered;
  report.seconds = std::chrono::duration<double>(options.duration).count();
  std::sort(meter->latencies_ms.begin(), meter->latencies_ms.end());
  report.p50_ms = Percentile(meter->latencies_ms, 0.50);
  report.p99_ms = Percentile(meter->latencies_ms, 0.99);
  report.max_ms = meter->latencies_ms.empty() ? 0 : meter->latencies_ms.back();
  return report;
}

Result<ThroughputReport> MeasureThroughput(const ThroughputOptions& options) {
  if (options.window <= 0) return Fail("throughput: window must be positive");
  auto meter = std::make_shared<Meter>();
  auto connections = OpenAll(options.url, 1, options.dial, options.greeting, meter);
  if (!connections) return Fail(Error::Wrap("throughput", connections.error()));
  auto& conn = connections->front();
  // One buffer, shared by every send: the client copies nothing per message.
  const auto payload = Stamped(0, options.message_bytes);

  const auto start = Clock::now();
  const auto end = start + options.duration;
  std::size_t sent = 0;
  {
    std::unique_lock lock(meter->mu);
    while (Clock::now() < end && !meter->failure) {
      while (sent - meter->answered < static_cast<std::size_t>(options.window)) {
        lock.unlock();
        const bool queued = conn->SendBinary(payload);
        lock.lock();
        if (!queued) break;
        ++sent;
      }
      meter->cv.wait_until(lock, end, [&] {
        return sent - meter->answered < static_cast<std::size_t>(options.window) || meter->failure;
      });
    }
  }
  const auto stop = Clock::now();
  CloseAll(*connections, *meter);

  std::lock_guard lock(meter->mu);
  if (meter->failure) return Fail(Error::Format("throughput: the connection ended: {}", *meter->failure));
  ThroughputReport report;
  report.bytes = meter->answered_bytes;
  report.seconds = std::chrono::duration<double>(stop - start).count();
  return report;
}

Result<std::unique_ptr<IdleConnections>> IdleConnections::Open(const std::string& url, int count,
                                                               const net::DialOptions& dial) {
  auto idle = std::unique_ptr<IdleConnections>(new IdleConnections);
  for (int i = 0; i < count; ++i) {
    auto conn = net::DialEvents(Context::Background(), url, dial);
    if (!conn) return Fail(Error::Wrapf(conn.error(), "idle connection {}", i));
    (*conn)->Start({});
    idle->connections_.push_back(std::move(*conn));
  }
  return idle;
}

IdleConnections::~IdleConnections() {
  for (auto& c : connections_) c->Close();
}

}  // namespace qv::bench
