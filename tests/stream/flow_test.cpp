/*
 * Tests FlowControl, which decides whether another frame may go out from three things: a window
 * count, a byte limit and the age of the oldest unacknowledged frame. Record appends a frame,
 * given as {seq, sent time, bytes, cost}, to pending and adds its size to bytes. Ack accepts only
 * the oldest pending seq. It keeps base as the smallest round-trip sample and rtt as a smoothed
 * average. These two values set the window and ByteLimit that Allow checks.
 */
#include "stream/flow.h"

#include <gtest/gtest.h>

namespace qv::stream {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

const Time t0 = Time{} + 1000s;

TEST(Flow, NewRecord) {
  FlowControl f(15, 3000);
  // Before any acknowledgement the window is 1 and the byte limit sits at its 65,536 floor.
  EXPECT_EQ(f.window, 1);
  EXPECT_EQ(f.ByteLimit(), 65536);
  EXPECT_TRUE(f.Allow(t0));
  f.Record({1, t0, 1000, 0ns});
  EXPECT_FALSE(f.Allow(t0 + 1ms)) << "window 1 holds back the second frame";
  EXPECT_EQ(f.bytes, 1000);
}

// Allow passes whenever pending is empty, whatever the window, byte count or elapsed time.
TEST(Flow, NothingInFlightAlwaysAllows) {
  FlowControl f(15, 3000);
  f.base = 40ms;
  f.rtt = 40ms;
  f.window = 2;
  f.bytes = 10'000'000;  // a stale count must not matter with nothing in flight
  EXPECT_TRUE(f.Allow(t0 + 1h));
}

TEST(Flow, WindowFollowsRoundTrip) {
  struct Case {
    std::chrono::nanoseconds rtt;
    int fps;
    int window;
  };
  // The pairs fit a window that grows with rtt × fps and is held between 2 and 8. For example, 100
  // ms at 15 fps is 1.5 frame periods and gives 3, 200 ms gives 4, and 1 s at 30 fps is capped at
  // 8.
  const Case cases[] = {
      {100ms, 15, 3}, {50ms, 15, 2}, {1s, 30, 8}, {1ms, 60, 2}, {200ms, 15, 4}, {10s, 60, 8},
  };
  for (const auto& c : cases) {
    FlowControl f(c.fps, 3000);
    f.Record({1, t0, 100, 0ns});
    ASSERT_TRUE(f.Ack(1, t0 + c.rtt));
    EXPECT_EQ(f.rtt, c.rtt);
    EXPECT_EQ(f.window, c.window) << c.rtt.count() << "ns at " << c.fps << " fps";
  }
}

TEST(Flow, ByteLimit) {
  struct Case {
    std::chrono::nanoseconds rtt;
    int kbps;
    int limit;
  };
  // The limits fit 1.5 × rtt × kbps / 8 bytes, held between 65,536 and 1,048,576. So 1 s at 3000
  // kbps gives 375,000 × 1.5 = 562,500, 100 ms gives 56,250 and is raised to the floor, and 2 s at
  // 6000 kbps gives 2,250,000 and is cut to the cap.
  const Case cases[] = {
      {0ns, 3000, 65536},     {100ms, 3000, 65536},        {1s, 3000, 562500},    {2s, 6000, 1048576},
      {1500ms, 1000, 281250}, {1'000'000'001ns, 8, 65536}, {400ms, 3000, 225000}, {3600s, 1'000'000, 1048576},
  };
  for (const auto& c : cases) {
    FlowControl f(15, c.kbps);
    f.rtt = c.rtt;
    EXPECT_EQ(f.ByteLimit(), c.limit) << c.rtt.count() << "ns at " << c.kbps << " kbps";
  }
}

TEST(Flow, AllowRefusesAtWindowAndByteLimit) {
  FlowControl f(15, 3000);
  f.Record({1, t0, 100, 0ns});
  ASSERT_TRUE(f.Ack(1, t0 + 100ms));  // window 3, base 100 ms
  ASSERT_EQ(f.window, 3);
  const Time now = t0 + 200ms;
  f.Record({2, now, 30'000, 0ns});
  EXPECT_TRUE(f.Allow(now));
  // The limit is the 65,536 floor here, so 30,000 bytes pass, while 30,000 + 35,536 meets the
  // limit exactly; meeting it, not only exceeding it, refuses.
  f.Record({3, now, 35'536, 0ns});
  EXPECT_FALSE(f.Allow(now)) << "65,536 bytes in flight reach the limit";

  FlowControl g(15, 3000);
  g.Record({1, t0, 100, 0ns});
  ASSERT_TRUE(g.Ack(1, t0 + 100ms));
  // Frame 1 was acknowledged, so frames 2 and 3 leave two in flight, below the window of 3.
  g.Record({2, now, 10, 0ns});
  g.Record({3, now, 10, 0ns});
  EXPECT_TRUE(g.Allow(now));
  g.Record({4, now, 10, 0ns});
  EXPECT_FALSE(g.Allow(now)) << "three in flight fill a window of 3";
}

TEST(Flow, OldestFrameAgainstBasePlus200ms) {
  struct Case {
    std::chrono::nanoseconds age;
    bool allow;
  };
  // With base at 40 ms the oldest frame may be just under 240 ms old; at exactly 240 ms Allow
  // refuses.
  const Case cases[] = {{0ms, true}, {239ms, true}, {239'999'999ns, true}, {240ms, false}, {5s, false}};
  for (const auto& c : cases) {
    FlowControl f(15, 3000);
    f.Record({1, t0, 100, 0ns});
    ASSERT_TRUE(f.Ack(1, t0 + 40ms));
    ASSERT_EQ(f.base, 40ms);
    f.Record({2, t0 + 1s, 100, 0ns});
    EXPECT_EQ(f.Allow(t0 + 1s + c.age), c.allow) << c.age.count() << "ns";
  }
}

TEST(Flow, AckMatchesOnlyTheOldestFrame) {
  FlowControl f(15, 3000);
  EXPECT_FALSE(f.Ack(1, t0)) << "nothing in flight";
  f.Record({1, t0, 100, 0ns});
  f.Record({2, t0 + 10ms, 200, 0ns});
  // Seq 2 is not the oldest pending frame, so the ack is refused and every counter stays as it
  // was.
  EXPECT_FALSE(f.Ack(2, t0 + 50ms));
  EXPECT_EQ(f.pending.size(), 2u);
  EXPECT_EQ(f.bytes, 300);
  EXPECT_EQ(f.rtt, 0ns);
  EXPECT_EQ(f.base, 0ns);
  EXPECT_EQ(f.window, 1);
  EXPECT_TRUE(f.Ack(1, t0 + 60ms));
  EXPECT_TRUE(f.Ack(2, t0 + 70ms));
  EXPECT_TRUE(f.pending.empty());
  EXPECT_EQ(f.bytes, 0);
}

TEST(Flow, AckSmoothsRoundTripAndReturnsDelay) {
  FlowControl f(15, 3000);
  // The fourth field is the frame's cost; Ack returns the larger of that cost and the sample minus
  // base.
  f.Record({1, t0, 100, 7ms});
  auto d = f.Ack(1, t0 + 80ms);
  ASSERT_TRUE(d);
  EXPECT_EQ(f.base, 80ms);
  EXPECT_EQ(f.rtt, 80ms);
  EXPECT_EQ(*d, 7ms) << "sample equals base, so the cost is the delay";

  f.Record({2, t0 + 100ms, 100, 1ms});
  d = f.Ack(2, t0 + 100ms + 160ms);
  ASSERT_TRUE(d);
  EXPECT_EQ(f.base, 80ms);
  EXPECT_EQ(f.rtt, 90ms);  // (7 × 80 + 160) / 8
  EXPECT_EQ(*d, 80ms);     // 160 − 80 beats the 1 ms cost

  f.Record({3, t0 + 300ms, 100, 0ns});
  // This sample is the smallest yet, so it becomes base; sample minus base is then 0 and the cost
  // is 0.
  d = f.Ack(3, t0 + 300ms + 50ms + 3ns);
  ASSERT_TRUE(d);
  EXPECT_EQ(f.base, 50ms + 3ns) << "a smaller sample lowers base";
  EXPECT_EQ(f.rtt.count(), 85'000'000) << "(7 × 90 ms + 50 ms + 3 ns) / 8 in integer nanoseconds, truncated";
  EXPECT_EQ(*d, 0ns);
}

}  // namespace
}  // namespace qv::stream
