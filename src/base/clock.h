#pragma once

#include <chrono>

namespace qv {

// Time for code whose behaviour depends on it: the steady clock in
// production, a scripted one in tests, so that delays are checked without
// sleeping.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;

  virtual time_point Now() = 0;
  // Returns at `when` or later; at once when it has passed.
  virtual void SleepUntil(time_point when) = 0;

  // The process's steady clock; safe from any thread.
  static Clock& Steady();
};

}  // namespace qv
