#include "host/access_guard.h"

#include <algorithm>

namespace qv::host {

Clock::duration AccessGuard::Paused() const {
  return std::max<Clock::duration>(paused_until_ - clock_.Now(), Clock::duration::zero());
}

Clock::duration AccessGuard::Failed() {
  ++failures_;
  if (failures_ < kFreeFailures) return Clock::duration::zero();
  // The fifth failure pauses for a minute, the sixth for two, and so on.
  const int doublings = std::min(failures_ - kFreeFailures, 6);
  const Clock::duration pause = std::min<Clock::duration>(kFirstPause * (1 << doublings), kLongestPause);
  paused_until_ = clock_.Now() + pause;
  return pause;
}

void AccessGuard::Succeeded() {
  failures_ = 0;
  paused_until_ = {};
}

}  // namespace qv::host
