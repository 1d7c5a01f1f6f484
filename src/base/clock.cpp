#include "base/clock.h"

#include <map>
#include <thread>

namespace qv {
namespace {

// One thread runs every At() of the steady clock in the process; it starts
// on first use and runs until the process ends.
class AlarmThread {
 public:
  AlarmThread() {
    std::thread([this] { Loop(); }).detach();
  }

  void Add(Clock::time_point when, std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      pending_.emplace(when, std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      pending_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::function<void()>> pending_;
};

class SteadyClock final : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }

  int64_t UnixSeconds() override {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point until,
                 const std::function<bool()>& ready) override {
    return cv.wait_until(lock, until, ready);
  }

  void At(time_point when, std::function<void()> fn) override {
    // Never destroyed, like the network pool whose handlers set alarms: one
    // may arrive while static destructors run at exit.
    static auto* alarms = new AlarmThread;
    alarms->Add(when, std::move(fn));
  }
};

}  // namespace

void Clock::SleepUntil(time_point when) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  WaitUntil(lock, cv, when, [] { return false; });
}

Clock& Clock::Steady() {
  static auto* clock = new SteadyClock;  // never destroyed, as its alarm thread
  return *clock;
}

}  // namespace qv
