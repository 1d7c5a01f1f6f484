/*
 * Checks that ManualClock controls each kind of timed wait: context deadlines, Context::WaitFor,
 * BoundedQueue::PopUntil, OneShot::WaitFor and SleepUntil. Such a wait ends only when the test
 * advances the clock or the awaited event happens. Further tests cover jump mode, wall time, and
 * Clock::Steady against real time.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/context.h"
#include "base/one_shot.h"
#include "base/queue.h"
#include "support/manual_clock.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::ManualClock;

// A wait on the manual clock that nothing else ends must not return on its
// own; the test's Advance ends it. Bounded so a fault fails instead of hanging.
template <typename Wait>
void ExpectEndsOnlyWhenAdvanced(ManualClock& clock, Wait wait) {
  // Runs the wait on another thread. The real-time checks confirm it is still blocked before the
  // clock reaches 60s and at 59s, and that the final second ends it.
  auto done = std::async(std::launch::async, wait);
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  clock.Advance(59s);
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  clock.Advance(1s);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  done.get();
}

TEST(ManualClock, DrivesEveryKindOfTimedWait) {
  {
    SCOPED_TRACE("context deadline");
    ManualClock clock;
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 60s, clock);
    ExpectEndsOnlyWhenAdvanced(clock, [&] {
      ctx.Wait();
      ASSERT_TRUE(ctx.Err());
      EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
    });
  }
  {
    SCOPED_TRACE("context wait");
    ManualClock clock;
    ExpectEndsOnlyWhenAdvanced(clock, [&] { EXPECT_FALSE(Context::Background().WaitFor(60s, clock)); });
  }
  {
    SCOPED_TRACE("queue");
    ManualClock clock;
    BoundedQueue<int> q(1);
    // The queue stays empty, so PopUntil returns nullopt only once the manual deadline passes.
    ExpectEndsOnlyWhenAdvanced(clock, [&] { EXPECT_EQ(q.PopUntil(Context::Background(), clock.Now() + 60s, clock), std::nullopt); });
  }
  {
    SCOPED_TRACE("signal");
    ManualClock clock;
    OneShot never;
    ExpectEndsOnlyWhenAdvanced(clock, [&] { EXPECT_FALSE(never.WaitFor(Context::Background(), 60s, clock)); });
  }
  {
    SCOPED_TRACE("sleep");
    ManualClock clock;
    ExpectEndsOnlyWhenAdvanced(clock, [&] { clock.SleepUntil(clock.Now() + 60s); });
  }
}

TEST(ManualClock, WhatAWaitIsForEndsItBeforeTheTime) {
  ManualClock clock;
  BoundedQueue<int> q(1);
  // The wait is an hour of manual time that is never advanced, so only the push can end it.
  auto popped = std::async(std::launch::async, [&] { return q.PopUntil(Context::Background(), clock.Now() + 1h, clock); });
  ASSERT_TRUE(q.TryPush(7));
  ASSERT_EQ(popped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(popped.get(), 7);
}

TEST(ManualClock, JumpModeRunsAlarmsInOrderAndStopsAtTheEndOfTheWait) {
  ManualClock clock(ManualClock::Mode::kJump);
  BoundedQueue<int> q(4);
  std::vector<int> order;
  // The alarms are registered out of time order; jump mode still runs the 1s alarm first.
  clock.At(ManualClock::kStart + 3s, [&] { order.push_back(3); });
  clock.At(ManualClock::kStart + 1s, [&] {
    order.push_back(1);
    ASSERT_TRUE(q.TryPush(1));
  });
  // The wait jumps to the first alarm, whose push ends it.
  EXPECT_EQ(q.PopUntil(Context::Background(), ManualClock::kStart + 10s, clock), 1);
  EXPECT_EQ(clock.Now(), ManualClock::kStart + 1s);
  // Nothing more comes: the wait passes the second alarm and takes its whole time.
  EXPECT_EQ(q.PopUntil(Context::Background(), ManualClock::kStart + 10s, clock), std::nullopt);
  EXPECT_EQ(clock.Now(), ManualClock::kStart + 10s);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST(ManualClock, WallTimeMovesWithTheClock) {
  ManualClock clock;
  // 1000 seconds plus 90 seconds of advance gives 1090.
  clock.SetUnixSeconds(1'000);
  clock.Advance(90s);
  EXPECT_EQ(clock.UnixSeconds(), 1'090);
}

TEST(SteadyClock, DeadlinesAndWaitsFollowRealTime) {
  Clock& clock = Clock::Steady();
  const auto start = clock.Now();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms, clock);
  ctx.Wait();
  EXPECT_GE(clock.Now() - start, 20ms);
  BoundedQueue<int> q(1);
  EXPECT_EQ(q.PopUntil(Context::Background(), clock.Now() + 5ms, clock), std::nullopt);
  // A value above 1.6 billion seconds shows the steady clock reports real Unix time rather than
  // counting from zero.
  EXPECT_GT(clock.UnixSeconds(), 1'600'000'000);
}

}  // namespace
}  // namespace qv
