// The direct route against the relay route, on loopback, in one run, with
// the same frames and the same pacing by acknowledgements:
//  - direct: two WebRTC peers of this process; the host sends each frame
//    chunked on the media channel, the viewer acknowledges it on the control
//    channel;
//  - relay: the qvrelay program between a host and a viewer connection (the
//    load client's relay pair), frames wrapped for the session, "frame-ack"
//    texts back through the service.
// Figures: MB/s and frames per second of one stream of 256 KB frames with 4
// unacknowledged at most (goal: direct at least 0.8 of the relay), and the
// latency of 20 KB frames at 30 a second from the send to the delivery
// (goal: direct p50 at most 1.2 times the relay's). Both ends of each route
// are in this process, so one clock times a frame. Capture and encoding are
// the same whichever route carries the frame and are left out.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "load_client.h"
#include "median_reporter.h"
#include "peertransport/webrtc_peer.h"
#include "server_child.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qv::bench::Path;

constexpr size_t kThroughputBytes = 256 * 1024;
constexpr int kWindow = 4;
constexpr auto kThroughputDuration = 4s;
constexpr size_t kLatencyBytes = 20 * 1024;
constexpr double kLatencyRate = 30;
constexpr auto kLatencyDuration = 4s;
constexpr double kThroughputGoal = 0.8;  // direct over relay, at least
constexpr double kLatencyGoal = 1.2;     // direct over relay, at most

std::unique_ptr<qv::bench::ServerChild> g_relay;

int64_t Nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A connected pair of peers: frames from the host (answering side) to the
// viewer (offering side), each acknowledged back on the control channel.
// A frame carries its sequence at bytes 4-7 and its send time at 8-15.
class DirectPair {
 public:
  static std::unique_ptr<DirectPair> Connect() {
    auto p = std::unique_ptr<DirectPair>(new DirectPair);
    qv::peertransport::Options v, h;
    v.allow_loopback = h.allow_loopback = true;
    v.on_frame = [pp = p.get()](std::vector<uint8_t> f) { pp->Delivered(f); };
    v.on_ready = [pp = p.get()] { pp->Note([&] { ++pp->ready_; }); };
    h.on_ready = [pp = p.get()] { pp->Note([&] { ++pp->ready_; }); };
    h.on_control = [pp = p.get()](std::string) { pp->Note([&] { --pp->in_flight_; }); };
    auto viewer = qv::peertransport::NewPeer(true, std::move(v));
    auto host = qv::peertransport::NewPeer(false, std::move(h));
    if (!viewer || !host) return nullptr;
    p->viewer_ = *viewer;
    p->host_ = *host;
    auto [ctx, cancel] = qv::Context::WithTimeout(qv::Context::Background(), 10s);
    auto offer = p->viewer_->Offer(ctx);
    if (!offer) return nullptr;
    auto answer = p->host_->Answer(ctx, *offer);
    if (!answer || !p->viewer_->AcceptAnswer(*answer)) return nullptr;
    std::unique_lock lock(p->mu_);
    if (!p->cv_.wait_for(lock, 10s, [&] { return p->ready_ == 2; })) return nullptr;
    return p;
  }
  ~DirectPair() {
    if (viewer_) viewer_->Close();
    if (host_) host_->Close();
  }

  // Sends when fewer than `window` frames are unacknowledged; false on a
  // send failure or when no acknowledgement came for 5 s.
  bool Send(std::vector<uint8_t>& frame, uint32_t seq, int window) {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, 5s, [&] { return in_flight_ < window; })) return false;
      ++in_flight_;
    }
    for (int i = 0; i < 4; ++i) frame[4 + i] = uint8_t(seq >> (24 - 8 * i));
    const int64_t now = Nanos(Clock::now());
    std::memcpy(frame.data() + 8, &now, sizeof now);
    return bool(host_->SendFrame(frame));
  }
  // Waits (bounded) for every frame sent to be acknowledged.
  bool Drain() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return in_flight_ == 0; });
  }
  void Reset() {
    std::lock_guard lock(mu_);
    bytes_ = 0;
    latencies_ms_.clear();
  }
  size_t bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  std::vector<double> latencies_ms() {
    std::lock_guard lock(mu_);
    return latencies_ms_;
  }

 private:
  DirectPair() = default;
  void Note(const std::function<void()>& change) {
    {
      std::lock_guard lock(mu_);
      change();
    }
    cv_.notify_all();
  }
  void Delivered(const std::vector<uint8_t>& f) {
    int64_t sent = 0;
    std::memcpy(&sent, f.data() + 8, sizeof sent);
    const double ms = double(Nanos(Clock::now()) - sent) / 1e6;
    Note([&] {
      bytes_ += f.size();
      latencies_ms_.push_back(ms);
    });
    (void)viewer_->SendControl(std::span<const uint8_t>(f.data() + 4, 4));
  }

  std::shared_ptr<qv::peertransport::Peer> viewer_, host_;
  std::mutex mu_;
  std::condition_variable cv_;
  int ready_ = 0, in_flight_ = 0;
  size_t bytes_ = 0;
  std::vector<double> latencies_ms_;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

