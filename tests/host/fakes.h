#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peertransport/peer.h"
#include "host/relay_host.h"
#include "support/fake_peer.h"

namespace qv::host::test {

using qv::test::FakePeer;
using qv::test::Journal;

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

}  // namespace qv::host::test
