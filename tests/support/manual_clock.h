#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "base/clock.h"

namespace qv::test {

// Time that moves only when the test moves it. Advance() runs the At()
// callbacks (context deadlines among them) that come due, in time order, and
// wakes every timed wait; a callback set for a time already passed runs at
// the next Advance() (in jump mode: the next wait), never inside At(). In jump mode time also moves by itself whenever
// code waits and what it waits for is not ready: straight to the next At()
// or to the end of the wait, so a loop runs through hours of its schedule at
// once and the test reads the times it acted at. `grace` first gives other
// threads that long, in real time, to make such a wait ready.
// Thread-safe.
class ManualClock final : public Clock {
 public:
  enum class Mode { kManual, kJump };
  explicit ManualClock(Mode mode = Mode::kManual) : mode_(mode) {}

  time_point Now() override;
  int64_t UnixSeconds() override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point until,
                 const std::function<bool()>& ready) override;
  void At(time_point when, std::function<void()> fn) override;

  void Advance(duration d) { AdvanceTo(Now() + d); }
  void AdvanceTo(time_point t);
  // Sets the wall time now; it moves on with the clock.
  void SetUnixSeconds(int64_t seconds);

  // Set before the clock is shared.
  duration grace{0};
  // Runs on the waiting thread, with no lock held, as each timed wait begins,
  // with the time it is set to last.
  std::function<void(duration)> on_wait;

  static constexpr time_point kStart = time_point{} + std::chrono::hours(1);

 private:
  void WakeWaitersLocked();

  const Mode mode_;
  std::mutex mu_;
  time_point now_ = kStart;
  int64_t unix_at_start_ = 1'700'000'000;
  std::multimap<time_point, std::function<void()>> alarms_;
  std::multiset<std::condition_variable*> waiters_;  // one entry per waiting thread
};

}  // namespace qv::test
