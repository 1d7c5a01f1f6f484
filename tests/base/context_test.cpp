#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenButNotParent) {
  auto root = Context::Background();
  auto [parent, cancel_parent] = Context::WithCancel(root);
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = Context::WithCancel(child);

  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  ASSERT_TRUE(grandchild.Err());
  EXPECT_TRUE(grandchild.Err()->Is(kCanceled));

  cancel_parent();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(root.Done());
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto [child, unused] = Context::WithCancel(parent);
  EXPECT_TRUE(child.Done());
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
  // A later cancel does not change the reason.
  cancel();
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
  auto [parent, c1] = Context::WithTimeout(Context::Background(), 20ms);
  auto [child, c2] = Context::WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(child.Err()->Is(kDeadlineExceeded));
}

TEST(Context, WaitForTimesOutWhileRunning) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(10ms));
}

TEST(Context, WaitEndsOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_TRUE(ctx.WaitFor(5s));
  t.join();
}

TEST(Context, OnCancelRunsOnceAndNotAfterUnregister) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int kept = 0, dropped = 0;
  auto keep = ctx.OnCancel([&] { ++kept; });
  { auto drop = ctx.OnCancel([&] { ++dropped; }); }
  cancel();
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = ctx.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, UnregisterWaitsForRunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> started = false, finished = false;
  auto handle = std::make_unique<CancelCallback>(ctx.OnCancel([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  std::thread t(cancel);
  while (!started) std::this_thread::yield();
  handle.reset();
  EXPECT_TRUE(finished);
  t.join();
}

}  // namespace
}  // namespace qv