qv::bench::Target Relay() { return {.path = Path::kRelayPair, .url = "ws://" + g_relay->address()}; }

void BM_DirectThroughput(benchmark::State& state) {
  auto pair = DirectPair::Connect();
  if (!pair) return state.SkipWithError("the peers did not connect");
  std::vector<uint8_t> frame(kThroughputBytes, 0x5A);
  double mbps = 0, fps = 0;
  uint32_t seq = 0;
  for (auto _ : state) {
    pair->Reset();
    const auto start = Clock::now();
    while (Clock::now() - start < kThroughputDuration) {
      if (!pair->Send(frame, ++seq, kWindow)) return state.SkipWithError("a frame was not sent or acknowledged");
    }
    if (!pair->Drain()) return state.SkipWithError("frames were not acknowledged");
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    mbps = double(pair->bytes()) / 1e6 / s;
    fps = double(pair->bytes()) / double(kThroughputBytes) / s;
    state.SetIterationTime(s);
  }
  state.counters["MB_per_s"] = mbps;
  state.counters["fps"] = fps;
}

void BM_RelayThroughput(benchmark::State& state) {
  double mbps = 0;
  for (auto _ : state) {
    auto r = qv::bench::MeasureThroughput(
        {.target = Relay(), .message_bytes = kThroughputBytes, .window = kWindow, .duration = kThroughputDuration});
    if (!r) return state.SkipWithError(r.error().message().c_str());
    mbps = r->MegabytesPerSecond();
    state.SetIterationTime(r->seconds);
  }
  state.counters["MB_per_s"] = mbps;
  state.counters["fps"] = mbps * 1e6 / double(kThroughputBytes);
}

void BM_DirectLatency(benchmark::State& state) {
  auto pair = DirectPair::Connect();
  if (!pair) return state.SkipWithError("the peers did not connect");
  std::vector<uint8_t> frame(kLatencyBytes, 0x33);
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / kLatencyRate));
  uint32_t seq = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    pair->Reset();
    const auto start = Clock::now();
    for (auto next = start; next - start < kLatencyDuration; next += period) {
      std::this_thread::sleep_until(next);
      if (!pair->Send(frame, ++seq, kWindow)) return state.SkipWithError("a frame was not sent or acknowledged");
    }
    if (!pair->Drain()) return state.SkipWithError("frames were not acknowledged");
    ms = pair->latencies_ms();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["p50_ms"] = Percentile(ms, 0.5);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
}

void BM_RelayLatency(benchmark::State& state) {
  double p50 = 0, p99 = 0;
  for (auto _ : state) {
    auto r = qv::bench::MeasureLatency({.target = Relay(),
                                        .channels = 1,
                                        .message_bytes = kLatencyBytes,
                                        .messages_per_second = kLatencyRate,
                                        .duration = kLatencyDuration});
    if (!r) return state.SkipWithError(r.error().message().c_str());
    p50 = r->p50_ms;
    p99 = r->p99_ms;
    state.SetIterationTime(r->seconds);
  }
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = p99;
}

// Figures on two shared cores swing from run to run: medians of three.
void MedianOfThree(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseManualTime();
}

BENCHMARK(BM_RelayThroughput)->Apply(MedianOfThree);
BENCHMARK(BM_DirectThroughput)->Apply(MedianOfThree);
BENCHMARK(BM_RelayLatency)->Apply(MedianOfThree);
BENCHMARK(BM_DirectLatency)->Apply(MedianOfThree);

}  // namespace

int main(int argc, char** argv) {
  qv::test::TempDir scratch;
  auto relay = qv::bench::SpawnRelay(QV_RELAY_EXE, scratch.path());
  if (!relay) {
    std::fprintf(stderr, "qvrelay: %s\n", relay.error().message().c_str());
    return 1;
  }
  g_relay = std::move(*relay);
  qv::bench::MedianReporter reporter;
  if (!qv::bench::RunBenchmarks(&argc, argv, reporter)) return 1;
  std::printf("\ndirect route (WebRTC peers) over relay route (qvrelay), host to viewer on loopback\n");
  qv::bench::PrintRatio(reporter, "DirectThroughput", "RelayThroughput", "MB_per_s",
                        qv::bench::Goal::AtLeast(kThroughputGoal));
  qv::bench::PrintRatio(reporter, "DirectThroughput", "RelayThroughput", "fps");
  qv::bench::PrintRatio(reporter, "DirectLatency", "RelayLatency", "p50_ms", qv::bench::Goal::AtMost(kLatencyGoal));
  qv::bench::PrintRatio(reporter, "DirectLatency", "RelayLatency", "p99_ms");
  benchmark::Shutdown();
  g_relay.reset();
  return 0;
}
