#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace qv {

// The one source of time for code whose behaviour depends on it: the steady
// clock in production, a test clock in tests, so that delays, time-outs and
// back-off are checked without sleeping. Every timed wait goes through it
// (Context, BoundedQueue and OneShot take a clock), so a test clock sees each
// wait and can move time past it.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;

  virtual time_point Now() = 0;
  // Seconds since the Unix epoch, for times that outlive the process.
  virtual int64_t UnixSeconds() = 0;

  // Called with `lock` held on the mutex that guards what `ready` reads and
  // under which `cv` is notified. Waits until `ready()` holds or this clock
  // reaches `until`, releasing the lock meanwhile as a condition variable
  // does, and returns `ready()`.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point until,
                         const std::function<bool()>& ready) = 0;

  // Runs `fn` once, on a thread of the clock's, when the clock reaches
  // `when` (at once if it has). `fn` must be cheap and must not wait.
  virtual void At(time_point when, std::function<void()> fn) = 0;

  // Waits until the clock reaches `when`.
  void SleepUntil(time_point when);

  // The process's steady clock; safe from any thread.
  static Clock& Steady();
};

}  // namespace qv
