#include "base/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(WorkPool, RunsJobsOnItsThreadsAndRefusesWhatDoesNotFit) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran = 0;
  std::promise<void> both_busy;
  std::atomic<int> started = 0;
  {
    WorkPool pool(2, 1);
    auto blocking = [&](const Context&) {
      if (++started == 2) both_busy.set_value();
      released.wait();
      ++ran;
    };
    ASSERT_TRUE(pool.TryRun(blocking));
    ASSERT_TRUE(pool.TryRun(blocking));
    ASSERT_EQ(both_busy.get_future().wait_for(30s), std::future_status::ready);
    // Both threads are busy: one job waits, the next is refused.
    EXPECT_TRUE(pool.TryRun([&](const Context&) { ++ran; }));
    EXPECT_FALSE(pool.TryRun([&](const Context&) { ++ran; }));
    release.set_value();
  }
  EXPECT_EQ(ran, 3);
}

TEST(WorkPool, DestroyingItEndsRunningJobsAndDropsQueuedOnes) {
  std::promise<void> running;
  std::atomic<bool> saw_end = false;
  std::atomic<bool> queued_ran = false;
  {
    WorkPool pool(1, 4);
    ASSERT_TRUE(pool.TryRun([&](const Context& ctx) {
      running.set_value();
      saw_end = ctx.WaitFor(60s);
    }));
    ASSERT_TRUE(pool.TryRun([&](const Context&) { queued_ran = true; }));
    ASSERT_EQ(running.get_future().wait_for(30s), std::future_status::ready);
  }
  EXPECT_TRUE(saw_end);
  EXPECT_FALSE(queued_ran);
}

}  // namespace
}  // namespace qv
