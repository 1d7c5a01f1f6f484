#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/queue.h"

namespace qv {

// A few threads that run queued jobs, for work that may block (an outbound
// HTTP call) and so must stay off network threads. The queue is bounded:
// a job that does not fit is refused at once, so a burst of requests can
// neither grow memory nor tie up more threads. Destroying the pool ends the
// jobs' context, drops what has not started and waits for the running ones.
class WorkPool {
 public:
  using Job = std::function<void(const Context& ctx)>;

  WorkPool(std::size_t threads, std::size_t queue_capacity);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `job`; false, and it never runs, when the queue is full.
  bool TryRun(Job job);

 private:
  BoundedQueue<Job> queue_;
  Context ctx_ = Context::Background();
  Context::CancelFunc cancel_;
  std::vector<std::thread> threads_;
};

}  // namespace qv
