/*
 * Checks AccessGuard's backoff against a ManualClock, which moves only when Advance is called, so
 * pauses compare to exact durations. Failed returns the pause it starts, Paused the time still
 * left.
 */
#include "host/access_guard.h"

#include <gtest/gtest.h>

#include "support/manual_clock.h"

namespace qv::host {
namespace {

using std::chrono::minutes;

// Failures one to four cost nothing; the fifth pauses a minute, each later one doubles it, and the
// pause stops at an hour: 32 minutes would double to 64, held at 60.
TEST(AccessGuardTest, FiveFailuresPauseForAMinuteThenEachOneDoublesUpToAnHour) {
  test::ManualClock clock;
  AccessGuard guard(clock);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(guard.Failed(), Clock::duration::zero()) << "failure " << i + 1;
    EXPECT_EQ(guard.Paused(), Clock::duration::zero());
  }
  // Each further failure comes once the pause before it has run out.
  const minutes expected[] = {minutes(1), minutes(2), minutes(4), minutes(8), minutes(16), minutes(32),
                              minutes(60), minutes(60)};
  for (const minutes pause : expected) {
    EXPECT_EQ(guard.Failed(), pause);
    EXPECT_EQ(guard.Paused(), pause);
    // One second short of the end shows Paused counting down with the clock.
    clock.Advance(pause - std::chrono::seconds(1));
    EXPECT_EQ(guard.Paused(), std::chrono::seconds(1));
    clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(guard.Paused(), Clock::duration::zero());
  }
}

TEST(AccessGuardTest, ASuccessStartsTheCountAgain) {
  test::ManualClock clock;
  AccessGuard guard(clock);
  for (int i = 0; i < 4; ++i) (void)guard.Failed();
  guard.Succeeded();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(guard.Failed(), Clock::duration::zero());
  EXPECT_EQ(guard.Failed(), minutes(1));
}

}  // namespace
}  // namespace qv::host
