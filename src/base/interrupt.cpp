#include "base/interrupt.h"

#include <pthread.h>

namespace qv {

InterruptContext::InterruptContext(std::function<void()> on_hangup) {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  if (on_hangup) sigaddset(&set_, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = ctx;
  waiter_ = std::thread([this, cancel = cancel, on_hangup = std::move(on_hangup)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0) continue;
      if (sig == SIGHUP) {
        on_hangup();
        continue;
      }
      cancel();
      return;
    }
  });
}

InterruptContext::~InterruptContext() {
  // Wakes the waiter if no signal came; the mask keeps it from ending us.
  pthread_kill(waiter_.native_handle(), SIGTERM);
  waiter_.join();
}

}  // namespace qv
