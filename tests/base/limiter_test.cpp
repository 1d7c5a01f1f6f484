#include "base/limiter.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(Limiter, BlocksAfterFiveFailuresAndDoublesEachBlockUpToAnHour) {
  Limiter limiter;
  auto now = Limiter::Clock::time_point{} + 100h;
  const std::string key = "198.51.100.7";
  std::chrono::seconds want = 10s;
  for (int round = 0; round < 12; ++round) {
    for (int i = 0; i < Limiter::kFailures; ++i) {
      ASSERT_EQ(limiter.Wait(key, now), 0s) << "round " << round << " failure " << i;
      limiter.Failed(key, now);
    }
    EXPECT_EQ(limiter.Wait(key, now), want) << "round " << round;
    EXPECT_EQ(limiter.Wait(key, now + want - 1ms), 1s);
    now += want;
    want = std::min<std::chrono::seconds>(want * 2, 1h);
  }
  EXPECT_EQ(want, 1h);
}

TEST(Limiter, KeysAreIndependentAndSuccessForgets) {
  Limiter limiter;
  auto now = Limiter::Clock::time_point{} + 1h;
  for (int i = 0; i < 5; ++i) limiter.Failed("a", now);
  EXPECT_GT(limiter.Wait("a", now), 0s);
  EXPECT_EQ(limiter.Wait("b", now), 0s);
  for (int i = 0; i < 4; ++i) limiter.Failed("b", now);
  limiter.Succeeded("b");
  limiter.Failed("b", now);
  EXPECT_EQ(limiter.Wait("b", now), 0s) << "a success resets the count";
}

TEST(Limiter, AStrictFailureBlocksAtOnceAndAPolicySetsTheSteps) {
  Limiter limiter(Limiter::Policy{.failures = 100, .first_block = 60s, .longest_block = 600s});
  auto now = Limiter::Clock::time_point{} + 1h;
  for (int i = 0; i < 99; ++i) limiter.Failed("device", now);
  EXPECT_EQ(limiter.Wait("device", now), 0s);
  limiter.Failed("device", now);
  EXPECT_EQ(limiter.Wait("device", now), 60s);
  limiter.Failed("guesser", now, /*strict=*/true);
  EXPECT_EQ(limiter.Wait("guesser", now), 60s);
}

TEST(RateLimit, AllowsABurstThenOnePerRefillPerKey) {
  RateLimit limit(3, 60s);
  auto now = RateLimit::Clock::time_point{} + 1h;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.Take("a", now)) << i;
  EXPECT_FALSE(limit.Take("a", now));
  EXPECT_TRUE(limit.Take("b", now)) << "keys are independent";
  EXPECT_FALSE(limit.Take("a", now + 59s));
  EXPECT_TRUE(limit.Take("a", now + 60s));
  EXPECT_FALSE(limit.Take("a", now + 61s));
  // A long quiet refills the bucket, but only up to the burst.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.Take("a", now + 10h)) << i;
  EXPECT_FALSE(limit.Take("a", now + 10h));
}

}  // namespace
}  // namespace qv
