#pragma once

#include <signal.h>

#include <functional>
#include <thread>

#include "base/context.h"

namespace qv {

// A context that ends on SIGINT or SIGTERM, so a console run stops in order.
// Both signals (and SIGHUP, when `on_hangup` is given) must be blocked in every
// thread, which is why this is made before any other thread starts.
class InterruptContext {
 public:
  // `on_hangup`, when set, is called on SIGHUP (from the watcher's thread).
  explicit InterruptContext(std::function<void()> on_hangup = {});
  ~InterruptContext();
  InterruptContext(const InterruptContext&) = delete;
  InterruptContext& operator=(const InterruptContext&) = delete;

  const Context& ctx() const { return ctx_; }

 private:
  sigset_t set_;
  Context ctx_ = Context::Background();
  std::thread waiter_;
};

}  // namespace qv
