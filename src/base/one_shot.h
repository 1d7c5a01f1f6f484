#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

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
  bool WaitFor(std::chrono::steady_clock::duration timeout) const {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, timeout, [&] { return s_->fired; });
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
