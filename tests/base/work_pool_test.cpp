/*
 * Tests WorkPool with jobs that block on a shared future, so the test decides when pool threads
 * are busy. The first test fills both threads of a pool made with (2, 1) and then its one waiting
 * slot. It checks that TryRun refuses the next job and that the waiting job runs once the blockers
 * are released. The second test destroys a one-thread pool while a job sits in ctx.WaitFor, and
 * checks that the wait returns true and the queued job never runs.
 */
#include "base/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(WorkPool, RunsJobsOnItsThreadsAndRefusesWhatDoesNotFit) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran = 0;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  // Waits up to 30 s for exactly n jobs to have started, and returns false on timeout so the
  // ASSERT fails instead of hanging.
  auto wait_started = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return started == n; });
  };
  {
    WorkPool pool(2, 1);
    auto blocking = [&](const Context&) {
      {
        std::lock_guard lock(mu);
        ++started;
      }
      cv.notify_all();
      released.wait();
      ++ran;
    };
    // Each submit is followed by a wait, so the next TryRun happens only after the previous job
    // really holds a thread.
    ASSERT_TRUE(pool.TryRun(blocking));
    ASSERT_TRUE(wait_started(1));
    ASSERT_TRUE(pool.TryRun(blocking));
    ASSERT_TRUE(wait_started(2));
    // Both threads are busy: one job waits, the next is refused.
    std::promise<void> waiting_ran;
    EXPECT_TRUE(pool.TryRun([&](const Context&) {
      ++ran;
      waiting_ran.set_value();
    }));
    EXPECT_FALSE(pool.TryRun([&](const Context&) { ++ran; }));
    // Releasing the future lets both blocking jobs finish, which frees a thread for the waiting
    // job.
    release.set_value();
    // The waiting job runs once a thread is free.
    EXPECT_EQ(waiting_ran.get_future().wait_for(30s), std::future_status::ready);
  }
  // Checked after the pool's scope has closed: two blockers plus the waiting job make 3, and the
  // refused job never ran.
  EXPECT_EQ(ran, 3);
}

TEST(WorkPool, DestroyingItEndsRunningJobsAndDropsQueuedOnes) {
  std::promise<void> running;
  std::atomic<bool> saw_end = false;
  std::atomic<bool> queued_ran = false;
  {
    WorkPool pool(1, 4);
    // running is set from inside the job, so the pool is destroyed only once the job is inside
    // WaitFor, not before it starts.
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
