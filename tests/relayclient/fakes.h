#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peertransport/peer.h"
#include "relayclient/client.h"

namespace qv::relayclient::test {

// An ordered record of what the code under test did, shared by the fakes.
class Journal {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  // Returns the entries so far and starts afresh.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(entries_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

// Time moves only when the code waits: a signal that does not come within
// `real_wait` has taken the whole limit, and a sleep is over as soon as it
// begins.
class FakeClock : public Clock {
 public:
  time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  bool Wait(const OneShot& signal, const Context& ctx, duration timeout) override {
    auto [limited, cancel] = Context::WithTimeout(ctx, real_wait);
    bool fired = signal.Wait(limited);
    cancel();
    if (fired) return true;
    if (ctx.Done()) return false;
    Advance(timeout);
    return false;
  }
  bool Sleep(const Context& ctx, duration d) override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
    }
    if (on_sleep) on_sleep();
    if (ctx.Done()) return false;
    Advance(d);
    return !ctx.Done();
  }
  std::vector<duration> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

  // How long a Wait waits in real time for its signal before it counts as
  // timed out: nothing for code driven on the test's thread, a while for a
  // real stream loop on another thread.
  duration real_wait{0};
  // Runs at the start of each sleep, on the sleeping thread.
  std::function<void()> on_sleep;

 private:
  std::mutex mu_;
  time_point now_ = time_point{} + std::chrono::hours(1);
  std::vector<duration> sleeps_;
};

// A peer whose channels open when the test says so; it records what is
// sent over it in the journal as "peer<n> ...".
class FakePeer : public peertransport::Peer {
 public:
  FakePeer(int n, peertransport::Options opt, Journal& journal) : n_(n), opt_(std::move(opt)), journal_(journal) {}

  Result<relay::SessionDescription> Offer(const Context&) override { return Fail("fake peer does not offer"); }
  Result<void> AcceptAnswer(const relay::SessionDescription&) override { return Fail("fake peer does not offer"); }
  Result<relay::SessionDescription> Answer(const Context&, const relay::SessionDescription& offer) override {
    if (answer_error) return Fail(*answer_error);
    return relay::SessionDescription{relay::SdpType::kAnswer, "answer to " + offer.sdp};
  }
  bool IsOpen() override { return open; }
  Result<void> SendControl(std::span<const uint8_t> message) override {
    if (control_fails) return Fail("control channel is not open");
    journal_.Add(Name() + " control " + std::string(message.begin(), message.end()));
    return {};
  }
  Result<void> SendFrame(std::span<const uint8_t> frame) override {
    if (frame_fails) return Fail("peer media send buffer stalled");
    journal_.Add(Name() + " frame " + std::to_string(frame.size()));
    return {};
  }
  void Close() override {
    if (!closed.exchange(true)) journal_.Add(Name() + " close");
  }

  std::string Name() const { return "peer" + std::to_string(n_); }
  const peertransport::Options& options() const { return opt_; }

  std::atomic<bool> open = false;
  std::atomic<bool> closed = false;
  std::optional<std::string> answer_error;
  bool control_fails = false;
  bool frame_fails = false;

 private:
  int n_;
  peertransport::Options opt_;
  Journal& journal_;
};

}  // namespace qv::relayclient::test
