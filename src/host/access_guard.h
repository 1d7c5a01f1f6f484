#pragma once

#include <chrono>

#include "base/clock.h"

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
//
// Owned by one thread (the host's viewer session).
class AccessGuard {
 public:
  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::minutes kFirstPause{1};
  static constexpr std::chrono::minutes kLongestPause{60};

  explicit AccessGuard(Clock& clock) : clock_(clock) {}

  // How long until a password handshake may start; zero when it may now.
  Clock::duration Paused() const;
  // A password handshake failed; returns the pause it starts (zero if none).
  Clock::duration Failed();
  void Succeeded();

 private:
  Clock& clock_;
  int failures_ = 0;
  Clock::time_point paused_until_{};
};

}  // namespace qv::host
