#pragma once

#include <chrono>

#include "base/clock.h"
#include "base/limiter.h"

namespace qv::host {

// The host's limit on guessing its access password. The relay cannot check
// the password any more (it never sees it), so the host counts the
// end-to-end handshakes that fail: after five, it takes no password
// handshake for a minute, and each further failure doubles the pause, up to
// an hour. A handshake that succeeds starts the count again.
//
// Handshakes keyed by a trusted device's pairing secret are not limited: a
// 256-bit secret cannot be guessed, and an attacker who fills the pause must
// not lock the owner's own devices out.
class AccessGuard {
 public:
  static constexpr LimiterPolicy kPolicy{.failures = 5,
                                         .first_block = std::chrono::minutes(1),
                                         .longest_block = std::chrono::hours(1),
                                         .failures_once_blocked = 1};

  explicit AccessGuard(Clock& clock) : clock_(clock), limiter_(kPolicy) {}

  // How long until a password handshake may start; zero when it may now.
  Clock::duration Paused() { return limiter_.Wait(kKey, clock_.Now()); }
  // A password handshake failed; returns the pause it starts (zero if none).
  Clock::duration Failed() {
    limiter_.Failed(kKey, clock_.Now());
    return Paused();
  }
  void Succeeded() { limiter_.Succeeded(kKey); }

 private:
  // One host, one password: a single key.
  static constexpr const char* kKey = "password";
  Clock& clock_;
  Limiter limiter_;
};

}  // namespace qv::host
