/*
 * Runs queued jobs on threads that pop until the pool's context ends or the queue closes.
 */
#include "base/work_pool.h"

namespace qv {

WorkPool::WorkPool(std::size_t threads, std::size_t queue_capacity) : queue_(queue_capacity) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      while (auto job = queue_.Pop(ctx_)) (*job)(ctx_);
    });
  }
}

WorkPool::~WorkPool() {
  // Closing refuses new jobs; cancelling then makes Pop return nothing, dropping queued jobs.
  queue_.Close();
  cancel_();
  for (auto& t : threads_) t.join();
}

bool WorkPool::TryRun(Job job) { return queue_.TryPush(std::move(job)); }

}  // namespace qv
