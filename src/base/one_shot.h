#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"

namespace qv {

// A one-shot signal, like closing a channel: Fire() once (later calls do
// nothing) and every waiter, present or future, sees it. Copies share state,
// so a signal can travel inside a message and be fired by whoever handles it.
class OneShot {
 public:
  OneShot() : s_(std::make_shared<State>()) {}

  void Fire() const {
    {
      std::lock_guard lock(s_->mu);
      s_->fired = true;
    }
    s_->cv.notify_all();
  }

  bool Fired() const {
    std::lock_guard lock(s_->mu);
    return s_->fired;
  }

  // True once fired; false when `ctx` ended first.
  bool Wait(const Context& ctx) const {
    CancelCallback wake = ctx.OnCancel([s = s_] {
      { std::lock_guard lock(s->mu); }
      s->cv.notify_all();
    });
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->fired || ctx.Done(); });
    return s_->fired;
  }

  // True once fired; false when `timeout` passed first.
  bool WaitFor(Clock::duration timeout) const { return WaitFor(Context::Background(), timeout, Clock::Steady()); }

  // True once fired; false when `ctx` ended or `timeout` passed first.
  bool WaitFor(const Context& ctx, Clock::duration timeout, Clock& clock) const {
    CancelCallback wake = ctx.OnCancel([s = s_] {
      { std::lock_guard lock(s->mu); }
      s->cv.notify_all();
    });
    const Clock::time_point until = clock.Now() + timeout;
    std::unique_lock lock(s_->mu);
    clock.WaitUntil(lock, s_->cv, until, [&] { return s_->fired || ctx.Done(); });
    return s_->fired;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  std::shared_ptr<State> s_;
};

}  // namespace qv
