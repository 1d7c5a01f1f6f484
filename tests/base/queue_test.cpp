#include "base/queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/one_shot.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, PushFailsWhenFullInsteadOfBlocking) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_TRUE(q.TryPush(3));
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(q.TryPop(), 3);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(BoundedQueue, PopWakesOnPushCancelCloseAndTime) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  BoundedQueue<int> q(4);

  std::thread producer([&] {
    std::this_thread::sleep_for(10ms);
    q.TryPush(7);
  });
  EXPECT_EQ(q.Pop(ctx), 7);
  producer.join();

  EXPECT_EQ(q.PopUntil(ctx, std::chrono::steady_clock::now() + 10ms), std::nullopt);

  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_EQ(q.Pop(ctx), std::nullopt);
  canceller.join();

  BoundedQueue<int> closing(1);
  closing.TryPush(1);
  closing.Close();
  EXPECT_FALSE(closing.TryPush(2));
  EXPECT_EQ(closing.Pop(Context::Background()), 1);
  EXPECT_EQ(closing.Pop(Context::Background()), std::nullopt);
}

TEST(BoundedQueue, WakeEndsOneWaitEarly) {
  BoundedQueue<int> q(4);
  const auto far = std::chrono::steady_clock::now() + 1h;
  q.Wake();
  q.Wake();
  EXPECT_EQ(q.PopUntil(Context::Background(), far), std::nullopt);
  // Consumed: the next wait lasts until there is something.
  std::thread producer([&] {
    std::this_thread::sleep_for(10ms);
    q.TryPush(7);
  });
  EXPECT_EQ(q.PopUntil(Context::Background(), far), 7);
  producer.join();

  std::thread waker([&] { q.Wake(); });
  EXPECT_EQ(q.PopUntil(Context::Background(), far), std::nullopt);
  waker.join();

  // A woken wait still hands over an item that is there.
  q.TryPush(3);
  q.Wake();
  EXPECT_EQ(q.PopUntil(Context::Background(), far), 3);
}

TEST(OneShot, FiresOnceForEveryWaiter) {
  OneShot s;
  OneShot copy = s;
  EXPECT_FALSE(s.WaitFor(1ms));
  std::thread t([copy] { copy.Fire(); });
  EXPECT_TRUE(s.Wait(Context::Background()));
  t.join();
  s.Fire();
  EXPECT_TRUE(copy.Fired());

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(OneShot().Wait(ctx));
}

}  // namespace
}  // namespace qv
