/*
 * Keeps a fake steady time and a wall-clock offset under one mutex, along with alarms ordered by
 * due time and the condition variables that threads wait on. AdvanceTo pops due alarms one at a
 * time, moves the time to each and runs its callback outside the mutex. WaitUntil either waits in
 * short real-time slices (manual mode) or drives AdvanceTo itself (jump mode).
 */
#include "support/manual_clock.h"

namespace qv::test {

using std::chrono::steady_clock;

Clock::time_point ManualClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

int64_t ManualClock::UnixSeconds() {
  std::lock_guard lock(mu_);
  // Wall time is the offset plus whole seconds since kStart: with the default offset and now_ at
  // kStart + 90 s this gives 1'700'000'090.
  return unix_at_start_ + std::chrono::duration_cast<std::chrono::seconds>(now_ - kStart).count();
}

void ManualClock::SetUnixSeconds(int64_t seconds) {
  std::lock_guard lock(mu_);
  // Stores the offset so that UnixSeconds returns `seconds` right now: at kStart + 90 s, setting
  // 100 stores 10, and the value then advances with the clock.
  unix_at_start_ = seconds - std::chrono::duration_cast<std::chrono::seconds>(now_ - kStart).count();
}

void ManualClock::At(time_point when, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  alarms_.emplace(when, std::move(fn));
}

void ManualClock::AdvanceTo(time_point t) {
  for (;;) {
    std::function<void()> due;
    {
      std::lock_guard lock(mu_);
      auto first = alarms_.begin();
      if (first == alarms_.end() || first->first > t) {
        // max keeps the time from moving backwards when `t` is earlier than now.
        now_ = std::max(now_, t);
        WakeWaitersLocked();
        return;
      }
      now_ = std::max(now_, first->first);
      due = std::move(first->second);
      alarms_.erase(first);
      WakeWaitersLocked();
    }
    // Runs without mu_ held, so the callback can call Now, At or AdvanceTo without deadlock.
    due();
  }
}

void ManualClock::WakeWaitersLocked() {
  for (std::condition_variable* cv : waiters_) cv->notify_all();
}

bool ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point until,
                            const std::function<bool()>& ready) {
  if (ready()) return true;
  if (Now() >= until) return false;
  if (on_wait) {
    lock.unlock();
    on_wait(until - Now());
    lock.lock();
    if (ready()) return true;
  }
  {
    std::lock_guard guard(mu_);
    waiters_.insert(&cv);
  }
  auto passed = [&] { return Now() >= until; };
  if (mode_ == Mode::kManual) {
    // Advance() notifies without the caller's mutex (taking it there could
    // deadlock), so a notification can fall between the check and the wait;
    // the short real-time bound catches that.
    while (!ready() && !passed()) cv.wait_for(lock, std::chrono::milliseconds(10));
  } else {
    if (grace > duration::zero()) {
      const auto real_end = steady_clock::now() + grace;
      while (!ready() && steady_clock::now() < real_end) cv.wait_until(lock, real_end);
    }
    while (!ready() && !passed()) {
      time_point next = until;
      {
        std::lock_guard guard(mu_);
        if (!alarms_.empty() && alarms_.begin()->first < until) next = alarms_.begin()->first;
      }
      lock.unlock();
      AdvanceTo(next);
      lock.lock();
    }
  }
  {
    std::lock_guard guard(mu_);
    // Erases a single entry, since several threads may have registered the same condition
    // variable.
    waiters_.erase(waiters_.find(&cv));
  }
  return ready();
}

}  // namespace qv::test
